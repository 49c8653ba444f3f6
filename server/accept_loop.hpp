// The accept loop: accepts connections one after another and hands each on, retrying temporary
// failures after a growing delay.
#pragma once

#include <functional>

#include "server/error.hpp"
#include "server/event_loop.hpp"
#include "server/listener.hpp"

namespace server {

// Starts the loop as a coroutine on `home`. `accepted` is called for each new connection's
// descriptor on home's thread; `ended` once, with the failure that is not retried.
void startAcceptLoop(EventLoop& home, const Listener& listener, std::function<void(int)> accepted,
                     std::function<void(Error)> ended);

}  // namespace server
