// Connections over TCP sockets.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/basic_stream_socket.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>

#include "server/connection.hpp"
#include "server/listener.hpp"

namespace server {
namespace {

// A socket bound to the loop's own executor type: no type-erased executor in every connection.
class Socket : public asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> {
 public:
  using basic_stream_socket::basic_stream_socket;
  auto& implementation() { return impl_.get_implementation(); }
};

#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
// Waiting for readability without a system call. Asio's own async_wait re-arms the descriptor
// with epoll_ctl on every wait, to learn of readiness it cannot know about; a connection always
// reads until the socket is drained before it waits, so the next edge-triggered event is the one
// it waits for, and queueing the wait is enough. This operation is queued the way Asio queues its
// speculative reads (no epoll_ctl), and "performs" by reporting readiness. If the reactor runs it
// at once because it saw an event nobody waited for, the connection reads, finds nothing, and
// waits again. It lives inside the connection, so a wait allocates nothing either.
#define REDIRECTOR_READINESS_OP 1
class ReadinessOp : public asio::detail::reactor_op {
 public:
  ReadinessOp() : reactor_op(asio::error_code(), &ReadinessOp::perform, &ReadinessOp::complete) {}

  void (*ready)(void*, const asio::error_code&) = nullptr;
  void* arg = nullptr;

 private:
  static status perform(reactor_op*) { return done_and_exhausted; }
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                       std::size_t) {
    auto* op = static_cast<ReadinessOp*>(base);
    // Without an owner the reactor is being destroyed: nothing to resume.
    if (owner != nullptr) op->ready(op->arg, op->ec_);
  }
};
#endif

// Plain non-blocking system calls on the socket; Asio only reports readiness.
class SocketTransport {
 public:
  SocketTransport(EventLoop& loop, int fd, bool ipv6, bool needsOptions)
      : socket_(loop.context())
#ifdef REDIRECTOR_READINESS_OP
        ,
        reactor_(&asio::use_service<asio::detail::reactor>(loop.context()))
#endif
  {
    if (needsOptions) setConnectionOptions(fd);
    asio::error_code ignored;
    socket_.assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ignored);
#ifdef REDIRECTOR_READINESS_OP
    // Asio marks an assigned descriptor as one that may be shared, and then removes it from
    // epoll before closing it. This one came from accept4 and is ours alone: closing it removes
    // it from epoll, with one system call less per connection.
    socket_.implementation().state_ &= ~asio::detail::socket_ops::possible_dup;
#endif
  }
  SocketTransport(SocketTransport&&) = default;
  ~SocketTransport() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  ssize_t receive(char* data, std::size_t size) {
    return ::recv(socket_.native_handle(), data, size, 0);
  }
  // MSG_NOSIGNAL: a peer that has gone fails this connection's write, never the process.
  ssize_t send(const char* data, std::size_t size) {
    return ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
  }
  void asyncWait(bool forWriting, void (*ready)(void*, const asio::error_code&), void* arg) {
#ifdef REDIRECTOR_READINESS_OP
    if (!forWriting) {
      readiness_.ready = ready;
      readiness_.arg = arg;
      readiness_.ec_ = asio::error_code();
      auto& impl = socket_.implementation();
      reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_,
                         &readiness_, false, true);
      return;
    }
#endif
    socket_.async_wait(forWriting ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                       [ready, arg](const asio::error_code& ec) { ready(arg, ec); });
  }
  void cancel() {
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
  void shutdownSending() {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

 private:
  Socket socket_;
#ifdef REDIRECTOR_READINESS_OP
  asio::detail::reactor* reactor_;
  ReadinessOp readiness_;
#endif
};

}  // namespace

void startConnection(EventLoop& loop, const AcceptedSocket& socket,
                     const ConnectionContext& context) {
  serveConnection(loop, SocketTransport(loop, socket.descriptor, socket.ipv6, socket.needsOptions),
                  context);
}

}  // namespace server
