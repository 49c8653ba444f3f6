// An IP socket address as the kernel reports it, and its address string form.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace server {

class SocketAddress {
 public:
  // Nothing for families other than IPv4 and IPv6 (or a length too short for its family);
  // an address of family AF_UNSPEC gives the "no IP" address that keeps only its port.
  static std::optional<SocketAddress> fromSockaddr(const sockaddr* address, socklen_t length);
  static SocketAddress ipv4(const in_addr& address, std::uint16_t port);
  static SocketAddress ipv6(const in6_addr& address, std::uint16_t port, std::uint32_t scope = 0);
  static SocketAddress noIp(std::uint16_t port);

  // The address string form: "192.0.2.10:8799"; an IPv4-mapped IPv6 address also in that dotted
  // form; other IPv6 addresses in RFC 5952 text inside brackets, "[2001:db8::5]:8799", with the
  // zone after a percent sign, "[fe80::1%eth0]:8799" (the interface index when it has no name);
  // without an IP only ":" and the port.
  std::string toString() const;

 private:
  enum class Kind : std::uint8_t { noIp, v4, v6 };
  Kind kind_ = Kind::noIp;
  std::uint16_t port_ = 0;
  std::uint32_t scope_ = 0;
  unsigned char bytes_[16] = {};
};

// RFC 5952 text of an IPv6 address without zone: lower-case hexadecimal groups without leading
// zeros, the longest run of two or more zero groups (the first of equals) written as "::".
std::string formatIpv6(const unsigned char (&bytes)[16]);

}  // namespace server
