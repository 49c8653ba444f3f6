// The accept loop: accepts connections one after another and hands each on, retrying temporary
// failures after a growing delay.
#pragma once

#include <functional>

#include "server/error.hpp"
#include "server/listener.hpp"

namespace server {

// Runs until accept fails in a way that is not retried and returns that failure. `accepted` is
// called for each new connection's descriptor, on this thread.
Error runAcceptLoop(const Listener& listener, const std::function<void(int)>& accepted);

}  // namespace server
