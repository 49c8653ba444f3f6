// The epoll backend.
//
// Each connection is added to its loop's epoll instance once, with EPOLLIN | EPOLLRDHUP |
// EPOLLET: edge-triggered, the instance reports each change of readiness once, and the backend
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
// What a round reports, in order: the connections that had more input than one turn takes, a
// batch of them; then the events of the wait. Sends are taken by the socket at once.
#include "server/io/epoll_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace server::io {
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

class EpollBackend final : public Backend {
 public:
  EpollBackend(int epoll, int wakeFd) : epoll_(epoll), wake_(wakeFd) {}
  ~EpollBackend() override {
    ::close(wake_);
    ::close(epoll_);
  }

  MaybeError begin() override { return std::nullopt; }
  void wait(int timeoutMs) override;
  void report(Reports& reports) override;
  bool busy() const override { return !again_.empty() || turningAt_ < turning_.size(); }
  bool adopt(Record& record) override;
  bool sendsLater() const override { return false; }
  Sent startSend(Record& record, std::string_view bytes, bool last) override;
  bool waitForRoom(Record& record) override;
  void inputWanted(Record& record) override;
  void shutdownSending(Record& record) override { ::shutdown(record.fd, SHUT_WR); }
  void close(Record& record) override;
  bool releasable(const Record& record) const override { return !record.queued; }
  void wake() override;
  MaybeError watchListener(int fd) override;
  void listenerServed(bool) override {}

 private:
  void handle(Record& record, std::uint32_t events, Reports& reports);
  void service(Record& record, Reports& reports);
  void queue(Record& record);
  void turnAgain(Reports& reports);

  int epoll_;
  int wake_;  // the eventfd, in the instance with a null data pointer
  epoll_event events_[kEventBatch];
  int count_ = 0;
  // Connections with input left over, served in the order they asked, a batch per round.
  std::vector<Record*> again_;    // asked since the list being served was made
  std::vector<Record*> turning_;  // the list being served, from turningAt_ on
  std::size_t turningAt_ = 0;
  char input_[Connection::kReceiveSize];
};

void EpollBackend::wake() {
  // The eventfd is in the instance edge-triggered and never read: every write raises a new edge,
  // so it costs one write per batch of hand-offs and no read (the counter would take centuries
  // to overflow).
  std::uint64_t one = 1;
  ssize_t written = ::write(wake_, &one, sizeof one);
  (void)written;
}

void EpollBackend::wait(int timeoutMs) {
  count_ = ::epoll_wait(epoll_, events_, kEventBatch, timeoutMs);
  // Only EINTR can end the wait of a valid instance early; the round goes on as after a
  // time-out.
  if (count_ < 0) count_ = 0;
}

void EpollBackend::report(Reports& reports) {
  for (int i = 0; i < count_; ++i) {
    if (events_[i].data.ptr == nullptr) reports.woken();
    if (events_[i].data.ptr == &listenerMark) reports.listenerReadable();
  }
  turnAgain(reports);
  // A record appears at most once in a batch, and serving one connection never closes
  // another. Even so, a record closed in this round stays a record until the round's end, so
  // an entry never names freed memory.
  for (int i = 0; i < count_; ++i) {
    if (events_[i].data.ptr == nullptr || events_[i].data.ptr == &listenerMark) continue;
    Record& record = *static_cast<Record*>(events_[i].data.ptr);
    if (!record.closed) handle(record, events_[i].events, reports);
  }
  count_ = 0;
}

// Edge-triggered like the connections: the acceptor takes connections until accept4 says there
// are none, and the next one to arrive is reported again. An instance holds no reference to the
// socket: the process's end closes it, and frees the port, at once.
MaybeError EpollBackend::watchListener(int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = &listenerMark;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    return Error{"epoll_ctl: " + errnoText(errno)};
  }
  return std::nullopt;
}

// Nothing is read yet: on loopback the request almost never comes with the connection, so a
// read now would be an EAGAIN. Adding the socket reports the readiness it has already, so the
// first event comes as soon as there is something to read.
bool EpollBackend::adopt(Record& record) {
  record.maybeWritable = true;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &record;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, record.fd, &event) == 0;
}

