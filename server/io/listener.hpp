// The listening socket: one TCP socket on the wildcard address of the listen port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "server/error.hpp"

namespace server::io {

struct Listener {
  int descriptor = -1;
  bool ipv6 = false;
  std::uint16_t port = 0;
  // "[::]:8799" or "0.0.0.0:8799", as accept errors name it.
  std::string address() const;
};

// Opens, binds and listens. A dual-stack IPv6 socket where the system carries IPv4 as
// IPv4-mapped addresses (or has no IPv4), else IPv4. Errors read
// "listen tcp :8799: bind: address already in use".
std::variant<Listener, Error> openListener(std::uint16_t port);

void closeListener(Listener& listener);

// The options of every accepted connection: Nagle's algorithm off, so that small replies leave at
// once; TCP keep-alive after 15 s of silence, every 15 s, 9 probes, so that peers that vanish
// without a FIN are noticed. Linux hands a listening socket's options on to the sockets it
// accepts, so the listener carries them too and a connection only needs them when its socket
// turns out not to have them.
void setConnectionOptions(int descriptor);
bool hasConnectionOptions(int descriptor);

// The listen backlog from the text of /proc/sys/net/core/somaxconn: the digits at the start of
// its first field; 128 when there are none, when they read 0 or reach 2^24 - 1; capped at 65535
// on kernels older than 4.1.
int backlogFromSomaxconn(std::string_view text, bool kernelBefore41);

}  // namespace server::io
