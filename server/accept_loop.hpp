// The accept loop: on the serving thread, accepts connections one after another and hands each
// on, retrying temporary failures after a growing delay.
#pragma once

#include <functional>

#include "server/error.hpp"
#include "server/listener.hpp"

namespace server {

// Accepts until accept4 fails in a way that is not retried, and returns that failure. The
// listening socket is blocking (openListener makes it so): the loop waits in accept4, whatever
// backend the event loops use. `accepted` is called with each new connection's descriptor,
// which it owns from then on; it must not throw.
Error runAcceptLoop(const Listener& listener, const std::function<void(int)>& accepted);

}  // namespace server
