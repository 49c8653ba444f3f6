// The per-connection hook and the redirect handler.
#pragma once

#include <optional>

#include "server/protocol/handler_contract.hpp"
#include "server/protocol/socket_address.hpp"

namespace redirect {

// The key of the connection's local address in its context. No other component uses this type,
// so nothing else can read or replace the entry.
struct localAddressKey {};

// The entry under localAddressKey: the local address, or nothing when the kernel reported none.
using LocalAddress = std::optional<server::protocol::SocketAddress>;

// Records the accepted connection's local address in its context, before its first request.
server::protocol::ConnectionContext connectionContext(
    server::protocol::ConnectionContext context,
    const server::protocol::AcceptedConnection& connection);

// The redirect handler: a 302 to https on the target port of the host the client named, when
// that host passes redirectHost, else of the IP address the connection arrived on; a 400 when
// neither can be named.
server::protocol::Handler redirectHandler(int targetPort);

}  // namespace redirect
