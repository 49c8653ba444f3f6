// Per-thread loop state, the connections' epoll set and the coarse deadline timer.
#include "server/event_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/version.hpp>
#include <cerrno>
#include <system_error>

#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(REDIRECTOR_PORTABLE_WAIT)
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#define REDIRECTOR_QUEUED_WAIT 1
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace server {

#ifdef REDIRECTOR_QUEUED_WAIT
// Waits for the epoll set to become readable without a system call. Asio's own async_wait
// re-arms its descriptor with epoll_ctl on every wait, to learn of readiness it cannot know
// about; the loop reads the set until it is empty before it waits, so the next edge-triggered
// event is the one it waits for, and queueing the wait is enough. The operation is queued the
// way Asio queues its speculative reads and "performs" by reporting readiness; when the reactor
// runs it at once because it saw an event that nobody waited for, the loop finds the set empty
// and waits again.
struct EventLoop::SetWatcher : asio::detail::reactor_op {
  explicit SetWatcher(EventLoop& owner)
      : reactor_op(asio::error_code(), &SetWatcher::perform, &SetWatcher::complete),
        loop(&owner),
        reactor(asio::use_service<asio::detail::reactor>(owner.context())) {}

  bool start() {
    if (int error = reactor.register_descriptor(loop->epoll_, data)) {
      errno = error;
      return false;
    }
    registered = true;
    next();
    return true;
  }
  void next() {
    ec_ = asio::error_code();
    pending = true;
    reactor.start_op(asio::detail::reactor::read_op, loop->epoll_, data, this, false, true);
  }

  // Ends the watch when the loop goes. A wait that the reactor still holds is dropped; one that
  // it has already handed to the scheduler is freed when the scheduler runs or drops it.
  static void retire(std::unique_ptr<SetWatcher> watcher) {
    if (watcher->registered) {
      watcher->reactor.deregister_internal_descriptor(watcher->loop->epoll_, watcher->data);
      watcher->reactor.cleanup_descriptor_data(watcher->data);
    }
    if (watcher->pending) {
      watcher->loop = nullptr;
      watcher.release();
    }
  }

  static status perform(reactor_op*) { return done_and_exhausted; }
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                       std::size_t) {
    auto* self = static_cast<SetWatcher*>(base);
    self->pending = false;
    if (self->loop == nullptr) {
      delete self;
      return;
    }
    // Without an owner the wait is being dropped: nothing to run.
    if (owner == nullptr) return;
    self->loop->dispatchEvents();
    self->next();
  }

  EventLoop* loop;
  asio::detail::reactor& reactor;
  asio::detail::reactor::per_descriptor_data data{};
  bool registered = false;
  bool pending = false;
};
#else
struct EventLoop::SetWatcher {
  explicit SetWatcher(EventLoop& owner) : loop(owner), descriptor(owner.context()) {}

  // A wait still pending completes as aborted and never touches the watcher.
  static void retire(std::unique_ptr<SetWatcher> watcher) { watcher->descriptor.release(); }

  bool start() {
    asio::error_code error;
    descriptor.assign(loop.epoll_, error);
    if (error) {
      errno = error.value();
      return false;
    }
    next();
    return true;
  }
  void next() {
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [this](const asio::error_code& ec) {
                            if (ec == asio::error::operation_aborted) return;
                            loop.dispatchEvents();
                            next();
                          });
  }

  EventLoop& loop;
  asio::posix::stream_descriptor descriptor;
};
#endif

namespace {

// Events taken from the epoll set at a time.
constexpr int kEventBatch = 128;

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
  watches_.prev = watches_.next = &watches_;
  header_.duration = settings.headerTimeout;
  idle_.duration = settings.idleTimeout;
  linger_.duration = settings.lingerTime;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  setWatcher_ = std::make_unique<SetWatcher>(*this);
  if (!setWatcher_->start()) {
    int error = errno;
    SetWatcher::retire(std::move(setWatcher_));
    ::close(epoll_);
    throw std::system_error(error, std::generic_category(), "epoll set");
  }
}

EventLoop::~EventLoop() {
  SetWatcher::retire(std::move(setWatcher_));
  // Watches that outlive the loop (their coroutines are never resumed again) leave the ring.
  while (watches_.next != &watches_) watches_.next->unlink();
  watches_.prev = watches_.next = nullptr;
  ::close(epoll_);
}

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

void EventLoop::unwatch(int fd, Watch& watch) {
  epoll_event ignored{};
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &ignored);
  watch.unlink();
}

void EventLoop::wait(Watch& watch, bool forWriting, void (*ready)(void*, const asio::error_code&),
                     void* arg) {
  watch.ready = ready;
  watch.arg = arg;
  watch.waitingFor = forWriting ? EPOLLOUT : EPOLLIN;
}

void EventLoop::cancel(Watch& watch) {
  if (watch.waitingFor == 0) return;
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
      std::uint32_t ends = watch.waitingFor == EPOLLIN ? EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR
                           : watch.waitingFor == EPOLLOUT ? EPOLLOUT | EPOLLHUP | EPOLLERR
                                                          : 0;
      if (happened & ends) {
        watch.waitingFor = 0;
        watch.ready(watch.arg, asio::error_code());
      }
    }
    if (n < kEventBatch) return;
  }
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
