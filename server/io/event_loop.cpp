// The shared parts of an event loop: deadline lists, hand-off queue, Date text, thread.
#include "server/io/event_loop.hpp"

#include <unistd.h>

#include <climits>
#include <utility>

#include "server/log.hpp"

namespace server::io {

using protocol::ConnectionContext;
using protocol::ConnectionSettings;
using protocol::Deadline;
using protocol::formatHttpDate;
using protocol::kDateLength;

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

// ---- The loop ----

EventLoop::EventLoop(const ConnectionSettings& connection, const LoopSettings& settings)
    : connection_(connection), deadlines_(settings) {
  scratch_.emplace();
}

EventLoop::~EventLoop() {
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
  wake();
  ::pthread_join(thread_, nullptr);
  started_ = false;
}

ServeOutcome EventLoop::runAccepting(Acceptor& acceptor) {
  if (MaybeError error = watchListener(acceptor.descriptor())) return std::move(*error);
  acceptor_ = &acceptor;
  run();
  acceptor_ = nullptr;
  if (acceptFailure_) return std::move(*acceptFailure_);
  return ServerClosed{};
}

bool EventLoop::acceptWaiting(Acceptor::Readiness readiness) {
  acceptFailure_ = acceptor_->acceptPending(now_, readiness);
  return !acceptFailure_;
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
  }
  // The loop swaps the whole queue out under the lock, so a queue found empty here has been
  // taken (or never filled): this hand-off is the first of a new batch, and the loop needs one
  // wake-up for it. Later ones of the batch find it non-empty and are taken along.
  if (wasEmpty) wake();
}

std::vector<HandOff>& EventLoop::takeHandOffs() {
  taken_.clear();
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Swapping keeps both vectors' storage: in a steady state a hand-off allocates nothing.
  queue_.swap(taken_);
  // Connections queued after the round began are among them, and their deadlines count from
  // their hand-off at the earliest: the clock is read again.
  if (!taken_.empty()) now_ = Clock::now();
  return taken_;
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

void EventLoop::resetScratch() {
  scratch_.emplace();
  if (dateSecond_ != -1) scratch_->setDate({date_, kDateLength});
}

}  // namespace server::io
