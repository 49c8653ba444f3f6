// The io_uring backend.
//
// A loop's ring is made on the serving thread, disabled, so that every failure is known before
// the first accept; the loop's thread enables it and is from then on its only submitter
// (IORING_SETUP_SINGLE_ISSUER, with DEFER_TASKRUN where the kernel has it: completions are
// worked off only when the loop enters the kernel, once per round).
//
// A connection has a receive in flight exactly while its core takes input, and the receive takes
// a buffer from the loop's buffer ring only when bytes arrive. The core is handed the bytes and
// copies what it keeps, so the buffer goes back to the ring at once: an idle connection holds no
// buffer, and neither does one whose client does not read. The receives are single-shot: a
// multishot receive cannot be capped in length on the kernels this runs on, and one that meets
// a client that pipelines fills buffer after buffer (measured: about 100 KiB per connection)
// before a cancel can stop it, all of which the connection would then have to keep while its
// replies wait. One buffer per receive bounds that to a buffer; the receive is submitted with
// the round's other submissions, in the same io_uring_enter. When the buffer ring runs dry the
// kernel ends a receive with ENOBUFS; it is armed again at the end of the round, once the
// round's buffers are back, and the bytes wait in the socket meanwhile.
//
// Sends take the bytes the core keeps for them (sent(0) first), which stay unchanged until the
// send completes. A record is freed only once none of its operations is in flight: a completion
// never names freed memory, and a descriptor number that the kernel hands out again never
// reaches the old connection.
#include "server/io/uring_loop.hpp"

#include <liburing.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace server::io {

using protocol::Connection;
using protocol::ConnectionContext;
using protocol::ConnectionSettings;
using protocol::ConnectionStep;
namespace {

// Submission queue entries per ring; a full queue is submitted early, never refused.
constexpr unsigned kRingEntries = 1024;
// The provided buffers of a loop, 2 MiB in all, a fixed cost. A connection has at most one
// receive in flight, so a round takes at most one buffer per connection that has input: 1,024
// cover the requests of as many connections arriving between two rounds. 2 KiB holds an
// ordinary request whole and half a batch of pipelined ones, while what a client that pipelines
// and never reads makes the core keep stays at a few KiB. Each is given back as soon as the core
// has seen its bytes.
constexpr unsigned kBufferCount = 1024;
constexpr unsigned kBufferSize = 2048;
static_assert(kBufferSize <= Connection::kReceiveSize);
constexpr std::uint16_t kBufferGroup = 0;
// Completions taken from the ring at a time.
constexpr unsigned kCompletionBatch = 128;

// What a completion is for, in the low bits of its user data; the rest is the record's address.
enum Tag : std::uint64_t {
  tagWake = 0,  // the eventfd's poll, with no record
  tagReceive = 1,
  tagSend = 2,
  tagShutdown = 3,
  tagClose = 4,
  tagCancel = 5,
  tagListener = 6,  // the listening socket's poll, through an epoll instance, with no record
};
constexpr std::uint64_t kTagMask = 7;

// The setup flags that this kernel takes, found once: a single issuer with deferred task work
// (6.1), else a single issuer with cooperative task work or alone (6.0). A single issuer is
// required: the kernels that have it also have buffer rings, which no probe reports.
struct Support {
  bool usable = false;
  unsigned flags = 0;
};

Support probe() {
  Support support;
  for (unsigned flags : {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                         IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
                         unsigned{IORING_SETUP_SINGLE_ISSUER}}) {
    io_uring ring;
    io_uring_params params{};
    params.flags = flags;
    if (io_uring_queue_init_params(8, &ring, &params) != 0) continue;
    io_uring_probe* ops = io_uring_get_probe_ring(&ring);
    bool all = ops != nullptr;
    for (int op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_SHUTDOWN, IORING_OP_CLOSE,
                   IORING_OP_ASYNC_CANCEL, IORING_OP_POLL_ADD}) {
      all = all && io_uring_opcode_supported(ops, op);
    }
    if (ops != nullptr) io_uring_free_probe(ops);
    // EXT_ARG: a wait with a time-out in the same io_uring_enter.
    all = all && (params.features & IORING_FEAT_EXT_ARG) != 0;
    io_uring_queue_exit(&ring);
    if (!all) return support;
    support.usable = true;
    support.flags = flags;
    return support;
  }
  return support;
}

const Support& support() {
  static const Support found = probe();
  return found;
}

// The next submission entry; a full queue is submitted first.
io_uring_sqe* nextEntry(io_uring& ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  while (sqe == nullptr) {
    io_uring_submit(&ring);
    sqe = io_uring_get_sqe(&ring);
  }
  return sqe;
}

