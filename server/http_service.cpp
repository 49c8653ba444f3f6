// The service: event-loop threads and the hand-off of accepted connections to them.
#include "server/http_service.hpp"

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <thread>
#include <vector>

#include "server/accept_loop.hpp"
#include "server/event_loop.hpp"

namespace server {

struct HttpService::Loops {
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<std::thread> threads;
};

HttpService::HttpService(ServiceSettings settings)
    : settings_(std::move(settings)), loops_(std::make_unique<Loops>()) {}

HttpService::~HttpService() {
  for (auto& loop : loops_->loops) loop->context().stop();
  for (auto& thread : loops_->threads) thread.join();
}

Error HttpService::serve(Listener& listener) {
  unsigned count = settings_.threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    loops_->loops.push_back(std::make_unique<EventLoop>(settings_));
  }
  for (auto& loop : loops_->loops) {
    loops_->threads.emplace_back([&context = loop->context()] {
      auto guard = asio::make_work_guard(context);
      context.run();
    });
  }

  const bool ipv6 = listener.ipv6;
  std::size_t next = 0;
  Error error = runAcceptLoop(listener, [&](int fd) {
    ConnectionContext context =
        settings_.connectionHook
            ? settings_.connectionHook(ConnectionContext{}, AcceptedConnection(fd))
            : ConnectionContext{};
    // Round robin: each connection lives on one loop for its whole life, so nothing on the
    // per-request path is shared between threads.
    EventLoop& loop = *loops_->loops[next];
    next = next + 1 == loops_->loops.size() ? 0 : next + 1;
    asio::post(loop.context(),
               [&loop, fd, ipv6, context] { startConnection(loop, fd, ipv6, context); });
  });
  closeListener(listener);
  return error;
}

}  // namespace server
