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
// Sends complete later: the core keeps the bytes of a send, which stay unchanged until it
// completes. A record is released only once none of its operations is in flight: a completion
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

static_assert(alignof(Record) > kTagMask, "a record's address leaves room for the tag");

std::uint64_t dataOf(Record* record, Tag tag) {
  return reinterpret_cast<std::uintptr_t>(record) | tag;
}

class UringBackend final : public Backend {
 public:
  UringBackend() = default;
  ~UringBackend() override {
    if (ringMade_) io_uring_queue_exit(&ring_);
    if (wake_ >= 0) ::close(wake_);
    if (listenerWatch_ >= 0) ::close(listenerWatch_);
    std::free(buffers_);
    std::free(bufferRing_);
  }

  // Everything that can fail, on the serving thread.
  MaybeError make();

  MaybeError begin() override;
  void wait(int timeoutMs) override;
  void report(Reports& reports) override;
  bool busy() const override { return false; }
  bool adopt(Record&) override { return true; }
  bool sendsLater() const override { return true; }
  Sent startSend(Record& record, std::string_view bytes, bool last) override;
  bool waitForRoom(Record&) override { return true; }
  void inputWanted(Record& record) override;
  void shutdownSending(Record& record) override;
  void close(Record& record) override;
  bool releasable(const Record& record) const override {
    return record.inFlight == 0 && !record.rearm;
  }
  void wake() override;
  MaybeError watchListener(int fd) override;
  void listenerServed(bool acceptorPending) override;

 private:
  void armWakePoll();
  void armReceive(Record& record);
  void cancelReceive(Record& record);
  void completed(const io_uring_cqe& cqe, Reports& reports);
  void received(Record& record, const io_uring_cqe& cqe, Reports& reports);
  void submitClose(Record& record);
  void giveBuffer(unsigned id);

  io_uring ring_{};
  bool ringMade_ = false;
  int wake_ = -1;
  int listenerWatch_ = -1;  // on the accepting loop: an epoll instance with the listening socket
  bool listenerPolled_ = false;  // its poll is in flight
  io_uring_buf_ring* bufferRing_ = nullptr;
  char* buffers_ = nullptr;
  unsigned bufferMask_ = 0;
  std::vector<Record*> rearm_;
  io_uring_cqe* batch_[kCompletionBatch];
};

MaybeError UringBackend::make() {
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

MaybeError UringBackend::begin() {
  // IORING_REGISTER_ENABLE_RINGS by its system call: liburing 2.3 declares a helper for it but
  // its shared library does not export one. It cannot fail for a ring this process made
  // disabled.
  if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) <
      0) {
    return Error{"io_uring_register: " + errnoText(errno)};
  }
  // Saves a descriptor lookup per io_uring_enter where the kernel offers it.
  io_uring_register_ring_fd(&ring_);
  armWakePoll();
  return std::nullopt;
}

void UringBackend::wake() {
  std::uint64_t one = 1;
  ssize_t written = ::write(wake_, &one, sizeof one);
  (void)written;
}

// Every write to the eventfd wakes its waiters, so a multishot poll completes once for each
// wake-up (or once for several that come together) and stays armed: the counter is never read,
// and nothing is submitted again per wake-up. It would take 2^64 writes to fill the counter.
void UringBackend::armWakePoll() {
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_poll_multishot(sqe, wake_, POLLIN);
  io_uring_sqe_set_data64(sqe, tagWake);
}

// The ring watches the listening socket through an epoll instance, never the socket itself: an
// operation on the socket would hold a reference to it that the kernel drops only when it tears
// the ring down, some milliseconds after the process has gone (measured: up to 22 ms), and a
// daemon started again at once would find its port still in use. An epoll instance holds no
// reference to the sockets in it; the ring's poll holds one to the instance, which costs nothing.
// The poll is single-shot and armed again once the acceptor has found the queue empty: a loop
// that is busy takes what has queued meanwhile a batch a round, where one connection per report
// cost a round per connection (a fifth more CPU per connection, measured). The instance itself
// is edge-triggered and never waited on: all it does is pass the socket's wake-ups on.
MaybeError UringBackend::watchListener(int fd) {
  listenerWatch_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (listenerWatch_ < 0) return Error{"epoll_create1: " + errnoText(errno)};
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  if (::epoll_ctl(listenerWatch_, EPOLL_CTL_ADD, fd, &event) != 0) {
    return Error{"epoll_ctl: " + errnoText(errno)};
  }
  return std::nullopt;
}

// While a retry delay runs the socket is not watched, and the round's wait ends with the delay
// instead.
void UringBackend::listenerServed(bool acceptorPending) {
  if (listenerPolled_ || acceptorPending) return;
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_poll_add(sqe, listenerWatch_, POLLIN);
  io_uring_sqe_set_data64(sqe, tagListener);
  listenerPolled_ = true;
}

void UringBackend::wait(int timeoutMs) {
  io_uring_cqe* first = nullptr;
  if (timeoutMs < 0) {
    io_uring_submit_and_wait_timeout(&ring_, &first, 1, nullptr, nullptr);
  } else {
    __kernel_timespec ts = timespecOf(timeoutMs);
    io_uring_submit_and_wait_timeout(&ring_, &first, 1, &ts, nullptr);
  }
}

