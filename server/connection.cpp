// Connections over TCP sockets.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <utility>

#include "server/connection.hpp"
#include "server/listener.hpp"

namespace server {
namespace {

// Plain non-blocking system calls on the socket; the loop's epoll set reports readiness. The
// socket joins the set with the connection's first wait.
class SocketTransport {
 public:
  SocketTransport(EventLoop& loop, int fd, bool needsOptions) : loop_(&loop), fd_(fd) {
    if (needsOptions) setConnectionOptions(fd);
  }
  // Moved only before the first wait: the epoll set points at the watch from then on.
  SocketTransport(SocketTransport&& other) noexcept
      : loop_(other.loop_), fd_(std::exchange(other.fd_, -1)) {}
  SocketTransport& operator=(SocketTransport&&) = delete;
  ~SocketTransport() {
    if (fd_ >= 0) ::close(fd_);
  }

  ssize_t receive(char* data, std::size_t size) { return ::recv(fd_, data, size, 0); }
  // MSG_NOSIGNAL: a peer that has gone fails this connection's write, never the process.
  ssize_t send(const char* data, std::size_t size) { return ::send(fd_, data, size, MSG_NOSIGNAL); }
  bool endSeen() const { return watch_.ended; }
  // A client's first bytes come a moment after the connection is accepted, seldom with it: a
  // read before the first wait would mostly cost an EAGAIN.
  static bool readableAtStart() { return false; }

  void asyncWait(bool forWriting, void (*ready)(void*, const asio::error_code&), void* arg) {
    if (!watched_) {
      if (!loop_->watch(fd_, watch_)) {
        // The set cannot take the socket (the kernel is out of memory for it): the wait fails,
        // through the loop like any other completion.
        asio::error_code error(errno, asio::system_category());
        asio::post(loop_->context(), [ready, arg, error] { ready(arg, error); });
        return;
      }
      watched_ = true;
    }
    EventLoop::wait(watch_, forWriting, ready, arg);
  }
  void cancel() { loop_->cancel(watch_); }
  void shutdownSending() { ::shutdown(fd_, SHUT_WR); }

 private:
  EventLoop* loop_;
  int fd_;
  bool watched_ = false;
  Watch watch_;
};

}  // namespace

void startConnection(EventLoop& loop, const AcceptedSocket& socket,
                     const ConnectionContext& context) {
  serveConnection(loop, SocketTransport(loop, socket.descriptor, socket.needsOptions), context);
}

}  // namespace server
