// The epoll backend: one epoll instance per loop, every connection registered in it once for
// its whole life (and modified once, if ever, to watch for room for output).
#pragma once

#include <memory>
#include <variant>

#include "server/error.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/loop_settings.hpp"
#include "server/protocol/connection.hpp"

namespace server::io {

using protocol::ConnectionSettings;

// A MakeLoop: an epoll instance and an eventfd for the wake-ups; "epoll_create1: ...",
// "eventfd: ..." or "epoll_ctl: ..." when the system refuses one.
std::variant<std::unique_ptr<EventLoop>, Error> makeEpollLoop(const ConnectionSettings& connection,
                                                              const LoopSettings& settings);

}  // namespace server::io
