// The event loop, written once, over a backend that does only I/O.
//
// A loop serves the connections of one thread. Each round, in this order:
//   1. the backend waits, at most until the earliest deadline (or not at all while it has work
//      left over from the last round, or the acceptor has connections to take);
//   2. the round begins: the clock is read once for the round's deadlines, and the Date text is
//      formatted when the second has changed;
//   3. connections handed over by the accepting loop are adopted;
//   4. the backend reports what happened on the sockets (input, the end of it, a failure, a
//      send's completion, room for output, the listening socket), and the loop feeds each report
//      to that connection's core and carries out the step the core returns;
//   5. on the accepting loop, the acceptor takes the connections waiting;
//   6. passed deadlines are fed to their cores;
//   7. records of connections closed in the round, or earlier, are released once the backend
//      has nothing of theirs in flight.
// carry() carries out a core's step, in the order the step documents: close; shut down the
// sending side; the deadline; input wanted or not; send.
//
// The seam. A Backend supplies primitives: wait; report; start a send, which the socket takes
// now (a count) or which completes later (reported); stop or resume input; shut down; close;
// wake. It keeps per-connection state in the one Record type, which the loop's pool owns.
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
#include <cstdint>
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

using protocol::Connection;
using protocol::ConnectionContext;
using protocol::ConnectionScratch;
using protocol::ConnectionSettings;
using protocol::ConnectionStep;
using protocol::Deadline;
using protocol::kDateLength;

using Clock = std::chrono::steady_clock;

// Serving that ended without a failure; the daemon then exits with status 0.
struct ServerClosed {};
// How serving ended: closed, or with the failure that ended it.
using ServeOutcome = std::variant<ServerClosed, Error>;

// A connection's place in one of its loop's deadline lists. The record derives from it, so that
// the lists need no pointer back to the record.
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

// One connection: its deadline link, its socket, what the backend knows of it, and its core. The
// flags of both backends share one word, so that a record costs the link, the core and 8 bytes.
struct Record : DeadlineLink {
  // Both backends.
  bool receiving : 1 = false;  // the core takes input (its last step's `receive`)
  bool sending : 1 = false;    // bytes of the core's are with the socket: a send is in flight,
                               // or waits for room; the core offers nothing new meanwhile
  bool heldBack : 1 = false;   // the last send held its bytes back for the FIN (MSG_MORE)
  bool ended : 1 = false;      // the peer's end, a hang-up or an error has been seen
  bool closed : 1 = false;     // the core asked for the close; the record waits for release
  // epoll: what the loop knows of the socket until a call proves otherwise.
  bool maybeReadable : 1 = false;
  bool maybeWritable : 1 = false;
  bool watchingOutput : 1 = false;  // EPOLLOUT is among the events the instance reports
  bool queued : 1 = false;          // in the list of connections with input left over
  // io_uring: what is in flight.
  bool receiveArmed : 1 = false;
  bool cancelling : 1 = false;
  bool rearm : 1 = false;         // in the list of receives to arm at the end of the round
  bool moreWaiting : 1 = false;   // the last receive left bytes in the socket
  bool shuttingDown : 1 = false;  // a shutdown is in flight
  std::uint8_t inFlight = 0;      // operations submitted and not yet completed
  int fd = -1;                    // -1 once the socket is closed (or its close submitted)
  // From the adoption to the release: a send in flight may read bytes the core keeps.
  std::optional<Connection> core;
};

// The records of one loop, taken from chunks that are never given back, so a record costs no
// allocator overhead and a loop that has served many connections reuses their records. A
// chunk's pages are touched only as its records are first used.
class RecordPool {
 public:
  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  ~RecordPool();

  // A fresh record; throws std::bad_alloc.
  Record& take();
  // A record whose core has ended, back for reuse.
  void give(Record& record);

  // Every record whose socket is still open.
  template <typename Visit>
  void forEachOpen(Visit visit) {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      std::size_t used = c + 1 == chunks_.size() ? usedInLast_ : kChunk;
      for (std::size_t i = 0; i < used; ++i) {
        if (chunks_[c][i].fd >= 0) visit(chunks_[c][i]);
      }
    }
  }

 private:
  static constexpr std::size_t kChunk = 256;
  std::vector<Record*> chunks_;
  std::size_t usedInLast_ = kChunk;
  Record* free_ = nullptr;  // chained through the deadline link's `next`
};

class EventLoop;

// What a backend reports to its loop while it reports a round's I/O.
class Reports {
 public:
  virtual void input(Record& record, std::string_view bytes) = 0;
  virtual void endOfInput(Record& record) = 0;
  virtual void failed(Record& record) = 0;
  // A send that completes later took `count` bytes.
  virtual void sendCompleted(Record& record, std::size_t count) = 0;
  // The socket has room again for the bytes a send could not hand over.
  virtual void writable(Record& record) = 0;
  virtual void listenerReadable() = 0;
  // The loop was woken: hand-offs may be waiting.
  virtual void woken() = 0;