__kernel_timespec timespecOf(int milliseconds) {
  __kernel_timespec ts{};
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long long>(milliseconds % 1000) * 1000000;
  return ts;
}

// One connection: its deadline link, what is in flight for it, its socket and its core.
struct Record : DeadlineLink {
  bool receiving : 1 = false;     // the core takes input
  bool receiveArmed : 1 = false;  // a receive is in flight
  bool cancelling : 1 = false;    // a cancel of it is in flight
  bool rearm : 1 = false;         // in the list of receives to arm at the end of the round
  bool sending : 1 = false;       // a send is in flight
  bool ended : 1 = false;         // the peer's end or a failure has been seen
  bool closed : 1 = false;        // the core asked for the close
  bool alive : 1 = false;         // the core exists: from the adoption to the record's release
  bool releasing : 1 = false;     // in the list of records to free at the end of the round
  bool moreWaiting : 1 = false;   // the last receive left bytes in the socket
  bool shuttingDown : 1 = false;  // a shutdown is in flight
  bool heldBack : 1 = false;      // the last send held its bytes back for the FIN (MSG_MORE)
  std::uint8_t inFlight = 0;      // operations submitted and not yet completed
  int fd = -1;
  alignas(Connection) unsigned char core[sizeof(Connection)];

  Connection& connection() { return *std::launder(reinterpret_cast<Connection*>(core)); }
};
static_assert(alignof(Record) > kTagMask, "a record's address leaves room for the tag");

std::uint64_t dataOf(Record* record, Tag tag) {
  return reinterpret_cast<std::uintptr_t>(record) | tag;
}

class UringLoop final : public EventLoop {
 public:
  UringLoop(const ConnectionSettings& connection, const LoopSettings& settings)
      : EventLoop(connection, settings) {}

  ~UringLoop() override {
    stop();
    if (ringMade_) io_uring_queue_exit(&ring_);
    for (Record* record : records_) {
      if (record->fd >= 0) ::close(record->fd);
      if (record->alive) record->connection().~Connection();
      delete record;
    }
    if (wake_ >= 0) ::close(wake_);
    if (listenerWatch_ >= 0) ::close(listenerWatch_);
    std::free(buffers_);
    std::free(bufferRing_);
  }

  // Everything that can fail, on the serving thread.
  MaybeError make();

 private:
  void run() noexcept override;
  void wake() noexcept override;
  void adopt(int fd, const ConnectionContext& context) noexcept override;
  MaybeError watchListener(int fd) override;

  void armWakePoll();
  void armListenerPoll();
  void armReceive(Record& record);
  void cancelReceive(Record& record);
  void completed(const io_uring_cqe& cqe);
  void received(Record& record, const io_uring_cqe& cqe);
  void drive(Record& record, ConnectionStep step);
  void close(Record& record);
  void submitClose(Record& record);
  void finished(Record& record);
  void giveBuffer(unsigned id);
  template <typename Call>
  void guarded(Record& record, Call call);

  io_uring ring_{};
  bool ringMade_ = false;
  int wake_ = -1;
  int listenerWatch_ = -1;  // on the accepting loop: an epoll instance with the listening socket
  bool listenerPolled_ = false;  // its poll is in flight
  io_uring_buf_ring* bufferRing_ = nullptr;
  char* buffers_ = nullptr;
  unsigned bufferMask_ = 0;
  std::vector<Record*> records_;  // every record, the free ones too: their owner
  std::vector<Record*> free_;
  std::vector<Record*> rearm_;
  std::vector<Record*> done_;  // closed, nothing in flight: freed at the end of the round
};

