// The parts of an event loop that every backend shares: the deadline lists, the queue through
// which the accept loop hands connections over, the Date text, the connections' scratch and the
// loop's thread.
//
// The seam. A backend is a class derived from EventLoop that does the I/O of one loop's
// connections: it waits, with the time-out that waitTimeout() gives; it adopts the connections
// handed to it; it receives, sends, shuts down and closes; and it feeds each connection's core
// with what happened and carries out the steps the core returns. It implements:
//
//   run()            the body of the loop: rounds until a wake-up finds stopRequested(), or,
//                    on the loop that accepts, until acceptWaiting() says accepting has failed
//                    for good. Each round waits, calls beginRound() (the one clock read of the
//                    round, the Date text), takes the hand-offs when it was woken for them,
//                    handles its connections' I/O, accepts (the accepting loop) and then
//                    expires deadlines. It must not throw: a failure that belongs to one
//                    connection ends that connection.
//   wake()           from any thread: makes the loop's wait return soon.
//   adopt()          on the loop's thread: takes a new connection on.
//   watchListener()  before run(), on the loop that accepts: has the wait report the listening
//                    socket's readiness, which the backend passes on with listenerReadable().
//
// and it is made by a function of type MakeLoop. The service picks one MakeLoop at start-up
// and makes every loop with it. Everything that is not I/O lives here, once.
//
// One loop, run on the thread that serves, also carries out the accept loop: when the listening
// socket reports connections it accepts them one after another, calls the per-connection hook
// for each and hands each to a loop in turn, itself included; its own it adopts at once. The
// others get theirs with handOff(), which wakes a loop only when its queue was empty, so a
// batch of connections costs one wake-up. A connection then lives on its loop until it is
// closed; nothing on the per-request path is shared between threads. A daemon with one core
// runs one loop, and a new connection crosses no thread at all.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "server/error.hpp"
#include "server/io/accept_loop.hpp"
#include "server/io/loop_settings.hpp"
#include "server/protocol/connection.hpp"
#include "server/protocol/framing.hpp"
#include "server/protocol/handler_contract.hpp"

namespace server::io {

using protocol::ConnectionContext;
using protocol::ConnectionScratch;
using protocol::ConnectionSettings;
using protocol::Deadline;
using protocol::kDateLength;

using Clock = std::chrono::steady_clock;

// Serving that ended without a failure; the daemon then exits with status 0.
struct ServerClosed {};
// How serving ended: closed, or with the failure that ended it.
using ServeOutcome = std::variant<ServerClosed, Error>;

// A connection's place in one of its loop's deadline lists. A backend's per-connection record
// derives from it, so that the lists need no pointer back to the record.
struct DeadlineLink {
  DeadlineLink* prev = nullptr;
  DeadlineLink* next = nullptr;
  Clock::time_point at{};
  Deadline kind = Deadline::none;  // the list the link is in; none for no list
};

// One list per kind of deadline. All deadlines of a list have the same duration and are armed
// at a "now" that never goes back, so appending keeps each list sorted, arming and disarming
// are O(1) without a system call, and the earliest deadline is at the front of one of three
// lists.
class DeadlineLists {
 public:
  explicit DeadlineLists(const LoopSettings& settings);

  // Carries out a step's deadline: `none` disarms; a kind other than the armed one, or
  // `restart`, arms that kind to pass one duration after `now`; the armed kind without
  // `restart` stays as it is.
  void apply(DeadlineLink& link, Deadline kind, bool restart, Clock::time_point now);
  void disarm(DeadlineLink& link);

  // Milliseconds from `now` until the earliest armed deadline, rounded up to whole 10 ms, so
  // that the wait ends after it rather than just before, and deadlines close together pass in
  // one wake-up; -1 when none is armed.
  int timeout(Clock::time_point now) const;

  // One deadline that has passed by `now`, disarmed; nullptr when none has.
  DeadlineLink* takeExpired(Clock::time_point now);

