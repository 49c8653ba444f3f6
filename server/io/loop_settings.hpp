// What an event loop needs of the service's settings beyond the connections' own: how long each
// kind of deadline lasts.
#pragma once

#include <chrono>

namespace server::io {

struct LoopSettings {
  // Reading one request head, from the connection's start or from the first four bytes of a
  // later request.
  std::chrono::milliseconds headerTimeout{5000};
  // Waiting for the first four bytes of the next request.
  std::chrono::milliseconds idleTimeout{30000};
  // After shutting down the sending side (the 431 reply, a request body left unread), before
  // the close.
  std::chrono::milliseconds lingerTime{500};
};

}  // namespace server::io
