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

  // How the loop reports the listening socket. Edge: once when connections arrive; the acceptor
  // then takes what is waiting, a batch a round, until accept4 says there is nothing more.
  // Level: in every round that begins with connections waiting, for as long as the acceptor
  // does not wait for a delay; the acceptor takes one connection per report, so the report
  // itself says when the queue is empty and no accept4 is spent on the EAGAIN.
  enum class Readiness { edge, level };

  // `accepted` is called with each new connection's descriptor, which it owns from then on; it
  // must not throw. The listening socket is non-blocking.
  Acceptor(const Listener& listener, std::function<void(int)> accepted);

  int descriptor() const { return listener_.descriptor; }

  // The socket reported a connection (or may have, once): the next acceptPending() tries.
  void readable() { pending_ = true; }

  // Accepts what is waiting, as `readiness` says, unless a retry delay is running at `now`.
  // Returns the failure that ends serving; nothing otherwise.
  MaybeError acceptPending(TimePoint now, Readiness readiness);

  // Whether the acceptor still means to accept without a new report: a retry delay runs, or an
  // edge report has not been worked off. A level-triggered loop watches the socket only while
  // this is false.
  bool pending() const { return pending_; }

  // Milliseconds the loop may wait for the acceptor's sake: 0 while connections may be waiting
  // and no delay runs, the rest of the delay while one runs, -1 when only the socket can tell.
  int timeout(TimePoint now) const;

 private:
  const Listener& listener_;
  std::function<void(int)> accepted_;
  // Connections may be waiting: set by readiness (and at the start, for the connections queued
  // before serving began); cleared by the EAGAIN that proves the queue empty, or, for a level
  // report, once it is worked off. A retry delay leaves it set.
  bool pending_ = true;
  std::chrono::milliseconds delay_{0};
  TimePoint resumeAt_{};
};

}  // namespace server::io
