// The io_uring backend: one ring per loop, made on the serving thread and enabled on the loop's
// own; receives into a ring of provided buffers, sends, shutdowns and closes as submissions, one
// io_uring_enter per round; and a multishot accept on a ring of the serving thread's own.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "server/connection.hpp"
#include "server/error.hpp"
#include "server/event_loop.hpp"
#include "server/listener.hpp"
#include "server/loop_settings.hpp"

namespace server {

// Whether the kernel and the process allow everything this backend uses: the setup flags
// (a single issuer, which also proves multishot accepts and buffer rings), every opcode, and a
// ring at all (a seccomp filter, kernel.io_uring_disabled or a memlock limit can refuse one).
// Found once per process, by trial.
bool uringUsable();

// A MakeLoop; "io_uring_setup: ...", "io_uring_register: ...", "eventfd: ..." when the system
// refuses what the loop needs.
std::variant<std::unique_ptr<EventLoop>, Error> makeUringLoop(const ConnectionSettings& connection,
                                                              const LoopSettings& settings);

// The accept loop on a ring: the same rules as runAcceptLoop (retried at once, the retry line
// and its delays, the failure that ends serving), with one multishot accept instead of accept4
// calls and a wait for readiness.
class UringAcceptor {
 public:
  static std::variant<std::unique_ptr<UringAcceptor>, Error> make();
  ~UringAcceptor();
  UringAcceptor(const UringAcceptor&) = delete;
  UringAcceptor& operator=(const UringAcceptor&) = delete;

  // Accepts until a failure that is not retried, and returns it. `accepted` owns each new
  // descriptor and must not throw.
  Error run(const Listener& listener, const std::function<void(int)>& accepted);

 private:
  struct Ring;
  explicit UringAcceptor(std::unique_ptr<Ring> ring);
  std::unique_ptr<Ring> ring_;
};

}  // namespace server
