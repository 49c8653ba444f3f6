// The event loop: the round, the carrying of a core's step, the deadline lists, the hand-off
// queue, the records, the Date text and the loop's thread.
#include "server/io/event_loop.hpp"

#include <unistd.h>

#include <climits>
#include <new>
#include <utility>

#include "server/log.hpp"

namespace server::io {

using protocol::formatHttpDate;

// ---- Deadline lists ----

namespace {

// How late a deadline may pass, at most, beyond the loop's own delays.
constexpr long long kGranuleMs = 10;

}  // namespace

DeadlineLists::DeadlineLists(const LoopSettings& settings) {
  listOf(Deadline::header).duration = settings.headerTimeout;
  listOf(Deadline::idle).duration = settings.idleTimeout;
  listOf(Deadline::linger).duration = settings.lingerTime;
}

void DeadlineLists::apply(DeadlineLink& link, Deadline kind, bool restart, Clock::time_point now) {
  if (kind == link.kind && !restart) return;
  disarm(link);
  if (kind == Deadline::none) return;
  List& list = listOf(kind);
  link.kind = kind;
  link.at = now + list.duration;
  link.prev = list.back;
  link.next = nullptr;
  (list.back != nullptr ? list.back->next : list.front) = &link;
  list.back = &link;
}

void DeadlineLists::disarm(DeadlineLink& link) {
  if (link.kind == Deadline::none) return;
  List& list = listOf(link.kind);
  (link.prev != nullptr ? link.prev->next : list.front) = link.next;
  (link.next != nullptr ? link.next->prev : list.back) = link.prev;
  link.prev = link.next = nullptr;
  link.kind = Deadline::none;
}

int DeadlineLists::timeout(Clock::time_point now) const {
  const DeadlineLink* earliest = nullptr;
  for (const List& list : lists_) {
    if (list.front != nullptr && (earliest == nullptr || list.front->at < earliest->at)) {
      earliest = list.front;
    }
  }
  if (earliest == nullptr) return -1;
  if (earliest->at <= now) return 0;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest->at - now).count();
  // Whole granules: deadlines that pass close together (connections opened in a burst) are
  // expired by one wake-up, and a loop wakes for deadlines at most a hundred times a second.
  wait = (wait + kGranuleMs - 1) / kGranuleMs * kGranuleMs;
  return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

DeadlineLink* DeadlineLists::takeExpired(Clock::time_point now) {
  for (List& list : lists_) {
    DeadlineLink* front = list.front;
    if (front != nullptr && front->at <= now) {
      disarm(*front);
      return front;
    }
  }
  return nullptr;
}

// ---- Records ----

RecordPool::~RecordPool() {
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    std::size_t used = c + 1 == chunks_.size() ? usedInLast_ : kChunk;
    for (std::size_t i = 0; i < used; ++i) chunks_[c][i].~Record();
    std::allocator<Record>().deallocate(chunks_[c], kChunk);
  }
}

Record& RecordPool::take() {
  if (Record* record = free_; record != nullptr) {
    free_ = static_cast<Record*>(record->next);
    // A record of the same type in the same place: the pointer names the new one.
    record->~Record();
    return *new (record) Record;
  }
  if (usedInLast_ == kChunk) {
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(std::allocator<Record>().allocate(kChunk));
    usedInLast_ = 0;
  }
  return *new (chunks_.back() + usedInLast_++) Record;
}

void RecordPool::give(Record& record) {
  record.next = free_;
  free_ = &record;
}

// ---- The loop ----

EventLoop::EventLoop(const ConnectionSettings& connection, const LoopSettings& settings,
                     std::unique_ptr<Backend> backend)
    : connection_(connection), backend_(std::move(backend)), deadlines_(settings) {
  scratch_.emplace();
}

EventLoop::~EventLoop() {
  stop();
  // The backend goes first: once its ring is gone, nothing in flight reads a core's bytes.
  backend_.reset();
  records_.forEachOpen([](Record& record) { ::close(record.fd); });
  // Connections queued but never adopted are still this loop's to close.
  for (std::vector<HandOff>* handOffs : {&queue_, &taken_}) {
    for (HandOff& handOff : *handOffs) {
      if (handOff.fd >= 0) ::close(handOff.fd);
    }
  }
}

