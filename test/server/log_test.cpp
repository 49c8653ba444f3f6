// The log line: local date and time, the message, one line feed.
#include "server/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

namespace server {
namespace {

// The fields as std::tm holds them: years since 1900, months from 0.
std::tm raw(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  return raw(year - 1900, month - 1, day, hour, minute, second);
}

TEST(LogLine, Format) {
  struct Case {
    std::tm time;
    std::string message;
    std::string want;
    std::string note;
  };
  const std::string startup = "HTTP redirect listening on :8799 -> HTTPS :8800 uid=65534 gid=65534";
  const Case cases[] = {
      {at(2025, 3, 9, 7, 5, 2), startup, "2025/03/09 07:05:02 " + startup + "\n", "start-up"},
      {at(1999, 12, 31, 23, 59, 59), "x", "1999/12/31 23:59:59 x\n", "two digits each"},
      {at(2025, 1, 1, 0, 0, 0), "serve: done\n", "2025/01/01 00:00:00 serve: done\n",
       "no extra line feed"},
      {at(2025, 1, 1, 0, 0, 0), "a\n\n", "2025/01/01 00:00:00 a\n\n", "message kept whole"},
      {at(2025, 1, 1, 0, 0, 0), "a\nb", "2025/01/01 00:00:00 a\nb\n", "inner line feed"},
      {at(2025, 1, 1, 0, 0, 0), "", "2025/01/01 00:00:00 \n", "empty message"},
      {at(987, 6, 5, 4, 3, 2), "old", "0987/06/05 04:03:02 old\n", "four-digit year"},
      {raw(INT_MAX, INT_MAX, INT_MIN, -1, 100, 61), "x",
       "2147485547/2147483648/-2147483648 -1:100:61 x\n", "fields out of range printed whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(formatLogLine(c.time, c.message), c.want);
  }
}

// Whether the thread waits in poll (or ppoll, where the C library polls through it).
bool waitsInPoll(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  file >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// A parent may hand over a standard error that is non-blocking, and a reader that is slow for a
// moment leaves it full: the line waits for room instead of being lost.
TEST(WriteAll, WaitsForRoomWhereANonBlockingPipeIsFull) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string page(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(ends[1], page.data(), page.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);

  const std::string line = "2026/12/18 02:00:00 http: a line that must not be lost\n";
  std::atomic<pid_t> writer{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    writer = ::gettid();
    writeAll(ends[1], line);
    done = true;
  });
  while (!done && (writer == 0 || !waitsInPoll(writer))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string got;
  char buffer[8192];
  for (;;) {
    const bool wasDone = done;
    ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (wasDone) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  thread.join();
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_EQ(got.size(), filled + line.size());
  EXPECT_EQ(got.substr(filled), line);
}

}  // namespace
}  // namespace server

// Log lines and the Date field take the second from here. The clock as of the kernel's last tick
// (what time() reads) still shows the second before for a few milliseconds after a new one has
// begun, so the moment just after a second begins is the one to check.
TEST(WallClock, ShowsANewSecondAsSoonAsItBegins) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::time_t before = now.tv_sec;
  while (now.tv_sec == before) clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_GE(server::wallClockSecond(), now.tv_sec);
}
