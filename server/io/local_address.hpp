// The local address of an accepted connection, read from the kernel before anything is read from
// the connection, with the name of its IPv6 zone looked up.
#pragma once

#include <sys/socket.h>

#include <optional>

#include "server/protocol/socket_address.hpp"

namespace server::io {

// Nothing for a family other than IPv4 and IPv6; an IPv6 zone by its interface's name, or by its
// index when no interface has it.
std::optional<protocol::SocketAddress> addressOf(const sockaddr* address, socklen_t length);

// This end of the connection on `fd`; nothing when the kernel reports none.
std::optional<protocol::SocketAddress> localAddressOf(int fd);

}  // namespace server::io
