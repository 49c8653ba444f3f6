// Connections over TCP sockets.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cstdint>
#include <new>
#include <utility>

#include "server/connection.hpp"
#include "server/listener.hpp"
#include "server/readiness_wait.hpp"

#ifdef REDIRECTOR_QUEUED_WAIT
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#endif

namespace server {
namespace {

#ifdef REDIRECTOR_QUEUED_WAIT
// A connection's first wait, in the reactor itself: queued the way Asio queues its speculative
// reads, it "performs" by reporting readiness. Asio would perform it once at once, since a
// socket just registered may already be readable; that first call says "not yet", because a
// connection waits only after it found nothing to read.
class FirstWait : public asio::detail::reactor_op {
 public:
  FirstWait() : reactor_op(asio::error_code(), &FirstWait::perform, &FirstWait::complete) {}

  void (*ready)(void*, const asio::error_code&) = nullptr;
  void* arg = nullptr;
  bool starting = false;

 private:
  static status perform(reactor_op* base) {
    return static_cast<FirstWait*>(base)->starting ? not_done : done_and_exhausted;
  }
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                       std::size_t) {
    auto* self = static_cast<FirstWait*>(base);
    // Without an owner the reactor is being destroyed: nothing to resume.
    if (owner != nullptr) self->ready(self->arg, self->ec_);
  }
};
#endif

// Plain non-blocking system calls on the socket; readiness comes from the loop's epoll set.
//
// The first wait, for the request of a new connection, is the reactor's: a client that is
// answered and closes then costs no round through the epoll set (its own epoll_wait) on top of
// the reactor's. A connection that waits a second time leaves the reactor for the set, whose
// registration reports the end of the stream with the data, so that a short read proves the
// socket drained. Adding the socket to the set reports the readiness it already has, so an end
// of the stream that came with the first request is seen then.
class SocketTransport {
 public:
  SocketTransport(EventLoop& loop, int fd, bool needsOptions)
      : loop_(&loop),
        fd_(fd)
#ifdef REDIRECTOR_QUEUED_WAIT
        ,
        reactor_(&asio::use_service<asio::detail::reactor>(loop.context()))
#endif
  {
    if (needsOptions) setConnectionOptions(fd);
  }
  // Moved only before the first wait: the reactor and the set point into it from then on.
  SocketTransport(SocketTransport&& other) noexcept
      : loop_(other.loop_),
        fd_(std::exchange(other.fd_, -1))
#ifdef REDIRECTOR_QUEUED_WAIT
        ,
        reactor_(other.reactor_)
#endif
  {
  }
  SocketTransport& operator=(SocketTransport&&) = delete;
  ~SocketTransport() {
#ifdef REDIRECTOR_QUEUED_WAIT
    // Closing the socket takes it out of epoll; the reactor only frees its state.
    if (where_ == Where::reactor) leaveReactor(true);
#endif
    if (where_ == Where::set) watch_.~Watch();
    if (fd_ >= 0) ::close(fd_);
  }

  ssize_t receive(char* data, std::size_t size) {
    return ::recv(fd_, data, size, 0);
  }
  // MSG_NOSIGNAL: a peer that has gone fails this connection's write, never the process.
  ssize_t send(const char* data, std::size_t size) {
    return ::send(fd_, data, size, MSG_NOSIGNAL);
  }
  // Before the socket is in the set, nothing has been seen: a connection waits only after a read
  // that came back short, so its second wait moves it into the set, which then reports the end.
  bool endSeen() const {
    return where_ == Where::set && watch_.ended;
  }
  // A client's first bytes come a moment after the connection is accepted, seldom with it: a
  // read before the first wait would mostly cost an EAGAIN.
  static bool readableAtStart() {
    return false;
  }

  void asyncWait(bool forWriting, void (*ready)(void*, const asio::error_code&), void* arg) {
#ifdef REDIRECTOR_QUEUED_WAIT
    if (where_ == Where::none && !forWriting) {
      if (reactor_->register_descriptor(fd_, reactorData_) == 0) {
        where_ = Where::reactor;
        new (&firstWait_) FirstWait();
        firstWait_.ready = ready;
        firstWait_.arg = arg;
        firstWait_.ec_ = asio::error_code();
        firstWait_.starting = true;
        reactor_->start_op(asio::detail::reactor::read_op, fd_, reactorData_, &firstWait_, false,
                           true);
        firstWait_.starting = false;
        return;
      }
      // The reactor cannot take it: the set may.
      reactor_->cleanup_descriptor_data(reactorData_);
      where_ = Where::skipped;
    }
    if (where_ == Where::reactor) leaveReactor(false);
#endif
    if (where_ != Where::set) {
      new (&watch_) Watch();
      if (!loop_->watch(fd_, watch_)) {
        // The set cannot take the socket (the kernel is out of memory for it): the wait fails,
        // through the loop like any other completion.
        asio::error_code error(errno, asio::system_category());
        watch_.~Watch();
        asio::post(loop_->context(), [ready, arg, error] { ready(arg, error); });
        return;
      }
      where_ = Where::set;
    }
    EventLoop::wait(watch_, forWriting, ready, arg);
  }
  void cancel() {
#ifdef REDIRECTOR_QUEUED_WAIT
    if (where_ == Where::reactor) {
      // The first wait completes with operation_aborted, through the loop.
      reactor_->cancel_ops(fd_, reactorData_);
      return;
    }
#endif
    if (where_ == Where::set) loop_->cancel(watch_);
  }
  void shutdownSending() {
    ::shutdown(fd_, SHUT_WR);
  }

 private:
#ifdef REDIRECTOR_QUEUED_WAIT
  // Called with no wait pending in the reactor. Unless the socket is about to be closed, it
  // leaves the reactor's epoll set too (one epoll_ctl).
  void leaveReactor(bool closing) {
    reactor_->deregister_descriptor(fd_, reactorData_, closing);
    reactor_->cleanup_descriptor_data(reactorData_);
    firstWait_.~FirstWait();
    where_ = Where::none;
  }
#endif

  enum class Where : std::uint8_t { none, reactor, skipped, set };
  EventLoop* loop_;
  int fd_;
  Where where_ = Where::none;
#ifdef REDIRECTOR_QUEUED_WAIT
  asio::detail::reactor* reactor_;
  asio::detail::reactor::per_descriptor_data reactorData_ = nullptr;
#endif
  // What the connection waits with: the reactor's operation for the first wait, then the
  // watch in the set, never both; `where_` says which one is alive.
  union {
#ifdef REDIRECTOR_QUEUED_WAIT
    FirstWait firstWait_;
#endif
    Watch watch_;
  };
};

}  // namespace

void startConnection(EventLoop& loop, const AcceptedSocket& socket,
                     const ConnectionContext& context) {
  serveConnection(loop, SocketTransport(loop, socket.descriptor, socket.needsOptions), context);
}

}  // namespace server