MaybeError UringLoop::make() {
  io_uring_params params{};
  // Disabled until the loop's thread enables it: that thread becomes the ring's one submitter.
  params.flags = support().flags | IORING_SETUP_R_DISABLED;
  if (int error = io_uring_queue_init_params(kRingEntries, &ring_, &params); error < 0) {
    return Error{"io_uring_setup: " + errnoText(-error)};
  }
  ringMade_ = true;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return Error{"eventfd: " + errnoText(errno)};

  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* ring = nullptr;
  void* buffers = nullptr;
  if (::posix_memalign(&ring, page, kBufferCount * sizeof(io_uring_buf)) != 0 ||
      ::posix_memalign(&buffers, page, std::size_t{kBufferCount} * kBufferSize) != 0) {
    std::free(ring);
    return Error{errnoText(ENOMEM)};
  }
  bufferRing_ = static_cast<io_uring_buf_ring*>(ring);
  buffers_ = static_cast<char*>(buffers);
  // Touched now, so that the memory the buffers cost is the loop's from the start and not
  // charged, page by page, to the connections that happen to use them first.
  std::memset(buffers_, 0, std::size_t{kBufferCount} * kBufferSize);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uintptr_t>(bufferRing_);
  reg.ring_entries = kBufferCount;
  reg.bgid = kBufferGroup;
  if (int error = io_uring_register_buf_ring(&ring_, &reg, 0); error < 0) {
    return Error{"io_uring_register: " + errnoText(-error)};
  }
  io_uring_buf_ring_init(bufferRing_);
  bufferMask_ = io_uring_buf_ring_mask(kBufferCount);
  for (unsigned id = 0; id < kBufferCount; ++id) {
    io_uring_buf_ring_add(bufferRing_, buffers_ + std::size_t{id} * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(id), bufferMask_, static_cast<int>(id));
  }
  io_uring_buf_ring_advance(bufferRing_, kBufferCount);
  return std::nullopt;
}

void UringLoop::wake() noexcept {
  std::uint64_t one = 1;
  ssize_t written = ::write(wake_, &one, sizeof one);
  (void)written;
}

// Every write to the eventfd wakes its waiters, so a multishot poll completes once for each
// wake-up (or once for several that come together) and stays armed: the counter is never read,
// and nothing is submitted again per wake-up. It would take 2^64 writes to fill the counter.
void UringLoop::armWakePoll() {
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_poll_multishot(sqe, wake_, POLLIN);
  io_uring_sqe_set_data64(sqe, tagWake);
}

// The ring watches the listening socket through an epoll instance, never the socket itself: an
// operation on the socket would hold a reference to it that the kernel drops only when it tears
// the ring down, some milliseconds after the process has gone (measured: up to 22 ms), and a
// daemon started again at once would find its port still in use. An epoll instance holds no
// reference to the sockets in it; the ring's poll holds one to the instance, which costs nothing.
// The poll is single-shot and armed again after each connection the acceptor takes: armed while
// connections wait, it completes in the io_uring_enter that submits it, so the socket is
// reported level-triggered and no accept4 is spent finding the queue empty. The instance itself
// is edge-triggered and never waited on: all it does is pass the socket's wake-ups on.
MaybeError UringLoop::watchListener(int fd) {
  listenerWatch_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (listenerWatch_ < 0) return Error{"epoll_create1: " + errnoText(errno)};
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  if (::epoll_ctl(listenerWatch_, EPOLL_CTL_ADD, fd, &event) != 0) {
    return Error{"epoll_ctl: " + errnoText(errno)};
  }
  return std::nullopt;
}

void UringLoop::armListenerPoll() {
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_poll_add(sqe, listenerWatch_, POLLIN);
  io_uring_sqe_set_data64(sqe, tagListener);
  listenerPolled_ = true;
}

void UringLoop::run() noexcept {
  // IORING_REGISTER_ENABLE_RINGS by its system call: liburing 2.3 declares a helper for it but
  // its shared library does not export one.
  if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) <
      0) {
    // Cannot happen for a ring this process made disabled; without it the loop can do nothing:
    // the accepting loop ends serving, another's connections wait in its queue until the
    // process ends.
    if (accepting()) servingFailed(Error{"io_uring_register: " + errnoText(errno)});
    return;
  }
  // Saves a descriptor lookup per io_uring_enter where the kernel offers it.
  io_uring_register_ring_fd(&ring_);
  armWakePoll();
  beginRound();
  io_uring_cqe* batch[kCompletionBatch];
  for (;;) {
    int timeout = waitTimeout();
    io_uring_cqe* first = nullptr;
    if (timeout < 0) {
      io_uring_submit_and_wait_timeout(&ring_, &first, 1, nullptr, nullptr);
    } else {
      __kernel_timespec ts = timespecOf(timeout);
      io_uring_submit_and_wait_timeout(&ring_, &first, 1, &ts, nullptr);
    }
    beginRound();
    bool woken = false;
    bool wakeEnded = false;
    for (;;) {
      unsigned count = io_uring_peek_batch_cqe(&ring_, batch, kCompletionBatch);
      if (count == 0) break;
      for (unsigned i = 0; i < count; ++i) {
        if ((batch[i]->user_data & kTagMask) == tagWake) {
          woken = true;
          // The kernel may end a multishot poll (an overflowing completion queue, say).
          if ((batch[i]->flags & IORING_CQE_F_MORE) == 0) wakeEnded = true;
          continue;
        }
        if ((batch[i]->user_data & kTagMask) == tagListener) {
          listenerPolled_ = false;
          listenerReadable();
          continue;
        }
        completed(*batch[i]);
      }
      io_uring_cq_advance(&ring_, count);
    }
    if (woken) {
      if (stopRequested()) return;
      if (wakeEnded) armWakePoll();
      for (HandOff& handOff : takeHandOffs()) adopt(std::exchange(handOff.fd, -1), handOff.context);
    }
    // Receives that ran out of buffers, now that the round's buffers are back.
    for (Record* record : rearm_) {
      record->rearm = false;
      if (!record->closed && record->receiving && !record->receiveArmed && !record->ended) {
        armReceive(*record);
      }
      finished(*record);
    }
    rearm_.clear();
    if (accepting()) {
      if (!acceptWaiting(Acceptor::Readiness::level)) return;
      // While a retry delay runs the socket is not watched, and the round's wait ends with the
      // delay instead.
      if (!listenerPolled_ && !acceptPending()) armListenerPoll();
    }
    while (DeadlineLink* link = deadlines().takeExpired(now())) {
      Record& record = static_cast<Record&>(*link);
      guarded(record, [&] { drive(record, record.connection().deadlinePassed(scratch())); });
    }
    for (Record* record : done_) {
      record->connection().~Connection();
      record->alive = false;
      record->releasing = false;
      free_.push_back(record);
    }
    done_.clear();
  }
}

