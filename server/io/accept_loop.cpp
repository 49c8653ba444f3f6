// The accept loop.
#include "server/io/accept_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "server/io/accept_retry.hpp"
#include "server/log.hpp"

namespace server::io {
namespace {

// Connections taken per round before the loop serves the ones it has: a flood of new clients
// cannot keep a loop from its open connections, and what is left is taken in the next round,
// which then does not wait.
constexpr int kAcceptBatch = 64;

// Whether a connection waits in the listening socket's queue. Asked only after a failure for the
// descriptor limit: the kernel takes the new descriptor before it looks at the queue, so accept4
// fails that way with nothing waiting too, and that is no failure to accept a connection.
bool connectionWaiting(int listener) {
  pollfd entry{listener, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

void logRetry(const Listener& listener, int error, std::chrono::milliseconds delay) {
  try {
    logLine("http: Accept error: " + acceptErrorText(listener.address(), error) + "; retrying in " +
            formatAcceptDelay(delay));
  } catch (...) {
    // No memory for the line: the retry goes on without it.
  }
}

}  // namespace

Acceptor::Acceptor(const Listener& listener, std::function<void(int)> accepted)
    : listener_(listener), accepted_(std::move(accepted)) {}

MaybeError Acceptor::acceptPending(TimePoint now) {
  if (!pending_ || now < resumeAt_) return std::nullopt;
  int taken = 0;
  while (taken < kAcceptBatch) {
    int fd = ::accept4(listener_.descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay_ = std::chrono::milliseconds(0);
      ++taken;
      accepted_(fd);
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (isRetriedAtOnce(error)) {
      ++taken;
      continue;
    }
    if (!isTemporaryAcceptError(error)) return Error{acceptErrorText(listener_.address(), error)};
    if ((error == EMFILE || error == ENFILE) && !connectionWaiting(listener_.descriptor)) break;
    // The descriptor limit, most likely: connections that end make room again, so accepting
    // pauses instead of spinning on the error, and says so once per retry. The delay counts
    // from now, not from the round's start.
    delay_ = nextAcceptDelay(delay_);
    logRetry(listener_, error, delay_);
    resumeAt_ = std::chrono::steady_clock::now() + delay_;
    return std::nullopt;
  }
  // The queue is empty (EAGAIN, or out of descriptors with nothing waiting); a batch taken whole
  // leaves the rest pending, for the next round, which then does not wait.
  if (taken < kAcceptBatch) pending_ = false;
  return std::nullopt;
}

int Acceptor::timeout(TimePoint now) const {
  if (!pending_) return -1;
  if (now >= resumeAt_) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(resumeAt_ - now).count());
}

}  // namespace server::io
