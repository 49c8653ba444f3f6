// Local addresses of accepted connections.
#include "server/io/local_address.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace server::io {

// Turns a kernel socket address into the protocol's SocketAddress: localAddressOf fetches a
// descriptor's own end and passes it to addressOf, which handles IPv6 with a named zone itself and
// leaves the rest to fromSockaddr.
std::optional<protocol::SocketAddress> addressOf(const sockaddr* address, socklen_t length) {
  if (address != nullptr && address->sa_family == AF_INET6 &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    char name[IF_NAMESIZE];
    // Scope 0 means no zone. An index whose interface has gone finds no name and falls through to
    // fromSockaddr.
    if (v6.sin6_scope_id != 0 && if_indextoname(v6.sin6_scope_id, name) != nullptr) {
      return protocol::SocketAddress::ipv6(v6.sin6_addr, ntohs(v6.sin6_port), name);
    }
  }
  return protocol::SocketAddress::fromSockaddr(address, length);
}

std::optional<protocol::SocketAddress> localAddressOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return addressOf(reinterpret_cast<const sockaddr*>(&storage), length);
}

}  // namespace server::io
