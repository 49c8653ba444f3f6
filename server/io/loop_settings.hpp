// What an event loop needs of the service's settings beyond the connections' own: how long each
// kind of deadline lasts.
#pragma once

#include <chrono>

namespace server::io {

// The daemon's deadlines, the only durations it has; the test driver and the fuzz target hold
// the core to the same ones.
// Reading one request head, from the connection's start or from the first four bytes of a later
// request.
inline constexpr std::chrono::milliseconds kHeaderTimeout{5000};
// Waiting for the first four bytes of the next request.
inline constexpr std::chrono::milliseconds kIdleTimeout{30000};
// After shutting down the sending side (the 431 reply, a request body left unread), before the
// close.
inline constexpr std::chrono::milliseconds kLingerTime{500};

struct LoopSettings {
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds lingerTime = kLingerTime;
};

}  // namespace server::io
