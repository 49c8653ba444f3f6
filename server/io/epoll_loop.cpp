// The epoll backend.
//
// Each connection is added to its loop's epoll instance once, with EPOLLIN | EPOLLRDHUP |
// EPOLLET: edge-triggered, the instance reports each change of readiness once, and the loop
// remembers per connection whether the socket may be readable and whether it may be writable
// until a call proves otherwise. A new socket is writable, and watching for that from the start
// would report it at once, a wait of its own per connection for nothing to do; EPOLLOUT is added
// (the one modification) when a send first finds the socket's buffer full, which only a client
// that reads more slowly than the daemon answers ever makes happen. Because the peer's end of the
// stream (EPOLLRDHUP), a hang-up and an error are reported along with the data, a receive that
// returns less than it asked for, while none of them has been reported, proves the socket drained:
// the EAGAIN read after it is saved. A send that takes less than it was given proves the socket's
// buffer full: the kernel reports EPOLLOUT once room is made.
//
// Per round: epoll_wait; the clock; the hand-offs, when the eventfd fired; the connections that
// had more input than one turn takes, a batch of them; the events; on the accepting loop, the
// connections waiting on the listening socket; the deadlines; then the records of the
// connections closed in the round go back to the free list.
#include "server/io/epoll_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace server::io {

using protocol::Connection;
using protocol::ConnectionContext;
using protocol::ConnectionSettings;
using protocol::ConnectionStep;
namespace {

// Events taken from the instance per epoll_wait.
constexpr int kEventBatch = 128;
// Receives for one connection before the loop turns to the others: a client that sends as fast
// as it reads cannot keep a loop to itself. What is left waits for the next round. One, as on
// the io_uring backend: a new client waits for a round, and with a thousand clients that pipeline
// as fast as the daemon answers, a round of 16 receives each kept it waiting about twice as long
// here; one more round costs a client that pipelines only an epoll_wait per 4 KiB.
constexpr int kReceiveTurn = 1;

// The data pointer of the listening socket in the accepting loop's instance; the eventfd has a
// null one, a connection its record.
char listenerMark;

// One connection: its core, its socket and what the loop knows of the socket. Its deadline link
// comes first; while the record is free or closed, the link's `next` chains it into the free
// list or the list of records to free.
//
// The flags and the descriptor come first, so that they fill the room the link leaves at its
// end: a record costs the link and the core and nothing more.
struct Record : DeadlineLink {
  // Input may be waiting in the socket: set by a readiness event, cleared by proof.
  bool maybeReadable : 1 = false;
  // The socket may take more output: set by a readiness event, cleared by proof.
  bool maybeWritable : 1 = false;
  // The peer's end, a hang-up or an error has been reported: from now on only EAGAIN or the end
  // of the stream proves the socket drained.
  bool ended : 1 = false;
  // The core takes input (its last step's `receive`).
  bool receiving : 1 = false;
  // The core offers bytes that the socket would not take; they wait for EPOLLOUT, and input
  // waits for them.
  bool offering : 1 = false;
  // EPOLLOUT is among the events the instance reports for the socket.
  bool watchingOutput : 1 = false;
  // The last send held its bytes back for the FIN (MSG_MORE): the close shuts down first.
  bool heldBack : 1 = false;
  // In the loop's list of connections with input left over for the next round.
  bool queued : 1 = false;
  bool closed : 1 = false;
  int fd = -1;  // -1 once closed, and in a free record
  // The core, alive from the adoption to the close.
  alignas(Connection) unsigned char core[sizeof(Connection)];

  Connection& connection() { return *std::launder(reinterpret_cast<Connection*>(core)); }
};

// Records for the connections of one loop, taken from chunks that are never given back, so a
// record costs no allocator overhead and a loop that has served many connections reuses their
// records. A chunk's pages are touched only as its records are first used.
class RecordSlab {
 public:
  RecordSlab() = default;
  RecordSlab(const RecordSlab&) = delete;
  RecordSlab& operator=(const RecordSlab&) = delete;
  ~RecordSlab() {
    for (Record* chunk : chunks_) std::allocator<Record>().deallocate(chunk, kChunk);
  }

