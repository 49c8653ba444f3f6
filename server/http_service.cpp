// The service: the event loops, one per usable core, and the hand-off of accepted connections.
#include "server/http_service.hpp"

#include <sched.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "server/accept_loop.hpp"
#include "server/event_loop.hpp"

namespace server {
namespace {

// The cores this process may run on: a daemon pinned to one core runs one loop, and then
// nothing crosses threads at all.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Building the loops and their threads fails only when the system refuses a resource; the text
// names the call, as every other error text does.
Error serveError(const char* call, const std::system_error& error) {
  return Error{std::string(call) + ": " + errnoText(error.code().value())};
}

}  // namespace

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
  unsigned count = settings_.threads != 0 ? settings_.threads : usableCores();
  try {
    for (unsigned i = 0; i < count; ++i) {
      loops_->loops.push_back(std::make_unique<EventLoop>(settings_));
    }
  } catch (const std::system_error& error) {
    closeListener(listener);
    return serveError("epoll_create1", error);
  } catch (const std::bad_alloc&) {
    closeListener(listener);
    return Error{errnoText(ENOMEM)};
  }
  // The calling thread runs the first loop, and the accept loop on it; the others get a thread
  // each.
  try {
    for (std::size_t i = 1; i < loops_->loops.size(); ++i) {
      loops_->threads.emplace_back([&context = loops_->loops[i]->context()] {
        auto guard = asio::make_work_guard(context);
        context.run();
      });
    }
  } catch (const std::system_error& error) {
    closeListener(listener);
    return serveError("pthread_create", error);
  }

  EventLoop& home = *loops_->loops.front();
  std::size_t next = 0;
  // Whether accepted sockets come with the connection options is seen once, on the first.
  int optionsInherited = -1;
  Error result;
  startAcceptLoop(
      home, listener,
      [&](int fd) {
        // Whatever goes wrong for one connection (the hook, its hand-off to a loop, memory for
        // it) ends that connection alone.
        try {
          ConnectionContext context =
              settings_.connectionHook
                  ? settings_.connectionHook(ConnectionContext{}, AcceptedConnection(fd))
                  : ConnectionContext{};
          // Round robin: a connection lives on one loop for its whole life, so nothing on the
          // per-request path is shared between threads.
          EventLoop& loop = *loops_->loops[next];
          next = next + 1 == loops_->loops.size() ? 0 : next + 1;
          if (optionsInherited < 0) optionsInherited = hasConnectionOptions(fd) ? 1 : 0;
          AcceptedSocket socket{fd, optionsInherited == 0};
          if (&loop == &home) {
            // The connection owns the socket from here, also when starting it fails.
            fd = -1;
            startConnection(loop, socket, context);
          } else {
            asio::post(loop.context(), [&loop, socket, context] {
              try {
                startConnection(loop, socket, context);
              } catch (...) {
              }
            });
          }
        } catch (...) {
          if (fd >= 0) ::close(fd);
        }
      },
      [&](Error error) {
        result = std::move(error);
        home.context().stop();
      });
  {
    auto guard = asio::make_work_guard(home.context());
    home.context().run();
  }
  closeListener(listener);
  return result;
}

}  // namespace server
