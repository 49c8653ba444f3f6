// The reactor's queued wait, and a portable one for other versions of Asio.
#include "server/readiness_wait.hpp"

#include <cerrno>

#ifdef REDIRECTOR_QUEUED_WAIT
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace server {

#ifdef REDIRECTOR_QUEUED_WAIT
// An operation queued the way Asio queues its speculative reads, which "performs" by reporting
// readiness.
struct ReadinessWait : asio::detail::reactor_op {
  ReadinessWait(asio::io_context& context, int descriptor, void (*onReady)(void*), void* onArg)
      : reactor_op(asio::error_code(), &ReadinessWait::perform, &ReadinessWait::complete),
        reactor(asio::use_service<asio::detail::reactor>(context)),
        fd(descriptor),
        ready(onReady),
        arg(onArg) {}

  static status perform(reactor_op*) { return done_and_exhausted; }
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                       std::size_t) {
    auto* self = static_cast<ReadinessWait*>(base);
    self->pending = false;
    if (self->released) {
      delete self;
      return;
    }
    // Without an owner the reactor is dropping the wait: nothing to run.
    if (owner != nullptr) self->ready(self->arg);
  }

  asio::detail::reactor& reactor;
  asio::detail::reactor::per_descriptor_data data{};
  int fd;
  void (*ready)(void*);
  void* arg;
  bool pending = false;
  bool released = false;
};

ReadinessWaitHandle watchReadable(asio::io_context& context, int fd, void (*ready)(void*),
                                  void* arg) {
  auto wait = std::make_unique<ReadinessWait>(context, fd, ready, arg);
  if (int error = wait->reactor.register_descriptor(fd, wait->data)) {
    // Nothing was registered: the reactor's state for it goes with the failed call.
    wait->reactor.cleanup_descriptor_data(wait->data);
    errno = error;
    return {};
  }
  return ReadinessWaitHandle(wait.release());
}

void waitReadable(ReadinessWait& wait) {
  wait.ec_ = asio::error_code();
  wait.pending = true;
  wait.reactor.start_op(asio::detail::reactor::read_op, wait.fd, wait.data, &wait, false, true);
}

void ReadinessWaitRelease::operator()(ReadinessWait* wait) const {
  // A wait that the reactor still holds is dropped here; one that it has already handed to the
  // scheduler frees itself when the scheduler runs or drops it.
  wait->reactor.deregister_internal_descriptor(wait->fd, wait->data);
  wait->reactor.cleanup_descriptor_data(wait->data);
  if (wait->pending) {
    wait->released = true;
  } else {
    delete wait;
  }
}
#else
struct ReadinessWait {
  ReadinessWait(asio::io_context& context, void (*onReady)(void*), void* onArg)
      : descriptor(context), ready(onReady), arg(onArg) {}
  asio::posix::stream_descriptor descriptor;
  void (*ready)(void*);
  void* arg;
};

ReadinessWaitHandle watchReadable(asio::io_context& context, int fd, void (*ready)(void*),
                                  void* arg) {
  ReadinessWaitHandle wait(new ReadinessWait(context, ready, arg));
  asio::error_code error;
  wait->descriptor.assign(fd, error);
  if (error) {
    errno = error.value();
    wait->descriptor.release();
    return {};
  }
  return wait;
}

void waitReadable(ReadinessWait& wait) {
  wait.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             [&wait](const asio::error_code& ec) {
                               // Aborted: the wait is being released and may be gone.
                               if (ec != asio::error::operation_aborted) wait.ready(wait.arg);
                             });
}

void ReadinessWaitRelease::operator()(ReadinessWait* wait) const {
  // The pending wait completes as aborted and never touches the released object.
  wait->descriptor.release();
  delete wait;
}
#endif

}  // namespace server