  // A fresh record; throws std::bad_alloc.
  Record& take() {
    Record* record = free_;
    if (record != nullptr) {
      free_ = static_cast<Record*>(record->next);
    } else {
      if (usedInLast_ == kChunk) {
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back(std::allocator<Record>().allocate(kChunk));
        usedInLast_ = 0;
      }
      record = chunks_.back() + usedInLast_++;
    }
    return *new (record) Record;
  }

  void give(Record& record) {
    record.next = free_;
    free_ = &record;
  }

  // Every record with an open connection.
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
  Record* free_ = nullptr;
};

class EpollLoop final : public EventLoop {
 public:
  EpollLoop(const ConnectionSettings& connection, const LoopSettings& settings, int epoll,
            int wakeFd)
      : EventLoop(connection, settings), epoll_(epoll), wake_(wakeFd) {}

  ~EpollLoop() override {
    stop();
    records_.forEachOpen([](Record& record) {
      ::close(record.fd);
      record.connection().~Connection();
    });
    ::close(wake_);
    ::close(epoll_);
  }

 private:
  void run() noexcept override;
  void wake() noexcept override;
  void adopt(int fd, const ConnectionContext& context) noexcept override;
  MaybeError watchListener(int fd) override;

  void handle(Record& record, std::uint32_t events);
  void service(Record& record);
  void drive(Record& record, ConnectionStep step, bool offeredAgain);
  bool watchOutput(Record& record);
  void close(Record& record);
  void turnAgain();
  void expire();
  void releaseClosed();
  // Runs `call` on one connection; when it throws, that connection alone ends.
  template <typename Call>
  void guarded(Record& record, Call call);

  int epoll_;
  int wake_;  // the eventfd, in the instance with a null data pointer
  RecordSlab records_;
  // Connections with input left over, served in the order they asked, a batch per round.
  std::vector<Record*> again_;    // asked since the list being served was made
  std::vector<Record*> turning_;  // the list being served, from turningAt_ on
  std::size_t turningAt_ = 0;
  Record* closed_ = nullptr;  // closed in this round, freed at its end
  char input_[Connection::kReceiveSize];
};

void EpollLoop::wake() noexcept {
  // The eventfd is in the instance edge-triggered and never read: every write raises a new edge,
  // so it costs one write per batch of hand-offs and no read (the counter would take centuries
  // to overflow).
  std::uint64_t one = 1;
  ssize_t written = ::write(wake_, &one, sizeof one);
  (void)written;
}

void EpollLoop::run() noexcept {
  epoll_event events[kEventBatch];
  beginRound();
  for (;;) {
    bool turnsWaiting = !again_.empty() || turningAt_ < turning_.size();
    int timeout = turnsWaiting ? 0 : waitTimeout();
    int count = ::epoll_wait(epoll_, events, kEventBatch, timeout);
    // Only EINTR can end the wait of a valid instance early; the round goes on as after a
    // time-out.
    if (count < 0) count = 0;
    beginRound();

    bool woken = false;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.ptr == nullptr) woken = true;
      if (events[i].data.ptr == &listenerMark) listenerReadable();
    }
    if (woken) {
      if (stopRequested()) return;
      for (HandOff& handOff : takeHandOffs()) adopt(std::exchange(handOff.fd, -1), handOff.context);
    }
    turnAgain();
    // A record appears at most once in a batch, and serving one connection never closes
    // another. Even so, a record closed in this round stays a record until the round's end, so
    // an entry never names freed memory.
    for (int i = 0; i < count; ++i) {
      if (events[i].data.ptr == nullptr || events[i].data.ptr == &listenerMark) continue;
      Record& record = *static_cast<Record*>(events[i].data.ptr);
      if (record.closed) continue;
      guarded(record, [&] { handle(record, events[i].events); });
    }
    if (accepting() && !acceptWaiting(Acceptor::Readiness::edge)) return;
    expire();
    releaseClosed();
  }
}