template <typename Call>
void UringLoop::guarded(Record& record, Call call) {
  try {
    call();
  } catch (...) {
    resetScratch();
    if (!record.closed) close(record);
  }
}

void UringLoop::armReceive(Record& record) {
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_recv(sqe, record.fd, nullptr, kBufferSize, 0);
  // A receive is armed when the core waits for input, mostly just after a reply: the client has
  // not sent the next request yet, so the kernel waits for the socket before it tries. Unless the
  // last receive left bytes behind: then it tries at once.
  if (!record.moreWaiting) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, dataOf(&record, tagReceive));
  record.receiveArmed = true;
  ++record.inFlight;
}

void UringLoop::cancelReceive(Record& record) {
  if (!record.receiveArmed || record.cancelling) return;
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_cancel64(sqe, dataOf(&record, tagReceive), 0);
  io_uring_sqe_set_data64(sqe, dataOf(&record, tagCancel));
  record.cancelling = true;
  ++record.inFlight;
}

void UringLoop::adopt(int fd, const ConnectionContext& context) noexcept {
  Record* record = nullptr;
  try {
    if (free_.empty()) {
      records_.reserve(records_.size() + 1);
      record = new Record;
      records_.push_back(record);
    } else {
      record = free_.back();
      free_.pop_back();
      *record = Record{};
    }
    new (record->core) Connection(connectionSettings(), context);
    record->alive = true;
  } catch (...) {
    if (record != nullptr) free_.push_back(record);
    ::close(fd);
    return;
  }
  record->fd = fd;
  guarded(*record, [&] { drive(*record, record->connection().start()); });
}

void UringLoop::completed(const io_uring_cqe& cqe) {
  Record& record =
      *reinterpret_cast<Record*>(static_cast<std::uintptr_t>(cqe.user_data & ~kTagMask));
  switch (static_cast<Tag>(cqe.user_data & kTagMask)) {
    case tagReceive:
      received(record, cqe);
      break;
    case tagSend:
      record.sending = false;
      --record.inFlight;
      if (!record.closed) {
        // The bytes of a failed send are the core's own since drive() handed them over, and
        // none wait in the scratch: the failure alone is news to the core.
        guarded(record, [&] {
          if (cqe.res < 0) {
            drive(record, record.connection().failed());
          } else {
            drive(record, record.connection().sent(static_cast<std::size_t>(cqe.res), scratch()));
          }
        });
      }
      break;
    case tagCancel:
      record.cancelling = false;
      --record.inFlight;
      break;
    case tagShutdown:
      record.shuttingDown = false;
      --record.inFlight;
      // Closed while the shutdown was in flight: the descriptor is still ours to close.
      if (record.closed && record.fd >= 0) submitClose(record);
      break;
    case tagClose:
    default:
      --record.inFlight;
      break;
  }
  finished(record);
}