void UringBackend::report(Reports& reports) {
  bool wakeEnded = false;
  for (;;) {
    unsigned count = io_uring_peek_batch_cqe(&ring_, batch_, kCompletionBatch);
    if (count == 0) break;
    for (unsigned i = 0; i < count; ++i) {
      switch (static_cast<Tag>(batch_[i]->user_data & kTagMask)) {
        case tagWake:
          reports.woken();
          // The kernel may end a multishot poll (an overflowing completion queue, say).
          if ((batch_[i]->flags & IORING_CQE_F_MORE) == 0) wakeEnded = true;
          break;
        case tagListener:
          listenerPolled_ = false;
          reports.listenerReadable();
          break;
        default:
          completed(*batch_[i], reports);
          break;
      }
    }
    io_uring_cq_advance(&ring_, count);
  }
  if (wakeEnded) armWakePoll();
  // Receives that ran out of buffers, now that the round's buffers are back.
  for (Record* record : rearm_) {
    record->rearm = false;
    inputWanted(*record);
  }
  rearm_.clear();
}

void UringBackend::armReceive(Record& record) {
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

// A connection has a receive in flight exactly while its core takes input; one that ran out of
// buffers waits for the end of the round.
void UringBackend::inputWanted(Record& record) {
  if (record.receiving && !record.receiveArmed && !record.ended && !record.rearm &&
      !record.closed) {
    armReceive(record);
  }
}

void UringBackend::cancelReceive(Record& record) {
  if (!record.receiveArmed || record.cancelling) return;
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_cancel64(sqe, dataOf(&record, tagReceive), 0);
  io_uring_sqe_set_data64(sqe, dataOf(&record, tagCancel));
  record.cancelling = true;
  ++record.inFlight;
}

void UringBackend::completed(const io_uring_cqe& cqe, Reports& reports) {
  Record& record =
      *reinterpret_cast<Record*>(static_cast<std::uintptr_t>(cqe.user_data & ~kTagMask));
  switch (static_cast<Tag>(cqe.user_data & kTagMask)) {
    case tagReceive:
      received(record, cqe, reports);
      break;
    case tagSend:
      record.sending = false;
      --record.inFlight;
      if (record.closed) break;
      // The bytes of a failed send are the core's own, kept before the send started, and none
      // wait in the scratch: the failure alone is news to the core.
      if (cqe.res < 0) {
        reports.failed(record);
      } else {
        reports.sendCompleted(record, static_cast<std::size_t>(cqe.res));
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
}

void UringBackend::received(Record& record, const io_uring_cqe& cqe, Reports& reports) {
  record.receiveArmed = false;
  --record.inFlight;
  record.moreWaiting = (cqe.flags & IORING_CQE_F_SOCK_NONEMPTY) != 0;
  if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
    unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
    if (cqe.res > 0 && !record.closed) {
      // The core copies what it keeps: the buffer goes back to the ring at once. The step arms
      // the next receive when the core wants more.
      reports.input(record,
                    {buffers_ + std::size_t{id} * kBufferSize, static_cast<std::size_t>(cqe.res)});
    }
    giveBuffer(id);
  }
  if (record.closed || cqe.res > 0) return;
  if (cqe.res == 0) {
    reports.endOfInput(record);
  } else if (cqe.res == -ENOBUFS) {
    // The buffer ring ran dry: the bytes are still in the socket. Armed again at the end of the
    // round, when the round's buffers are back.
    if (!record.rearm) {
      try {
        rearm_.push_back(&record);
        record.rearm = true;
      } catch (...) {
        reports.failed(record);
      }
    }
  } else if (cqe.res != -ECANCELED) {
    reports.failed(record);
  }
}

void UringBackend::giveBuffer(unsigned id) {
  io_uring_buf_ring_add(bufferRing_, buffers_ + std::size_t{id} * kBufferSize, kBufferSize,
                        static_cast<unsigned short>(id), bufferMask_, 0);
  io_uring_buf_ring_advance(bufferRing_, 1);
}

Backend::Sent UringBackend::startSend(Record& record, std::string_view bytes, bool last) {
  io_uring_sqe* sqe = nextEntry(ring_);
  // MSG_NOSIGNAL: a peer that has gone fails this connection, never the process.
  io_uring_prep_send(sqe, record.fd, bytes.data(), bytes.size(),
                     MSG_NOSIGNAL | (last ? MSG_MORE : 0));
  io_uring_sqe_set_data64(sqe, dataOf(&record, tagSend));
  ++record.inFlight;
  return {Sent::Kind::later, 0};
}

void UringBackend::shutdownSending(Record& record) {
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_shutdown(sqe, record.fd, SHUT_WR);
  io_uring_sqe_set_data64(sqe, dataOf(&record, tagShutdown));
  record.shuttingDown = true;
  ++record.inFlight;
}

void UringBackend::close(Record& record) {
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

void UringBackend::submitClose(Record& record) {
  io_uring_sqe* sqe = nextEntry(ring_);
  io_uring_prep_close(sqe, record.fd);
  io_uring_sqe_set_data64(sqe, dataOf(&record, tagClose));
  ++record.inFlight;
  record.fd = -1;
}

}  // namespace

bool uringUsable() {
  return support().usable;
}

std::variant<std::unique_ptr<EventLoop>, Error> makeUringLoop(const ConnectionSettings& connection,
                                                              const LoopSettings& settings) {
  auto backend = std::make_unique<UringBackend>();
  if (MaybeError error = backend->make()) return std::move(*error);
  return std::make_unique<EventLoop>(connection, settings, std::move(backend));
}

}  // namespace server::io
