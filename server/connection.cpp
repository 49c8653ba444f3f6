// Connections over TCP sockets.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/basic_stream_socket.hpp>
#include <asio/ip/tcp.hpp>

#include "server/connection.hpp"
#include "server/listener.hpp"

namespace server {
namespace {

// A socket bound to the loop's own executor type: no type-erased executor in every connection.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Plain non-blocking system calls on the socket; Asio only reports readiness.
class SocketTransport {
 public:
  SocketTransport(EventLoop& loop, int fd, bool ipv6, bool needsOptions) : socket_(loop.context()) {
    if (needsOptions) setConnectionOptions(fd);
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

void startConnection(EventLoop& loop, const AcceptedSocket& socket,
                     const ConnectionContext& context) {
  serveConnection(loop, SocketTransport(loop, socket.descriptor, socket.ipv6, socket.needsOptions),
                  context);
}

}  // namespace server