MaybeError EventLoop::start() {
  int error = ::pthread_create(&thread_, nullptr, &EventLoop::threadMain, this);
  if (error != 0) return Error{"pthread_create: " + errnoText(error)};
  started_ = true;
  return std::nullopt;
}

void* EventLoop::threadMain(void* self) {
  static_cast<EventLoop*>(self)->run();
  return nullptr;
}

void EventLoop::stop() {
  if (!started_) return;
  stop_.store(true, std::memory_order_release);
  backend_->wake();
  ::pthread_join(thread_, nullptr);
  started_ = false;
}

ServeOutcome EventLoop::runAccepting(Acceptor& acceptor) {
  if (MaybeError error = backend_->watchListener(acceptor.descriptor())) return std::move(*error);
  acceptor_ = &acceptor;
  run();
  acceptor_ = nullptr;
  if (acceptFailure_) return std::move(*acceptFailure_);
  return ServerClosed{};
}

void EventLoop::run() noexcept {
  if (MaybeError error = backend_->begin()) {
    // Without its backend the loop can do nothing: the accepting loop ends serving; another's
    // connections wait in its queue until the process ends.
    if (acceptor_ != nullptr) acceptFailure_ = std::move(error);
    return;
  }
  beginRound();
  for (;;) {
    backend_->wait(backend_->busy() ? 0 : waitTimeout());
    beginRound();
    if (stop_.load(std::memory_order_acquire)) return;
    wokenInRound_ = false;
    adoptHandOffs();
    backend_->report(*this);
    if (wokenInRound_) adoptHandOffs();
    if (acceptor_ != nullptr) {
      acceptFailure_ = acceptor_->acceptPending(now_);
      if (acceptFailure_) return;
      backend_->listenerServed(acceptor_->pending());
    }
    expire();
    release();
  }
}

void EventLoop::beginRound() {
  now_ = Clock::now();
  std::time_t second = wallClockSecond();
  if (second != dateSecond_) {
    dateSecond_ = second;
    formatHttpDate(second, date_);
    scratch_->setDate({date_, kDateLength});
  }
}

int EventLoop::waitTimeout() const {
  int timeout = deadlines_.timeout(now_);
  if (acceptor_ != nullptr) {
    int accepting = acceptor_->timeout(now_);
    if (accepting >= 0 && (timeout < 0 || accepting < timeout)) timeout = accepting;
  }
  return timeout;
}

void EventLoop::handOff(int fd, const ConnectionContext& context) {
  if (acceptor_ != nullptr) {
    // Called from this loop's own round: nothing to queue and no one to wake. The connection
    // may have arrived after the round began, or while the connections before it in the batch
    // were taken, and its deadlines count from its accept: the clock is read again.
    now_ = Clock::now();
    adopt(fd, context);
    return;
  }
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    wasEmpty = queue_.empty();
    queue_.push_back(HandOff{fd, context});
    handOffsWaiting_.store(true, std::memory_order_release);
  }
  // The loop swaps the whole queue out under the lock, so a queue found empty here has been
  // taken (or never filled): this hand-off is the first of a new batch, and the loop needs one
  // wake-up for it. Later ones of the batch find it non-empty and are taken along.
  if (wasEmpty) backend_->wake();
}

std::vector<HandOff>& EventLoop::takeHandOffs() {
  taken_.clear();
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Swapping keeps both vectors' storage: in a steady state a hand-off allocates nothing.
  queue_.swap(taken_);
  handOffsWaiting_.store(false, std::memory_order_relaxed);
  // Connections queued after the round began are among them, and their deadlines count from
  // their hand-off at the earliest: the clock is read again.
  if (!taken_.empty()) now_ = Clock::now();
  return taken_;
}

void EventLoop::adoptHandOffs() {
  if (!handOffsWaiting_.load(std::memory_order_acquire)) return;
  for (HandOff& handOff : takeHandOffs()) adopt(std::exchange(handOff.fd, -1), handOff.context);
}

void EventLoop::adopt(int fd, const ConnectionContext& context) noexcept {
  Record* record = nullptr;
  try {
    record = &records_.take();
    record->core.emplace(connection_, context);
  } catch (...) {
    // No memory for this connection: it ends alone.
    if (record != nullptr) records_.give(*record);
    ::close(fd);
    return;
  }
  record->fd = fd;
  if (!backend_->adopt(*record)) {
    close(*record);
    return;
  }
  guarded(*record, [&] { carry(*record, record->core->start()); });
}

