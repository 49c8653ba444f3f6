// Per-thread loop state and the coarse deadline timer.
#include "server/event_loop.hpp"

namespace server {
namespace {

// Deadlines pass at most this late; the timer wakes no more often while any is pending.
constexpr auto kTickInterval = std::chrono::milliseconds(50);

void unlink(Deadline& d) {
  DeadlineList* list = d.list;
  if (list == nullptr) return;
  (d.prev ? d.prev->next : list->front) = d.next;
  (d.next ? d.next->prev : list->back) = d.prev;
  d.prev = d.next = nullptr;
  d.list = nullptr;
}

}  // namespace

EventLoop::EventLoop(const ServiceSettings& settings)
    : input(new char[kInputSize]), settings_(settings) {
  header_.duration = settings.headerTimeout;
  idle_.duration = settings.idleTimeout;
  linger_.duration = settings.lingerTime;
}

void EventLoop::arm(Deadline& deadline, DeadlineKind kind) {
  unlink(deadline);
  DeadlineList& list = kind == DeadlineKind::header ? header_
                       : kind == DeadlineKind::idle ? idle_
                                                    : linger_;
  deadline.at = Clock::now() + list.duration;
  deadline.list = &list;
  deadline.prev = list.back;
  (list.back ? list.back->next : list.front) = &deadline;
  list.back = &deadline;
  if (!timerArmed_) scheduleTick();
}

void EventLoop::disarm(Deadline& deadline) {
  unlink(deadline);
}

void EventLoop::scheduleTick() {
  timerArmed_ = true;
  timer_.expires_after(kTickInterval);
  timer_.async_wait([this](const asio::error_code&) { tick(); });
}

void EventLoop::tick() {
  timerArmed_ = false;
  Clock::time_point now = Clock::now();
  bool pending = false;
  for (DeadlineList* list : {&header_, &idle_, &linger_}) {
    while (list->front != nullptr && list->front->at <= now) {
      Deadline& d = *list->front;
      unlink(d);
      d.expire(d);
    }
    pending = pending || list->front != nullptr;
  }
  if (pending) scheduleTick();
}

std::string_view EventLoop::date() {
  std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    dateSecond_ = now;
    formatHttpDate(now, dateText_);
  }
  return {dateText_, kDateLength};
}

}  // namespace server
