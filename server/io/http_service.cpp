// The service: the event loops, one per usable core, the first on the serving thread with the
// accept loop, and the hand-off of accepted connections.
#include "server/io/http_service.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <new>
#include <thread>
#include <utility>
#include <variant>

#include "server/io/accept_loop.hpp"
#include "server/io/epoll_loop.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/local_address.hpp"
#include "server/io/uring_loop.hpp"

namespace server::io {

using protocol::AcceptedConnection;
using protocol::ConnectionContext;
namespace {

// The cores this process may run on: a daemon pinned to one core runs one loop.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Each loop holds two descriptors of its own (its ring or epoll instance, and the eventfd that
// wakes it), taken from the limit that the connections share. On many cores with a small limit
// the loops alone would use it up, and serving would end or accept nothing, so loops beyond the
// first are made only while all loops together hold at most a quarter of the limit.
unsigned loopsTheDescriptorLimitAffords() {
  constexpr rlim_t kDescriptorsPerLoop = 2;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return UINT_MAX;
  // RLIM_INFINITY, the largest value, comes out as UINT_MAX.
  return static_cast<unsigned>(
      std::clamp<rlim_t>(limit.rlim_cur / 4 / kDescriptorsPerLoop, 1, UINT_MAX));
}

}  // namespace

HttpService::HttpService(ServiceSettings settings) : settings_(std::move(settings)) {}

HttpService::~HttpService() {
  stopLoops();
}

ServeOutcome HttpService::serve(Listener& listener) {
  ServeOutcome result;
  try {
    result = startAndAccept(listener);
  } catch (const std::bad_alloc&) {
    result = Error{errnoText(ENOMEM)};
  } catch (const std::exception& error) {
    result = Error{error.what()};
  }
  closeListener(listener);
  stopLoops();
  return result;
}

ServeOutcome HttpService::startAndAccept(const Listener& listener) {
  // One loop per usable core, as far as the descriptor limit affords them.
  unsigned count = std::min(usableCores(), loopsTheDescriptorLimitAffords());
  // One backend for every loop, chosen before the first accept: io_uring where the kernel and
  // the process allow all of it, epoll otherwise; a ring that cannot be made after all (the
  // memory for it, say) sends every loop to epoll, never some of them.
  bool onUring = uringUsable() && !makeLoops(&makeUringLoop, count);
  if (!onUring) {
    loops_.clear();
    if (MaybeError error = makeLoops(&makeEpollLoop, count)) return std::move(*error);
  }
  // The first loop is this thread's own, and accepts; the others get threads of their own.
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    if (MaybeError error = loops_[i]->start()) return std::move(*error);
  }

  std::size_t next = 0;
  // Linux hands the listening socket's options on to the sockets it accepts; whether it did is
  // seen once, on the first.
  int optionsInherited = -1;
  auto onAccepted = [&](int fd) {
    // Whatever goes wrong for one connection (the hook, memory for its hand-off) ends that
    // connection alone.
    try {
      ConnectionContext context =
          settings_.connectionHook
              ? settings_.connectionHook(ConnectionContext{},
                                         AcceptedConnection(localAddressOf(fd)))
              : ConnectionContext{};
      if (optionsInherited < 0) optionsInherited = hasConnectionOptions(fd) ? 1 : 0;
      if (optionsInherited == 0) setConnectionOptions(fd);
      // Round robin: a connection lives on one loop for its whole life.
      loops_[next]->handOff(fd, context);
      next = next + 1 == loops_.size() ? 0 : next + 1;
    } catch (...) {
      ::close(fd);
    }
  };
  Acceptor acceptor(listener, onAccepted);
  return loops_[0]->runAccepting(acceptor);
}

MaybeError HttpService::makeLoops(MakeLoop makeLoop, unsigned count) {
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto made = makeLoop(settings_.connection, settings_.loop);
    if (Error* error = std::get_if<Error>(&made)) return std::move(*error);
    loops_.push_back(std::move(std::get<std::unique_ptr<EventLoop>>(made)));
  }
  return std::nullopt;
}

void HttpService::stopLoops() {
  for (auto& loop : loops_) loop->stop();
  loops_.clear();
}

}  // namespace server::io
