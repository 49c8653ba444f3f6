// The readiness notification of the service manager's protocol: one datagram to the AF_UNIX socket
// that NOTIFY_SOCKET names, carrying newline-separated assignments.
#include "cmd/redirector/readiness.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace cmd {

std::optional<NotifyAddress> notifyAddress(std::string_view value) {
  NotifyAddress result{};
  result.address.sun_family = AF_UNIX;
  // sun_path is 108 bytes; a name that fills it leaves no NUL, which some readers of the address
  // need, so the longest value taken is 107 bytes.
  if (value.size() < 2 || value.size() >= sizeof result.address.sun_path) return std::nullopt;
  if (value.front() != '/' && value.front() != '@') return std::nullopt;
  std::memcpy(result.address.sun_path, value.data(), value.size());
  auto length = offsetof(sockaddr_un, sun_path) + value.size();
  if (value.front() == '@') {
    result.address.sun_path[0] = '\0';
  } else {
    ++length;  // the terminating NUL, already there
  }
  result.length = static_cast<socklen_t>(length);
  return result;
}

void notifyReady() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return;
  std::optional<NotifyAddress> target = notifyAddress(value);
  if (!target) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A send to a socket whose queue is full waits for room. A manager busy for a moment (many
  // units reporting at once) is worth a short wait, but a reader that never reads must not hold
  // up serving: after a second the message is given up.
  timeval patience{};
  patience.tv_sec = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const std::string message = "READY=1\nMAINPID=" + std::to_string(::getpid());
  while (::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&target->address), target->length) < 0 &&
         errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace cmd