template <typename Call>
void EpollLoop::guarded(Record& record, Call call) {
  try {
    call();
  } catch (...) {
    // Memory that ran out, a handler that threw: the connection ends without a reply, and what
    // it left in the scratch is dropped with it.
    resetScratch();
    if (!record.closed) close(record);
  }
}

// Edge-triggered like the connections: the acceptor takes connections until accept4 says there
// are none, and the next one to arrive is reported again. An instance holds no reference to the
// socket: the process's end closes it, and frees the port, at once.
MaybeError EpollLoop::watchListener(int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = &listenerMark;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    return Error{"epoll_ctl: " + errnoText(errno)};
  }
  return std::nullopt;
}

void EpollLoop::adopt(int fd, const ConnectionContext& context) noexcept {
  Record* record = nullptr;
  try {
    record = &records_.take();
    new (record->core) Connection(connectionSettings(), context);
  } catch (...) {
    // No memory for this connection: it ends alone.
    if (record != nullptr) records_.give(*record);
    ::close(fd);
    return;
  }
  record->fd = fd;
  record->maybeWritable = true;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = record;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(*record);
    return;
  }
  // Nothing is read yet: on loopback the request almost never comes with the connection, so a
  // read now would be an EAGAIN. Adding the socket reports the readiness it has already, so the
  // first event comes as soon as there is something to read.
  guarded(*record, [&] { drive(*record, record->connection().start(), false); });
}

void EpollLoop::handle(Record& record, std::uint32_t events) {
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) record.ended = true;
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) record.maybeReadable = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) record.maybeWritable = true;
  service(record);
}

// Sends what the core offers once the socket takes it, then receives while the core takes
// input and the socket may have some, for one turn.
void EpollLoop::service(Record& record) {
  Connection& connection = record.connection();
  if (record.offering) {
    if (!record.maybeWritable) return;
    // The core offers the bytes it keeps once more, unchanged.
    drive(record, connection.sent(0, scratch()), true);
  }
  for (int turn = 0; !record.closed && record.receiving && !record.offering && record.maybeReadable;
       ++turn) {
    if (turn == kReceiveTurn) {
      if (!record.queued) {
        again_.push_back(&record);
        record.queued = true;
      }
      return;
    }
    ssize_t n = ::recv(record.fd, input_, sizeof input_, 0);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < sizeof input_ && !record.ended) {
        record.maybeReadable = false;
      }
      drive(record, connection.received({input_, static_cast<std::size_t>(n)}, scratch()), false);
    } else if (n == 0) {
      record.maybeReadable = false;
      drive(record, connection.endOfInput(scratch()), false);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      record.maybeReadable = false;
    } else if (errno != EINTR) {
      drive(record, connection.failed(), false);
    }
  }
}

