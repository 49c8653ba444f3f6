// An IP socket address as the kernel reports it, and its address string form. Plain data: the
// name of an IPv6 zone is looked up by whoever reads the address from the kernel, and handed in.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::protocol {

class SocketAddress {
 public:
  // Nothing for families other than IPv4 and IPv6 (or a length too short for its family);
  // an address of family AF_UNSPEC gives the "no IP" address that keeps only its port.
  // An IPv6 zone is written as its index in decimal: only the kernel knows its name.
  static std::optional<SocketAddress> fromSockaddr(const sockaddr* address, socklen_t length);
  static SocketAddress ipv4(const in_addr& address, std::uint16_t port);
  // `zone`: the interface's name, or its index in decimal; empty for none. Longer names than an
  // interface can have are cut.
  static SocketAddress ipv6(const in6_addr& address, std::uint16_t port,
                            std::string_view zone = {});
  static SocketAddress noIp(std::uint16_t port);

  // The address string form: "192.0.2.10:8799"; an IPv4-mapped IPv6 address also in that dotted
  // form; other IPv6 addresses in RFC 5952 text inside brackets, "[2001:db8::5]:8799", with the
  // zone after a percent sign, "[fe80::1%eth0]:8799" (the interface index when it has no name);
  // without an IP only ":" and the port.
  std::string toString() const;

 private:
  // The longest interface name (IF_NAMESIZE less its terminator); an index takes at most 10.
  static constexpr std::size_t kZoneBytes = 15;
  enum class Kind : std::uint8_t { noIp, v4, v6 };
  unsigned char bytes_[16] = {};
  std::uint16_t port_ = 0;
  Kind kind_ = Kind::noIp;
  std::uint8_t zoneLength_ = 0;
  char zone_[kZoneBytes] = {};
};

// RFC 5952 text of an IPv6 address without zone: lower-case hexadecimal groups without leading
// zeros, the longest run of two or more zero groups (the first of equals) written as "::".
std::string formatIpv6(const unsigned char (&bytes)[16]);

}  // namespace server::protocol
