// Connections over TCP sockets.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/basic_stream_socket.hpp>
#include <asio/ip/tcp.hpp>

#include "server/connection.hpp"

namespace server {
namespace {

// A socket bound to the loop's own executor type: no type-erased executor in every connection.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

void setAcceptedSocketOptions(int fd) {
  // Small replies leave at once instead of waiting for an acknowledgement.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Peers that vanish without a FIN are noticed after 15 s of silence and nine unanswered probes.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Plain non-blocking system calls on the socket; Asio only reports readiness.
class SocketTransport {
 public:
  SocketTransport(EventLoop& loop, int fd, bool ipv6) : socket_(loop.context()) {
    setAcceptedSocketOptions(fd);
    asio::error_code ignored;
    socket_.assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ignored);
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
  template <typename Handler>
  void asyncWait(bool forWriting, Handler&& handler) {
    socket_.async_wait(forWriting ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                       std::forward<Handler>(handler));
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
};

}  // namespace

void startConnection(EventLoop& loop, int descriptor, bool ipv6, const ConnectionContext& context) {
  serveConnection(loop, SocketTransport(loop, descriptor, ipv6), context);
}

}  // namespace server
