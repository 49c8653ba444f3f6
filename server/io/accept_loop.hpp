// The accept loop, carried out by the event loop that accepts: that loop watches the listening
// socket along with its connections, and when the socket reports a connection it lets the
// Acceptor take what is waiting, one connection after another, each handed on at once. Temporary
// failures pause accepting for a growing delay, while the loop goes on serving its connections.
#pragma once

#include <chrono>
#include <functional>

#include "server/error.hpp"
#include "server/io/listener.hpp"

namespace server::io {

class Acceptor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `accepted` is called with each new connection's descriptor, which it owns from then on; it
  // must not throw. The listening socket is non-blocking.
  Acceptor(const Listener& listener, std::function<void(int)> accepted);

  int descriptor() const { return listener_.descriptor; }

  // The socket reported a connection (or may have, once): the next acceptPending() tries.
  void readable() { pending_ = true; }

  // Accepts what is waiting, a batch a round, until accept4 says there is nothing more, unless a
  // retry delay is running at `now`. Returns the failure that ends serving; nothing otherwise.
  MaybeError acceptPending(TimePoint now);

  // Whether the acceptor still means to accept without a new report: a retry delay runs, or a
  // report has not been worked off. A loop whose report must be asked for again asks only while
  // this is false.
  bool pending() const { return pending_; }

  // Milliseconds the loop may wait for the acceptor's sake: 0 while connections may be waiting
  // and no delay runs, the rest of the delay while one runs, -1 when only the socket can tell.
  int timeout(TimePoint now) const;

 private:
  const Listener& listener_;
  std::function<void(int)> accepted_;
  // Connections may be waiting: set by readiness (and at the start, for the connections queued
  // before serving began); cleared by the EAGAIN that proves the queue empty. A retry delay
  // leaves it set.
  bool pending_ = true;
  std::chrono::milliseconds delay_{0};
  TimePoint resumeAt_{};
};

}  // namespace server::io
