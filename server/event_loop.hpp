// One event-loop thread's state: its io_context, the buffers that its connections share while
// they run, the cached Date text and the deadlines of its connections.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "server/framing.hpp"
#include "server/http_service.hpp"
#include "server/readiness_wait.hpp"
#include "server/handler_contract.hpp"

namespace server {

using Clock = std::chrono::steady_clock;

// A connection's place in one of its loop's deadline lists. Every list holds deadlines of one
// duration, so appending keeps it sorted and arming or clearing a deadline is O(1) without a
// system call; one coarse timer per loop expires the lists from their fronts. Connections derive
// from it, so that it costs them no pointer back.
struct Deadline {
  Deadline* prev = nullptr;
  Deadline* next = nullptr;
  struct DeadlineList* list = nullptr;
  Clock::time_point at{};
  // Called when the deadline passes; the connection cancels its pending wait.
  void (*expire)(Deadline&) = nullptr;
};

struct DeadlineList {
  Deadline* front = nullptr;
  Deadline* back = nullptr;
  Clock::duration duration{};
};

// A socket in its loop's epoll set, and the one wait that its connection may have pending. The
// loop also keeps its watches in a list of its own, so that what the kernel points at is never
// known to the kernel alone.
struct Watch {
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { unlink(); }

  void unlink() {
    if (next == nullptr) return;
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
  }

  void (*ready)(void*, const asio::error_code&) = nullptr;
  void* arg = nullptr;
  Watch* prev = nullptr;
  Watch* next = nullptr;
  std::uint32_t waitingFor = 0;  // the epoll event that ends the pending wait; 0 for none
  // The peer's end of the stream, a reset or an error has been reported for the socket. Until
  // then a read that returns less than it asked for has drained the socket: what arrives later
  // raises an event of its own.
  bool ended = false;
};

class EventLoop {
 public:
  EventLoop(const ServiceSettings& settings);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }
  const ServiceSettings& settings() const { return settings_; }

  enum class DeadlineKind : std::uint8_t { header, idle, linger };
  void arm(Deadline& deadline, DeadlineKind kind);
  static void disarm(Deadline& deadline);
  // Whether a deadline is armed, so that the loop's timer will fire.
  bool deadlinesPending() const { return timerArmed_; }

  // Adds a socket to the loop's epoll set, for both directions, edge-triggered. `watch` stays
  // where it is until the socket is closed, which takes it out of the set again. False, with
  // errno set, when the set cannot take it.
  bool watch(int fd, Watch& watch);
  // Calls ready(arg, error) on this loop once the watched socket is ready for reading (or has
  // ended, or failed) or for writing. At most one wait per socket is pending.
  static void wait(Watch& watch, bool forWriting, void (*ready)(void*, const asio::error_code&),
                   void* arg);
  // Ends a pending wait with operation_aborted, through the loop; nothing when none is pending.
  void cancel(Watch& watch);

  // The Date field's value for replies written now; formatted once per second.
  std::string_view date();

  // Shared by the connections of this loop while one of them runs: nothing stays in them across
  // a suspension.
  std::unique_ptr<char[]> input;
  static constexpr std::size_t kInputSize = 64 * 1024;
  std::string output;
  RequestHead head;
  Reply reply;
  std::string scratch;

 private:
  void scheduleTick();
  void tick();
  void dispatchEvents();

  const ServiceSettings& settings_;
  // Each socket is used by its own loop alone, so the reactor needs no lock per operation; posts
  // from the accepting loop still take the scheduler's.
  asio::io_context context_{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::steady_timer timer_{context_};
  // The connections' epoll set: one descriptor in the io_context's own reactor, read when it
  // reports readiness. Registering each socket here, with the flags the connections need,
  // costs one epoll_ctl for the life of the socket and reports the peer's end with the data.
  int epoll_ = -1;
  ReadinessWaitHandle setWait_;
  Watch watches_;  // the head of the list of watches: a ring through this entry
  bool timerArmed_ = false;
  DeadlineList header_, idle_, linger_;
  std::time_t dateSecond_ = -1;
  char dateText_[kDateLength + 1] = {};
};

struct AcceptedSocket {
  int descriptor;
  bool needsOptions;  // the socket did not take the connection options over from the listener
};

// Starts the coroutine that serves one accepted connection on this loop; called on the loop's
// own thread.
void startConnection(EventLoop& loop, const AcceptedSocket& socket,
                     const ConnectionContext& context);

}  // namespace server