// Carries out steps until the connection waits: for input, for the socket, or for nothing
// because it is closed. `offeredAgain`: the step's bytes are the core's own, offered again by a
// sent() for what the socket did not take, so they may wait in the core for the socket.
void EpollLoop::drive(Record& record, ConnectionStep step, bool offeredAgain) {
  Connection& connection = record.connection();
  for (;;) {
    if (step.close) {
      close(record);
      return;
    }
    if (step.shutdownSending) ::shutdown(record.fd, SHUT_WR);
    deadlines().apply(record, step.deadline, step.restartDeadline, now());
    record.receiving = step.receive;
    record.offering = false;
    if (step.send.empty()) return;
    if (!record.maybeWritable) {
      if (offeredAgain) {
        record.offering = true;
        return;
      }
      // Bytes framed in the scratch must be taken over before any other connection runs.
      step = connection.sent(0, scratch());
      offeredAgain = true;
      continue;
    }
    // MSG_NOSIGNAL: a peer that has gone fails this connection, never the process. The last
    // bytes before a close wait in the socket (MSG_MORE) for the shutdown in close(), which
    // sends them in one segment with the FIN: a packet less for both ends.
    record.heldBack = step.closeAfterSend;
    ssize_t n = ::send(record.fd, step.send.data(), step.send.size(),
                       MSG_NOSIGNAL | (record.heldBack ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The core is told what happened to its bytes first, so that nothing of them stays in
      // the scratch; then the connection ends.
      connection.sent(0, scratch());
      step = connection.failed();
      continue;
    }
    std::size_t took = n > 0 ? static_cast<std::size_t>(n) : 0;
    // What the socket did not take, the core keeps and offers again: those bytes may wait.
    offeredAgain = took < step.send.size();
    step = connection.sent(took, scratch());
    if (offeredAgain) {
      record.maybeWritable = false;
      if (!record.watchingOutput && !watchOutput(record)) step = connection.failed();
    }
  }
}

// From now on the instance reports the socket's room for output too. Modifying re-arms the
// edge: room made since the send is reported all the same.
bool EpollLoop::watchOutput(Record& record) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &record;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, record.fd, &event) != 0) return false;
  record.watchingOutput = true;
  return true;
}

void EpollLoop::close(Record& record) {
  deadlines().disarm(record);
  // Sends what the last send held back, with the FIN. A close alone would do the same, except
  // when input has come meanwhile: then the close resets the connection and drops what is held
  // back, where after the shutdown the bytes have left.
  if (record.heldBack) ::shutdown(record.fd, SHUT_WR);
  // Closing the socket takes it out of the epoll instance: no epoll_ctl.
  ::close(record.fd);
  record.fd = -1;
  record.connection().~Connection();
  record.closed = true;
  // A record in the list for the next round is freed when that list reaches it.
  if (!record.queued) {
    record.next = closed_;
    closed_ = &record;
  }
}

// At most a batch of turns per round, as many as the events a round takes: with a thousand
// connections that pipeline, a round stays short, and a connection that has just become readable
// (a new client's request) waits for a batch, not for all of them.
void EpollLoop::turnAgain() {
  if (turningAt_ == turning_.size()) {
    turning_.clear();
    turningAt_ = 0;
    turning_.swap(again_);
  }
  std::size_t end = std::min(turning_.size(), turningAt_ + std::size_t{kEventBatch});
  while (turningAt_ < end) {
    Record* record = turning_[turningAt_++];
    record->queued = false;
    if (record->closed) {
      records_.give(*record);
      continue;
    }
    guarded(*record, [&] { service(*record); });
  }
}

void EpollLoop::expire() {
  while (DeadlineLink* link = deadlines().takeExpired(now())) {
    Record& record = static_cast<Record&>(*link);
    guarded(record, [&] {
      drive(record, record.connection().deadlinePassed(scratch()), false);
      if (!record.closed) service(record);
    });
  }
}

void EpollLoop::releaseClosed() {
  while (closed_ != nullptr) {
    Record* record = closed_;
    closed_ = static_cast<Record*>(record->next);
    records_.give(*record);
  }
}

}  // namespace

std::variant<std::unique_ptr<EventLoop>, Error> makeEpollLoop(const ConnectionSettings& connection,
                                                              const LoopSettings& settings) {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return Error{"epoll_create1: " + errnoText(errno)};
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    int error = errno;
    ::close(epoll);
    return Error{"eventfd: " + errnoText(error)};
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
    int error = errno;
    ::close(wakeFd);
    ::close(epoll);
    return Error{"epoll_ctl: " + errnoText(error)};
  }
  try {
    return std::make_unique<EpollLoop>(connection, settings, epoll, wakeFd);
  } catch (...) {
    ::close(wakeFd);
    ::close(epoll);
    throw;
  }
}

}  // namespace server::io
