// Per-thread loop state, the connections' epoll set and the coarse deadline timer.
#include "server/event_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <system_error>

namespace server {

namespace {

// Events taken from the epoll set at a time.
constexpr int kEventBatch = 128;

// Deadlines pass at most this late; the timer wakes no more often while any is pending.
constexpr auto kTickInterval = std::chrono::milliseconds(50);

// Does nothing for a deadline that is in no list, so callers need no check first. A null prev or
// next marks an end of the list; the list's own front or back is then moved instead of a
// neighbour's link.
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
  // An empty ring points at itself, so inserting and unlinking have no null neighbour to handle.
  watches_.prev = watches_.next = &watches_;
  header_.duration = settings.headerTimeout;
  idle_.duration = settings.idleTimeout;
  linger_.duration = settings.lingerTime;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  setWait_ = watchReadable(
      context_, epoll_, [](void* self) { static_cast<EventLoop*>(self)->dispatchEvents(); }, this);
  if (!setWait_) {
    // Saved before close, which may overwrite errno. The destructor does not run when a
    // constructor throws, so the descriptor is closed by hand here.
    int error = errno;
    ::close(epoll_);
    throw std::system_error(error, std::generic_category(), "epoll set");
  }
  waitReadable(*setWait_);
}

EventLoop::~EventLoop() {
  // The wait on the epoll descriptor ends before that descriptor is closed below.
  setWait_.reset();
  // Watches that outlive the loop (their coroutines are never resumed again) leave the ring.
  while (watches_.next != &watches_) watches_.next->unlink();
  watches_.prev = watches_.next = nullptr;
  ::close(epoll_);
}

// The watch joins the ring only after the kernel has taken the socket, so a failed call leaves it
// untouched.
bool EventLoop::watch(int fd, Watch& watch) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watch;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  watch.prev = &watches_;
  watch.next = watches_.next;
  watches_.next->prev = &watch;
  watches_.next = &watch;
  return true;
}

// Only records the wait: the socket is already registered for both directions, so no system call
// is needed. dispatchEvents makes the call to ready.
void EventLoop::wait(Watch& watch, bool forWriting, void (*ready)(void*, const asio::error_code&),
                     void* arg) {
  watch.ready = ready;
  watch.arg = arg;
  watch.waitingFor = forWriting ? EPOLLOUT : EPOLLIN;
}

void EventLoop::cancel(Watch& watch) {
  if (watch.waitingFor == 0) return;
  // Cleared before the post, so an event that comes first cannot call ready a second time. The
  // callback is copied into the post, and what arg points to must live until it runs.
  watch.waitingFor = 0;
  asio::post(context_, [ready = watch.ready, arg = watch.arg] {
    ready(arg, asio::error::operation_aborted);
  });
}

void EventLoop::dispatchEvents() {
  epoll_event events[kEventBatch];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, kEventBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    // Each socket appears once in a batch, and running one connection never closes another, so
    // every entry still names a live watch when its turn comes.
    for (int i = 0; i < n; ++i) {
      auto& watch = *static_cast<Watch*>(events[i].data.ptr);
      std::uint32_t happened = events[i].events;
      if (happened & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) watch.ended = true;
      // The peer's end of the stream finishes a wait for reading but not one for writing, as a
      // half-closed peer can still take a reply. An event that no wait asked for only updates
      // ended and is not repeated, so a wait suits a caller that has just found the socket not
      // ready.
      std::uint32_t ends = watch.waitingFor == EPOLLIN ? EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR
                           : watch.waitingFor == EPOLLOUT ? EPOLLOUT | EPOLLHUP | EPOLLERR
                                                          : 0;
      if (happened & ends) {
        // Cleared first, because ready may start the next wait on this same watch.
        watch.waitingFor = 0;
        watch.ready(watch.arg, asio::error_code());
      }
    }
    // A full batch may have left more events behind; a shorter one has emptied the set for now.
    if (n < kEventBatch) break;
  }
  waitReadable(*setWait_);
}

void EventLoop::arm(Deadline& deadline, DeadlineKind kind) {
  // Arming again moves the deadline: it leaves its old list, whichever that was, and joins the end
  // of the new one.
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

// The timer keeps running; a tick that finds all three lists empty does not schedule another.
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
    // The front is the earliest deadline, so the first one not yet due ends the scan. It is read
    // anew each time, since expire may change the list.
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
  // Starts at -1, so the first call formats. Testing for a difference also covers a clock that was
  // set back. The returned view points into dateText_, which a call in another second overwrites.
  if (now != dateSecond_) {
    dateSecond_ = now;
    formatHttpDate(now, dateText_);
  }
  return {dateText_, kDateLength};
}

}  // namespace server
