// The standard logger.
#include "server/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace server {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(descriptor, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A standard error that the parent left non-blocking, momentarily full: wait for room, as
      // a blocking one would, rather than lose the line. The write after the wait is whole
      // again (a pipe takes a line of up to PIPE_BUF bytes at once or not at all).
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd room{descriptor, POLLOUT, 0};
        if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
    if (n == 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string formatLogLine(const std::tm& local, std::string_view message) {
  // Room for six fields of any int value, so that a time out of range is printed whole rather
  // than cut; the sums are taken in long so that they cannot overflow.
  char stamp[96];
  int n = std::snprintf(stamp, sizeof stamp, "%04ld/%02ld/%02d %02d:%02d:%02d ",
                        long{local.tm_year} + 1900, long{local.tm_mon} + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

std::time_t wallClockSecond() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

void logLine(std::string_view message) {
  std::time_t now = wallClockSecond();
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = formatLogLine(local, message);
  std::lock_guard lock(logMutex());
  writeAll(STDERR_FILENO, line);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::exit(1);
}

}  // namespace server
