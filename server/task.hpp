// The coroutine type of connections and of the accept loop, and the awaiter that suspends one
// until an Asio object's wait completes.
#pragma once

#include <asio/error_code.hpp>
#include <coroutine>
#include <tuple>

namespace server {

// A coroutine that starts at once and frees itself when it ends. An exception that escapes it
// ends that coroutine alone (a connection, never the process) and is not logged: failures are
// values here, so one can only come from a fault such as memory running out.
struct Task {
  struct promise_type {
    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

// co_await untilReady(x, args...) calls x.async_wait(args..., handler) and resumes with its
// error code.
template <typename Waitable, typename... Args>
struct UntilReady {
  Waitable& waitable;
  std::tuple<Args...> args;
  asio::error_code result;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    std::apply(
        [&](auto&... a) {
          waitable.async_wait(a..., [this, h](const asio::error_code& ec) {
            result = ec;
            h.resume();
          });
        },
        args);
  }
  asio::error_code await_resume() const noexcept { return result; }
};

template <typename Waitable, typename... Args>
UntilReady<Waitable, Args...> untilReady(Waitable& waitable, Args... args) {
  return {waitable, {args...}, {}};
}

}  // namespace server