 private:
  struct List {
    DeadlineLink* front = nullptr;
    DeadlineLink* back = nullptr;
    Clock::duration duration{};
  };
  List& listOf(Deadline kind) { return lists_[static_cast<int>(kind) - 1]; }
  List lists_[3];
};

// An accepted connection on its way to a loop: its socket and the context the per-connection
// hook made for it.
struct HandOff {
  int fd = -1;
  ConnectionContext context;
};

class EventLoop {
 public:
  virtual ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread; "pthread_create: ..." when the system refuses one.
  MaybeError start();
  // Ends the loop's rounds and joins its thread; nothing when it was never started. A backend's
  // destructor calls it first, so that its thread has stopped before its state goes.
  void stop();

  // Runs this loop on the calling thread, with the accept loop among its rounds, until accepting
  // fails in a way that is not retried, and returns that failure; also when the listening socket
  // cannot be watched. A loop that ends without a failure (nothing stops the accepting loop
  // today) returns ServerClosed. Its connections are closed when the loop is destroyed.
  ServeOutcome runAccepting(Acceptor& acceptor);

  // On the accepting thread: passes a connection to this loop, which owns the descriptor from
  // then on. The accepting loop adopts it at once; another loop finds it in its queue. Throws
  // std::bad_alloc, and the descriptor is still the caller's then.
  void handOff(int fd, const ConnectionContext& context);

 protected:
  EventLoop(const ConnectionSettings& connection, const LoopSettings& settings);

  virtual void run() noexcept = 0;
  virtual void wake() noexcept = 0;
  virtual void adopt(int fd, const ConnectionContext& context) noexcept = 0;
  virtual MaybeError watchListener(int fd) = 0;

  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }

  // Once per round, after the wait: reads the clock for now() and, when the second has changed,
  // formats the Date text for the replies of the round.
  void beginRound();
  Clock::time_point now() const { return now_; }

  // The wait's time-out in milliseconds, -1 for none: the earliest deadline, or sooner when the
  // acceptor has connections to take or a retry delay ends.
  int waitTimeout() const;

  // Whether this loop accepts; the listening socket's readiness, on that loop.
  bool accepting() const { return acceptor_ != nullptr; }
  void listenerReadable() { acceptor_->readable(); }
  // On the accepting loop, in each round after the I/O: takes the connections waiting, as the
  // backend reports the listening socket. False when accepting has failed for good, and run()
  // returns then.
  bool acceptWaiting(Acceptor::Readiness readiness);
  // Whether the acceptor means to accept again without a new report (see Acceptor::pending).
  bool acceptPending() const { return acceptor_->pending(); }
  // On the accepting loop, before run() returns for a reason of the backend's own: the failure
  // that serving ends with.
  void servingFailed(Error error) { acceptFailure_ = std::move(error); }

  // The connections handed over since the last call. The backend takes each descriptor out
  // (leaving -1); the vector is its own until the next call.
  std::vector<HandOff>& takeHandOffs();

  const ConnectionSettings& connectionSettings() const { return connection_; }
  ConnectionScratch& scratch() { return *scratch_; }
  // After a core call that threw, the scratch may hold what that connection left in it: a fresh
  // one makes sure that none of it reaches another connection.
  void resetScratch();
  DeadlineLists& deadlines() { return deadlines_; }

 private:
  static void* threadMain(void* self);

  const ConnectionSettings& connection_;
  std::optional<ConnectionScratch> scratch_;
  DeadlineLists deadlines_;
  Clock::time_point now_{};
  std::time_t dateSecond_ = -1;
  char date_[kDateLength + 1] = {};

  std::mutex queueMutex_;
  std::vector<HandOff> queue_;  // under queueMutex_
  std::vector<HandOff> taken_;  // the loop thread's

  Acceptor* acceptor_ = nullptr;
  MaybeError acceptFailure_;

  std::atomic<bool> stop_{false};
  pthread_t thread_{};
  bool started_ = false;
};

// Makes one loop of a backend: "epoll_create1: too many open files", "eventfd: ..." when the
// system refuses what the loop needs. `connection` and `settings` outlive the loop.
using MakeLoop = std::variant<std::unique_ptr<EventLoop>, Error> (*)(
    const ConnectionSettings& connection, const LoopSettings& settings);

}  // namespace server::io
