// Waiting, on an io_context, for a descriptor to become readable: registered with the context's
// reactor once, and each later wait queued without a system call.
//
// Asio's own async_wait re-arms its descriptor with epoll_ctl on every wait, to learn of
// readiness that it cannot know about. The users here always read a descriptor until it reports
// EAGAIN before they wait again, so the next edge-triggered event is the one they wait for, and
// queueing the wait is enough.
#pragma once

#include <asio/io_context.hpp>
#include <asio/version.hpp>
#include <memory>

// The queued waits use the reactor's own operations, whose interface is Asio's internal one:
// they are built for the version they were written against, and other versions (or
// -DREDIRECTOR_PORTABLE_WAIT) get the portable forms, which cost an epoll_ctl per wait.
#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(REDIRECTOR_PORTABLE_WAIT)
#define REDIRECTOR_QUEUED_WAIT 1
#endif

namespace server {

struct ReadinessWait;
struct ReadinessWaitRelease {
  // Ends the registration (the descriptor stays open); a pending wait is dropped, never run.
  void operator()(ReadinessWait* wait) const;
};
using ReadinessWaitHandle = std::unique_ptr<ReadinessWait, ReadinessWaitRelease>;

// Registers `fd`; empty, with errno set, when the reactor cannot take it. `ready(arg)` runs on
// the context for every wait that completes.
ReadinessWaitHandle watchReadable(asio::io_context& context, int fd, void (*ready)(void*),
                                  void* arg);

// Queues one wait. It completes once the descriptor becomes readable, or at once when the
// reactor has seen readiness since the last wait completed; the caller then finds EAGAIN and
// waits again.
void waitReadable(ReadinessWait& wait);

}  // namespace server