 protected:
  ~Reports() = default;
};

// The I/O of one loop.
class Backend {
 public:
  virtual ~Backend() = default;

  // On the loop's thread, before its first round; an error ends the loop.
  virtual MaybeError begin() = 0;
  // Waits for I/O at most `timeoutMs` (-1: no limit).
  virtual void wait(int timeoutMs) = 0;
  // Reports what the wait brought, and what is left over from earlier rounds.
  virtual void report(Reports& reports) = 0;
  // Whether the backend has work of its own left for the next round: it must not wait then.
  virtual bool busy() const = 0;

  // Takes a new connection's socket on; false when it cannot be watched.
  virtual bool adopt(Record& record) = 0;
  // Whether sends complete later: the bytes of one must then stay put until its completion, so
  // the core is asked to keep them before the send starts.
  virtual bool sendsLater() const = 0;
  // The result of startSend: how many bytes the socket took now, or that the send completes
  // later (sendCompleted), or that it failed.
  struct Sent {
    enum class Kind : std::uint8_t { taken, later, failed } kind;
    std::size_t count = 0;
  };
  // `last`: the connection's last bytes before its close (MSG_MORE, then the close's
  // shutdown). `bytes` stay put until the send is reported complete, when it completes later.
  virtual Sent startSend(Record& record, std::string_view bytes, bool last) = 0;
  // The socket took only part, or nothing: report writable() once it has room.
  virtual bool waitForRoom(Record& record) = 0;
  // record.receiving changed, or the core wants input again.
  virtual void inputWanted(Record& record) = 0;
  virtual void shutdownSending(Record& record) = 0;
  virtual void close(Record& record) = 0;
  // Whether nothing of a closed record's is in flight any more.
  virtual bool releasable(const Record& record) const = 0;
  // From any thread: makes the wait return soon.
  virtual void wake() = 0;

  // On the accepting loop, before the first round: the wait reports the listening socket.
  virtual MaybeError watchListener(int fd) = 0;
  // After the acceptor's turn: whether it still means to accept without a new report.
  virtual void listenerServed(bool acceptorPending) = 0;
};

// An accepted connection on its way to a loop: its socket and the context the per-connection
// hook made for it.
struct HandOff {
  int fd = -1;
  ConnectionContext context;
};

class EventLoop final : private Reports {
 public:
  // `connection` and `settings` outlive the loop.
  EventLoop(const ConnectionSettings& connection, const LoopSettings& settings,
            std::unique_ptr<Backend> backend);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread; "pthread_create: ..." when the system refuses one.
  MaybeError start();
  // Ends the loop's rounds and joins its thread; nothing when it was never started.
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

  // The connections handed over since the last call; the loop takes each descriptor out
  // (leaving -1). The vector is the loop's until the next call.
  std::vector<HandOff>& takeHandOffs();

 private:
  static void* threadMain(void* self);
  // The rounds, until a stop is asked for or accepting fails for good.
  void run() noexcept;
  void beginRound();
  int waitTimeout() const;
  void adoptHandOffs();
  void adopt(int fd, const ConnectionContext& context) noexcept;
  void carry(Record& record, ConnectionStep step);
  void close(Record& record);
  void expire();
  void release();
  // Runs `call` on one connection; when it throws, that connection alone ends.
  template <typename Call>
  void guarded(Record& record, Call call) noexcept;

  // Reports.
  void input(Record& record, std::string_view bytes) override;
  void endOfInput(Record& record) override;
  void failed(Record& record) override;
  void sendCompleted(Record& record, std::size_t count) override;
  void writable(Record& record) override;
  void listenerReadable() override;
  void woken() override;

  ConnectionScratch& scratch() { return *scratch_; }
  // After a core call that threw, the scratch may hold what that connection left in it: a fresh
  // one makes sure that none of it reaches another connection.
  void resetScratch();

  const ConnectionSettings& connection_;
  std::unique_ptr<Backend> backend_;
  RecordPool records_;
  // Closed, released once the backend is done with them; chained through the deadline link's
  // `next`, which a closed record no longer needs, so that a close never allocates.
  Record* closed_ = nullptr;
  std::optional<ConnectionScratch> scratch_;
  DeadlineLists deadlines_;
  Clock::time_point now_{};
  std::time_t dateSecond_ = -1;
  char date_[kDateLength + 1] = {};

  std::mutex queueMutex_;
  std::vector<HandOff> queue_;  // under queueMutex_
  std::vector<HandOff> taken_;  // the loop thread's
  // Set with the queue under its lock, so that a round can tell without the lock whether there
  // is anything to take. The wake-up that follows every first hand-off of a batch is the loop's
  // second chance, should the round read the flag just before it was set.
  std::atomic<bool> handOffsWaiting_{false};
  bool wokenInRound_ = false;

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
