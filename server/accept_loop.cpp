// The accept loop.
#include "server/accept_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "server/accept_retry.hpp"
#include "server/log.hpp"

namespace server {

Error runAcceptLoop(const Listener& listener, const std::function<void(int)>& accepted) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    int fd = ::accept4(listener.descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      accepted(fd);
      continue;
    }
    int error = errno;
    switch (error) {
      case EINTR:
      case ECONNABORTED:
        continue;
      case EAGAIN: {
        pollfd ready{listener.descriptor, POLLIN, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      default:
        break;
    }
    if (!isTemporaryAcceptError(error)) return Error{acceptErrorText(listener.address(), error)};
    delay = nextAcceptDelay(delay);
    logLine("http: Accept error: " + acceptErrorText(listener.address(), error) + "; retrying in " +
            formatAcceptDelay(delay));
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace server