void UringLoop::received(Record& record, const io_uring_cqe& cqe) {
  record.receiveArmed = false;
  --record.inFlight;
  record.moreWaiting = (cqe.flags & IORING_CQE_F_SOCK_NONEMPTY) != 0;
  if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
    unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
    if (cqe.res > 0 && !record.closed) {
      std::string_view bytes(buffers_ + std::size_t{id} * kBufferSize,
                             static_cast<std::size_t>(cqe.res));
      // The step arms the next receive when the core wants more.
      guarded(record, [&] { drive(record, record.connection().received(bytes, scratch())); });
    }
    giveBuffer(id);
  }
  if (record.closed || cqe.res > 0) return;
  if (cqe.res == 0) {
    record.ended = true;
    guarded(record, [&] { drive(record, record.connection().endOfInput(scratch())); });
  } else if (cqe.res == -ENOBUFS && !record.rearm) {
    // The buffer ring ran dry: the bytes are still in the socket. Armed again at the end of the
    // round, when the round's buffers are back.
    record.rearm = true;
    rearm_.push_back(&record);
  } else if (cqe.res != -ECANCELED) {
    record.ended = true;
    guarded(record, [&] { drive(record, record.connection().failed()); });
  }
}

void UringLoop::giveBuffer(unsigned id) {
  io_uring_buf_ring_add(bufferRing_, buffers_ + std::size_t{id} * kBufferSize, kBufferSize,
                        static_cast<unsigned short>(id), bufferMask_, 0);
  io_uring_buf_ring_advance(bufferRing_, 1);
}

// Carries out the core's step: the deadline, the receive, the send (at most one in flight).
void UringLoop::drive(Record& record, ConnectionStep step) {
  Connection& connection = record.connection();
  for (;;) {
    if (step.close) {
      close(record);
      return;
    }
    if (step.shutdownSending) {
      io_uring_sqe* sqe = nextEntry(ring_);
      io_uring_prep_shutdown(sqe, record.fd, SHUT_WR);
      io_uring_sqe_set_data64(sqe, dataOf(&record, tagShutdown));
      record.shuttingDown = true;
      ++record.inFlight;
    }
    deadlines().apply(record, step.deadline, step.restartDeadline, now());
    record.receiving = step.receive;
    if (record.receiving && !record.receiveArmed && !record.ended && !record.rearm) {
      armReceive(record);
    }
    if (step.send.empty() || record.sending) return;
    // The bytes the send takes must stay put until it completes: the core keeps them.
    step = connection.sent(0, scratch());
    io_uring_sqe* sqe = nextEntry(ring_);
    // MSG_NOSIGNAL: a peer that has gone fails this connection, never the process. The last
    // bytes before a close wait in the socket (MSG_MORE) for the shutdown in close(), which
    // sends them in one segment with the FIN: a packet less for both ends.
    record.heldBack = step.closeAfterSend;
    io_uring_prep_send(sqe, record.fd, step.send.data(), step.send.size(),
                       MSG_NOSIGNAL | (record.heldBack ? MSG_MORE : 0));
    io_uring_sqe_set_data64(sqe, dataOf(&record, tagSend));
    record.sending = true;
    ++record.inFlight;
  }
}

void UringLoop::close(Record& record) {
  deadlines().disarm(record);
  record.closed = true;
  // Sends what the last send held back, with the FIN. By a system call of its own, not a
  // submission: the kernel carries out a shutdown submission in a worker. A close alone would
  // do the same, except when input has come meanwhile: then the close resets the connection and
  // drops what is held back, where after the shutdown the bytes have left.
  if (record.heldBack && !record.sending) ::shutdown(record.fd, SHUT_WR);
  // The receive holds its own reference to the socket: it must end before the socket can.
  cancelReceive(record);
  // The kernel always carries out a shutdown in a worker of its own, and looks up its descriptor
  // only there: a close submitted meanwhile would free the number, the accept loop could hand it
  // to a new connection, and the shutdown would then cut that one. The close waits for it.
  if (!record.shuttingDown) submitClose(record);
}

void UringLoop::submitClose(Record& record) {
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_close(sqe, record.fd);
  io_uring_sqe_set_data64(sqe, dataOf(&record, tagClose));
  ++record.inFlight;
  record.fd = -1;
}

// A closed record with nothing in flight is freed at the end of the round; its core lives until
// then, since a send in flight reads bytes that the core keeps.
void UringLoop::finished(Record& record) {
  if (record.closed && record.inFlight == 0 && !record.rearm && !record.releasing) {
    record.releasing = true;
    done_.push_back(&record);
  }
}

}  // namespace

bool uringUsable() {
  return support().usable;
}

std::variant<std::unique_ptr<EventLoop>, Error> makeUringLoop(const ConnectionSettings& connection,
                                                              const LoopSettings& settings) {
  auto loop = std::make_unique<UringLoop>(connection, settings);
  if (MaybeError error = loop->make()) return std::move(*error);
  return std::unique_ptr<EventLoop>(std::move(loop));
}

}  // namespace server::io
