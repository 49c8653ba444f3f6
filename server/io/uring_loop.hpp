// The io_uring backend: one ring per loop, made on the serving thread and enabled on the loop's
// own; receives into a ring of provided buffers, sends, shutdowns and closes as submissions, one
// io_uring_enter per round. On the accepting loop the ring also polls for the listening socket,
// and the acceptor takes each connection with accept4: a descriptor of the process's own, which
// the per-connection hook and the retry line's descriptor limit both need.
#pragma once

#include <memory>
#include <variant>

#include "server/error.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/loop_settings.hpp"
#include "server/protocol/connection.hpp"

namespace server::io {

using protocol::ConnectionSettings;

// Whether the kernel and the process allow everything this backend uses: the setup flags
// (a single issuer, which also proves buffer rings), every opcode, and a
// ring at all (a seccomp filter, kernel.io_uring_disabled or a memlock limit can refuse one).
// Found once per process, by trial.
bool uringUsable();

// A MakeLoop; "io_uring_setup: ...", "io_uring_register: ...", "eventfd: ..." when the system
// refuses what the loop needs.
std::variant<std::unique_ptr<EventLoop>, Error> makeUringLoop(const ConnectionSettings& connection,
                                                              const LoopSettings& settings);

}  // namespace server::io