// Carries out steps until the connection waits: for input, for its bytes to leave, or for
// nothing because it is closed.
void EventLoop::carry(Record& record, ConnectionStep step) {
  Connection& core = *record.core;
  for (;;) {
    if (step.close) {
      close(record);
      return;
    }
    if (step.shutdownSending) backend_->shutdownSending(record);
    deadlines_.apply(record, step.deadline, step.restartDeadline, now_);
    record.receiving = step.receive;
    backend_->inputWanted(record);
    // While bytes are with the socket, the core offers them again, unchanged, when they leave
    // or room is made: nothing new is sent meanwhile.
    if (step.send.empty() || record.sending) return;
    if (backend_->sendsLater()) {
      // The bytes must stay put until the send completes: the core keeps them.
      step = core.keepOutput(scratch());
    }
    // The last bytes before a close wait in the socket (MSG_MORE) for the shutdown in the
    // close, which sends them in one segment with the FIN: a packet less for both ends.
    record.heldBack = step.closeAfterSend;
    const std::size_t offered = step.send.size();
    Backend::Sent sent = backend_->startSend(record, step.send, step.closeAfterSend);
    switch (sent.kind) {
      case Backend::Sent::Kind::later:
        record.sending = true;
        break;
      case Backend::Sent::Kind::failed:
        step = core.failed(scratch());
        break;
      case Backend::Sent::Kind::taken:
        // What the socket did not take, the core keeps and offers again once there is room.
        step = sent.count == 0 ? core.keepOutput(scratch()) : core.sent(sent.count, scratch());
        if (sent.count < offered) {
          record.sending = true;
          if (!backend_->waitForRoom(record)) step = core.failed(scratch());
        }
        break;
    }
  }
}

void EventLoop::close(Record& record) {
  deadlines_.disarm(record);
  record.closed = true;
  backend_->close(record);
  record.next = closed_;
  closed_ = &record;
}

void EventLoop::expire() {
  while (DeadlineLink* link = deadlines_.takeExpired(now_)) {
    Record& record = static_cast<Record&>(*link);
    guarded(record, [&] { carry(record, record.core->deadlinePassed(scratch())); });
  }
}

// A closed record is released once nothing of its is in flight: a completion never names freed
// memory, and its core lives as long as a send may read the bytes it keeps.
void EventLoop::release() {
  for (Record** at = &closed_; *at != nullptr;) {
    Record& record = **at;
    if (!backend_->releasable(record)) {
      at = reinterpret_cast<Record**>(&record.next);
      continue;
    }
    *at = static_cast<Record*>(record.next);
    record.core.reset();
    records_.give(record);
  }
}

template <typename Call>
void EventLoop::guarded(Record& record, Call call) noexcept {
  try {
    call();
  } catch (...) {
    // Memory that ran out, a handler that threw: the connection ends without a reply, and what
    // it left in the scratch is dropped with it.
    resetScratch();
    if (!record.closed) close(record);
  }
}

void EventLoop::resetScratch() {
  scratch_.emplace();
  if (dateSecond_ != -1) scratch_->setDate({date_, kDateLength});
}

// ---- What the backend reports ----

void EventLoop::input(Record& record, std::string_view bytes) {
  guarded(record, [&] { carry(record, record.core->received(bytes, scratch())); });
}

void EventLoop::endOfInput(Record& record) {
  record.ended = true;
  guarded(record, [&] { carry(record, record.core->endOfInput(scratch())); });
}

void EventLoop::failed(Record& record) {
  record.ended = true;
  guarded(record, [&] { carry(record, record.core->failed(scratch())); });
}

void EventLoop::sendCompleted(Record& record, std::size_t count) {
  record.sending = false;
  guarded(record, [&] { carry(record, record.core->sent(count, scratch())); });
}

void EventLoop::writable(Record& record) {
  record.sending = false;
  // The core offers the bytes it keeps once more, unchanged.
  guarded(record, [&] { carry(record, record.core->keepOutput(scratch())); });
}

void EventLoop::listenerReadable() {
  if (acceptor_ != nullptr) acceptor_->readable();
}

void EventLoop::woken() {
  wokenInRound_ = true;
}

}  // namespace server::io
