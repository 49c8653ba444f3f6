// The accept loop.
#include "server/accept_loop.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "server/accept_retry.hpp"
#include "server/log.hpp"

namespace server {
namespace {

void logRetry(const Listener& listener, int error, std::chrono::milliseconds delay) {
  try {
    logLine("http: Accept error: " + acceptErrorText(listener.address(), error) + "; retrying in " +
            formatAcceptDelay(delay));
  } catch (...) {
    // No memory for the line: the retry goes on without it.
  }
}

}  // namespace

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
    if (isRetriedAtOnce(error)) continue;
    if (!isTemporaryAcceptError(error)) return Error{acceptErrorText(listener.address(), error)};
    // The descriptor limit, most likely: connections that end make room again, so the loop
    // pauses instead of spinning on the error, and says so once per retry.
    delay = nextAcceptDelay(delay);
    logRetry(listener, error, delay);
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace server