void EpollBackend::handle(Record& record, std::uint32_t events, Reports& reports) {
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) record.ended = true;
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) record.maybeReadable = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) record.maybeWritable = true;
  service(record, reports);
}

// Hands the socket's room to the bytes that wait for it, then receives while the core takes
// input and the socket may have some, for one turn.
void EpollBackend::service(Record& record, Reports& reports) {
  if (record.sending) {
    if (!record.maybeWritable) return;
    reports.writable(record);
  }
  for (int turn = 0; !record.closed && record.receiving && !record.sending && record.maybeReadable;
       ++turn) {
    if (turn == kReceiveTurn) {
      try {
        queue(record);
      } catch (...) {
        // No memory to remember the input left over: the edge would not come again.
        reports.failed(record);
      }
      return;
    }
    ssize_t n = ::recv(record.fd, input_, sizeof input_, 0);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < sizeof input_ && !record.ended) {
        record.maybeReadable = false;
      }
      reports.input(record, {input_, static_cast<std::size_t>(n)});
    } else if (n == 0) {
      record.maybeReadable = false;
      reports.endOfInput(record);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      record.maybeReadable = false;
    } else if (errno != EINTR) {
      reports.failed(record);
    }
  }
}

// Input that the core wants again while the socket may still hold some (after a reply that
// waited for its body, say, or at the end of a linger) is read in the next round's turns.
void EpollBackend::inputWanted(Record& record) {
  if (record.receiving && record.maybeReadable && !record.sending) queue(record);
}

void EpollBackend::queue(Record& record) {
  if (record.queued) return;
  again_.push_back(&record);
  record.queued = true;
}

Backend::Sent EpollBackend::startSend(Record& record, std::string_view bytes, bool last) {
  if (!record.maybeWritable) return {Sent::Kind::taken, 0};
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone fails this connection, never the process.
    ssize_t n = ::send(record.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (last ? MSG_MORE : 0));
    if (n >= 0) return {Sent::Kind::taken, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Sent::Kind::taken, 0};
    return {Sent::Kind::failed, 0};
  }
}

// From now on the instance reports the socket's room for output too. Modifying re-arms the
// edge: room made since the send is reported all the same.
bool EpollBackend::waitForRoom(Record& record) {
  record.maybeWritable = false;
  if (record.watchingOutput) return true;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &record;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, record.fd, &event) != 0) return false;
  record.watchingOutput = true;
  return true;
}

void EpollBackend::close(Record& record) {
  // Sends what the last send held back, with the FIN. A close alone would do the same, except
  // when input has come meanwhile: then the close resets the connection and drops what is held
  // back, where after the shutdown the bytes have left.
  if (record.heldBack) ::shutdown(record.fd, SHUT_WR);
  // Closing the socket takes it out of the epoll instance: no epoll_ctl.
  ::close(record.fd);
  record.fd = -1;
}

// At most a batch of turns per round, as many as the events a round takes: with a thousand
// connections that pipeline, a round stays short, and a connection that has just become readable
// (a new client's request) waits for a batch, not for all of them. A record closed meanwhile
// stays unreleased while it is in a list, and is skipped here.
void EpollBackend::turnAgain(Reports& reports) {
  if (turningAt_ == turning_.size()) {
    turning_.clear();
    turningAt_ = 0;
    turning_.swap(again_);
  }
  std::size_t end = std::min(turning_.size(), turningAt_ + std::size_t{kEventBatch});
  while (turningAt_ < end) {
    Record* record = turning_[turningAt_++];
    record->queued = false;
    if (!record->closed) service(*record, reports);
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
  std::unique_ptr<Backend> backend;
  try {
    backend = std::make_unique<EpollBackend>(epoll, wakeFd);
  } catch (...) {
    ::close(wakeFd);
    ::close(epoll);
    throw;
  }
  return std::make_unique<EventLoop>(connection, settings, std::move(backend));
}

}  // namespace server::io
