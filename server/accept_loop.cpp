// The accept loop.
#include "server/accept_loop.hpp"

#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include "server/accept_retry.hpp"
#include "server/error.hpp"
#include "server/log.hpp"
#include "server/readiness_wait.hpp"
#include "server/task.hpp"

namespace server {
namespace {

// Connections accepted in a row before the loop lets the other work of its thread run.
constexpr int kAcceptBatch = 64;

// Suspends the loop until the listening socket has connections to accept.
struct Acceptable {
  ReadinessWait& wait;
  std::coroutine_handle<>& waiter;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    waiter = h;
    waitReadable(wait);
  }
  void await_resume() const noexcept {}
};

struct Yield {
  asio::io_context& context;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    asio::post(context, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

Task acceptLoop(EventLoop& home, const Listener& listener, std::function<void(int)> accepted,
                std::function<void(Error)> ended) {
  // The reactor watches the listening socket, edge-triggered: it is registered once, and the
  // loop accepts until EAGAIN before it waits again.
  std::coroutine_handle<> waiter;
  ReadinessWaitHandle readable = watchReadable(
      home.context(), listener.descriptor,
      [](void* handle) { static_cast<std::coroutine_handle<>*>(handle)->resume(); }, &waiter);
  if (!readable) {
    ended(Error{acceptErrorText(listener.address(), errno)});
    co_return;
  }
  // Failures are values here; what still throws (memory running out, a timer the system
  // refuses) ends serving with its text, as an accept failure that is not retried does.
  Error failure;
  try {
    asio::steady_timer retryTimer(home.context());
    std::chrono::milliseconds delay{0};
    int batch = 0;
    for (;;) {
      int fd = ::accept4(listener.descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        delay = std::chrono::milliseconds(0);
        accepted(fd);
        if (++batch == kAcceptBatch) {
          batch = 0;
          co_await Yield{home.context()};
        }
        continue;
      }
      batch = 0;
      int error = errno;
      if (isRetriedAtOnce(error)) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        co_await Acceptable{*readable, waiter};
        continue;
      }
      if (!isTemporaryAcceptError(error)) {
        readable.reset();
        ended(Error{acceptErrorText(listener.address(), error)});
        co_return;
      }
      delay = nextAcceptDelay(delay);
      logLine("http: Accept error: " + acceptErrorText(listener.address(), error) +
              "; retrying in " + formatAcceptDelay(delay));
      retryTimer.expires_after(delay);
      co_await untilReady(retryTimer);
    }
  } catch (const std::system_error& error) {
    failure = Error{errnoText(error.code().value())};
  } catch (const std::bad_alloc&) {
    failure = Error{errnoText(ENOMEM)};
  } catch (const std::exception& error) {
    failure = Error{error.what()};
  }
  readable.reset();
  ended(std::move(failure));
}

}  // namespace

void startAcceptLoop(EventLoop& home, const Listener& listener, std::function<void(int)> accepted,
                     std::function<void(Error)> ended) {
  acceptLoop(home, listener, std::move(accepted), std::move(ended));
}

}  // namespace server
