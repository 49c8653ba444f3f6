// Socket addresses and their text forms.
#include "server/protocol/socket_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "server/protocol/ascii.hpp"

namespace server::protocol {
namespace {

// Turns a kernel-supplied address into a fixed-size value and that value into text. fromSockaddr
// picks a builder by address family once the length covers that family's structure, converting the
// port to host order on the way. toString then goes by the stored kind, writing IPv4-mapped
// addresses through the dotted writer and other IPv6 ones through formatIpv6, and ends with the
// port for each kind.
void appendIpv4(std::string& out, const unsigned char* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    appendDecimal(out, b[i]);
  }
}

bool isIpv4Mapped(const unsigned char (&b)[16]) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

std::string formatIpv6(const unsigned char (&bytes)[16]) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups, the first of equally long ones; a single zero group stays.
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    // Strictly greater keeps the earlier of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5, bestStart stays 2, and the text is 2001:db8::1:0:0:1.
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  // A dropped run leaves bestStart + bestLength at -1 or 0, so the separator test below, which
  // needs i > 0, is not disturbed.
  if (bestLength < 2) bestStart = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.append("::");
      // The loop's own ++i takes the last step past the run. An all-zero address therefore ends
      // here as "::".
      i += bestLength - 1;
      continue;
    }
    // The group right after the run gets no colon, since "::" already ends in one.
    if (i > 0 && i != bestStart + bestLength) out.push_back(':');
    appendHex(out, groups[i]);  // without leading zeros, as RFC 5952 section 4.1 asks
  }
  return out;
}

std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* address,
                                                         socklen_t length) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return {};
  switch (address->sa_family) {
    case AF_INET: {
      if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return {};
      sockaddr_in v4;
      // Copying into a local avoids reading through a pointer whose alignment and real type are
      // unknown.
      std::memcpy(&v4, address, sizeof v4);
      return ipv4(v4.sin_addr, ntohs(v4.sin_port));
    }
    case AF_INET6: {
      if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return {};
      sockaddr_in6 v6;
      std::memcpy(&v6, address, sizeof v6);
      if (v6.sin6_scope_id == 0) return ipv6(v6.sin6_addr, ntohs(v6.sin6_port));
      std::string index;  // ten digits at most, within the string's inline buffer
      appendDecimal(index, v6.sin6_scope_id);
      return ipv6(v6.sin6_addr, ntohs(v6.sin6_port), index);
    }
    case AF_UNSPEC:
      return noIp(0);
    default:
      return {};
  }
}

SocketAddress SocketAddress::ipv4(const in_addr& address, std::uint16_t port) {
  SocketAddress a;
  a.kind_ = Kind::v4;
  a.port_ = port;
  std::memcpy(a.bytes_, &address, 4);
  return a;
}

SocketAddress SocketAddress::ipv6(const in6_addr& address, std::uint16_t port,
                                  std::string_view zone) {
  SocketAddress a;
  a.kind_ = Kind::v6;
  a.port_ = port;
  // The cut to kZoneBytes bounds the copy into zone_ and keeps the cast lossless.
  a.zoneLength_ = static_cast<std::uint8_t>(std::min(zone.size(), kZoneBytes));
  std::copy_n(zone.data(), a.zoneLength_, a.zone_);
  std::memcpy(a.bytes_, &address, 16);
  return a;
}

SocketAddress SocketAddress::noIp(std::uint16_t port) {
  SocketAddress a;
  a.port_ = port;
  return a;
}

std::string SocketAddress::toString() const {
  std::string out;
  switch (kind_) {
    case Kind::noIp:
      break;
    case Kind::v4:
      appendIpv4(out, bytes_);
      break;
    case Kind::v6:
      if (isIpv4Mapped(bytes_)) {
        appendIpv4(out, bytes_ + 12);
        break;
      }
      out.push_back('[');
      out.append(formatIpv6(bytes_));
      if (zoneLength_ != 0) {
        out.push_back('%');
        // A 15-byte zone fills zone_ with no terminator, so the length has to be passed.
        out.append(zone_, zoneLength_);
      }
      out.push_back(']');
      break;
  }
  out.push_back(':');
  appendDecimal(out, port_);
  return out;
}

}  // namespace server::protocol
