// The parts of an event loop that every backend shares: the deadline lists and the hand-off
// queue with its wake-ups.
#include "server/io/event_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace server::io {
namespace {

using Ms = std::chrono::milliseconds;

// Tests the deadline lists and the hand-off queue without real waiting or I/O. Deadlines are armed
// and expired at made-up times, so results do not depend on the machine's speed. For the queue, a
// loop is built on a backend that merely counts wake-ups; the test plays the loop's thread and
// takes the descriptors itself. These durations, 5 s, 30 s and 500 ms, are the basis of the
// expected times below.
const LoopSettings kSettings{Ms(5000), Ms(30000), Ms(500)};
// The clock's epoch serves as time zero; the real clock is not read.
const Clock::time_point kStart{};

// Takes fractions, so that a case can stand just before a deadline, such as 4999.9 ms.
Clock::time_point at(double ms) {
  return kStart +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// One step's deadline for one of a few connections, at a time in milliseconds.
struct Arm {
  // Index into the test's array of links; each link stands for one connection.
  int link;
  Deadline kind;
  // Matters only if the same kind is already armed: true counts from now, false keeps the old
  // time.
  bool restart;
  double atMs;
};

TEST(DeadlineLists, ArmAndExpire) {
  struct Case {
    std::vector<Arm> arms;
    double expireAtMs;
    std::vector<int> want;  // the links that have passed by then
    std::string note;
  };
  // The due time is the arming time plus the duration of the kind. With idle armed at 0 and linger
  // at 100 without restart, the kind changes, so the link is due at 100 + 500 = 600 ms, not at
  // 30000.
  const Case cases[] = {
      {{{0, Deadline::header, true, 0}}, 5000, {0}, "a header deadline passes 5 s after arming"},
      {{{0, Deadline::header, true, 0}}, 4999.9, {}, "and not a moment before"},
      {{{0, Deadline::idle, true, 0}}, 30000, {0}, "idle: 30 s"},
      {{{0, Deadline::linger, true, 0}}, 500, {0}, "linger: 500 ms"},
      {{{0, Deadline::header, true, 0}, {0, Deadline::header, false, 3000}},
       5000,
       {0},
       "the armed kind without restart keeps its time"},
      {{{0, Deadline::header, true, 0}, {0, Deadline::header, true, 3000}},
       5000,
       {},
       "a restart arms it afresh"},
      {{{0, Deadline::idle, true, 0}, {0, Deadline::linger, false, 100}},
       600,
       {0},
       "another kind replaces the armed one"},
      {{{0, Deadline::header, true, 0}, {0, Deadline::none, false, 10}}, 60000, {}, "none disarms"},
      {{{0, Deadline::header, true, 0},
        {1, Deadline::header, true, 10},
        {2, Deadline::header, true, 20},
        {1, Deadline::none, false, 30}},
       5020,
       {0, 2},
       "disarming the middle of a list keeps the others linked"},
      {{{0, Deadline::header, true, 0},
        {1, Deadline::header, true, 10},
        {2, Deadline::header, true, 20},
        {0, Deadline::none, false, 30},
        {2, Deadline::none, false, 30}},
       5020,
       {1},
       "disarming both ends"},
      {{{0, Deadline::idle, true, 0},
        {1, Deadline::header, true, 0},
        {2, Deadline::linger, true, 0}},
       4000,
       {2},
       "each list by its own duration"},
      {{{0, Deadline::header, true, 0}, {1, Deadline::header, true, 10}},
       5005,
       {0},
       "a list expires from its front only as far as has passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    DeadlineLists lists(kSettings);
    DeadlineLink links[3];
    for (const Arm& arm : c.arms) {
      lists.apply(links[arm.link], arm.kind, arm.restart, at(arm.atMs));
    }
    std::vector<int> got;
    // Each call hands out one expired link and takes it off its list; null ends the loop once
    // nothing more has passed.
    while (DeadlineLink* link = lists.takeExpired(at(c.expireAtMs))) {
      EXPECT_EQ(link->kind, Deadline::none) << "an expired deadline is disarmed";
      // The returned pointer points into the links array, so the difference is the connection's
      // index.
      got.push_back(static_cast<int>(link - links));
    }
    // Sorted because the order in which the lists are searched is not part of what is tested.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    // What has not passed is still armed and can be disarmed, once; nothing is left after.
    for (DeadlineLink& link : links) {
      // The second call meets a link that is in no list and must leave the neighbours alone.
      lists.disarm(link);
      lists.disarm(link);
    }
    EXPECT_EQ(lists.timeout(at(c.expireAtMs)), -1);
    // A time far past every duration would bring out a link that was left behind.
    EXPECT_EQ(lists.takeExpired(at(1e9)), nullptr);
  }
}

TEST(DeadlineLists, TimeoutUntilTheEarliest) {
  struct Case {
    std::vector<Arm> arms;
    double nowMs;
    int want;
    std::string note;
  };
  // The wait is rounded up, because one that ended early would find nothing due and have to start
  // again. At 4999.2 ms 0.8 ms remain, giving 10; at 3.5 ms 4996.5 remain, giving 5000. A due or
  // overdue deadline gives 0, and -1 means no limit.
  const Case cases[] = {
      {{}, 0, -1, "none armed: wait without a time-out"},
      {{{0, Deadline::header, true, 0}}, 0, 5000, "just armed"},
      {{{0, Deadline::header, true, 0}}, 4999.2, 10, "rounded up to whole 10 ms"},
      {{{0, Deadline::header, true, 0}}, 3.5, 5000, "so the wait ends after it"},
      {{{0, Deadline::header, true, 0}}, 5000, 0, "due"},
      {{{0, Deadline::header, true, 0}}, 7000, 0, "overdue"},
      {{{0, Deadline::header, true, 0}, {1, Deadline::linger, true, 100}},
       100,
       500,
       "the earliest of all lists, though armed later"},
      {{{0, Deadline::linger, true, 0}, {0, Deadline::none, false, 0}}, 0, -1, "disarmed again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    DeadlineLists lists(kSettings);
    DeadlineLink links[2];
    for (const Arm& arm : c.arms) {
      lists.apply(links[arm.link], arm.kind, arm.restart, at(arm.atMs));
    }
    EXPECT_EQ(lists.timeout(at(c.nowMs)), c.want);
  }
}

// A backend without I/O: it counts the loop's wake-ups.
class CountingBackend final : public Backend {
 public:
  // The loop owns the backend, so the count lives outside it, where the test can read it.
  explicit CountingBackend(int& wakes) : wakes_(wakes) {}
  MaybeError begin() override { return std::nullopt; }
  void wait(int) override {}
  void report(Reports&) override {}
  bool busy() const override { return false; }
  bool adopt(Record&) override { return true; }
  bool sendsLater() const override { return false; }
  Sent startSend(Record&, std::string_view, bool) override { return {Sent::Kind::failed, 0}; }
  bool waitForRoom(Record&) override { return false; }
  void inputWanted(Record&) override {}
  void shutdownSending(Record&) override {}
  void close(Record&) override {}
  bool releasable(const Record&) const override { return true; }
  void wake() override { ++wakes_; }
  MaybeError watchListener(int) override { return std::nullopt; }
  void listenerServed(bool) override {}

 private:
  int& wakes_;
};

const ConnectionSettings kConnectionSettings{};

// A loop whose thread never runs: the test takes the hand-offs itself.
struct CountingLoop {
  // Must stay before the loop: members are initialised in order and destroyed in reverse, and the
  // backend keeps a reference to this count.
  int wakes = 0;
  EventLoop loop{kConnectionSettings, kSettings, std::make_unique<CountingBackend>(wakes)};
  void handOff(int fd, const ConnectionContext& context) { loop.handOff(fd, context); }
  std::vector<HandOff>& take() { return loop.takeHandOffs(); }
};

// An eventfd is a real descriptor that needs no peer or file, enough to see whether it gets
// closed.
int openDescriptor() {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// Only EBADF means closed. The kernel reuses numbers, so a descriptor opened after the close could
// make the old number look open.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(HandOff, OneWakeUpPerBatch) {
  int first = openDescriptor(), second = openDescriptor(), third = openDescriptor();
  {
    // The inner block ends the loop's life before the checks below, as its destructor is under
    // test too.
    CountingLoop loop;
    loop.handOff(first, {});
    loop.handOff(second, {});
    EXPECT_EQ(loop.wakes, 1) << "the second hand-off found the loop woken already";

    std::vector<HandOff>& taken = loop.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].fd, first);
    EXPECT_EQ(taken[1].fd, second);
    // The test now owns both descriptors and closes them itself at the end.
    for (HandOff& handOff : taken) handOff.fd = -1;  // adopted
    EXPECT_TRUE(loop.take().empty());

    // Left in the queue on purpose, so that the loop is destroyed while it still owns a
    // descriptor.
    loop.handOff(third, {});
    EXPECT_EQ(loop.wakes, 2) << "the queue was taken: a new batch needs a wake-up";
  }
  // The loop ended with the third still queued: it closed that one and no other.
  EXPECT_FALSE(isOpen(third));
  EXPECT_TRUE(isOpen(first));
  EXPECT_TRUE(isOpen(second));
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace server::io
