// The listening socket.
#include "server/io/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/protocol/ascii.hpp"

namespace server::io {
namespace {

// Makes the TCP socket the service accepts from and tunes the sockets that come out of it.
// openListener relies on two facts found once per process, what the network stack supports and the
// kernel's backlog limit, to choose the address family and queue length. It hands out a Listener
// once socket, SO_REUSEADDR, bind and listen have all succeeded; whoever holds it then owns the
// descriptor until closeListener. The accepting side uses hasConnectionOptions to see whether an
// accepted socket took over the listener's options, and setConnectionOptions where it did not.
constexpr int kDefaultBacklog = 128;
constexpr int kKeepAliveIdle = 15;
constexpr int kKeepAliveInterval = 15;
constexpr int kKeepAliveCount = 9;

struct StackSupport {
  bool ipv4 = true;
  bool ipv4Mapped = false;
};

// Found out once by trial: whether an IPv4 socket can be made at all, and whether an IPv6
// socket with IPv6-only off can bind the IPv4 loopback address in its mapped form.
StackSupport probeStack() {
  StackSupport support;
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) {
    // Only the two errors that mean the family is missing count as no IPv4. A failure such as
    // EMFILE leaves ipv4 true, so a passing shortage does not change the family that openListener
    // picks.
    support.ipv4 = !(errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
  } else {
    ::close(v4);
  }
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 >= 0) {
    int off = 0;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    // Two 0xff bytes, then 127, 0, 0, 1, spell ::ffff:127.0.0.1. The port stays 0, so the kernel
    // picks a free one and the trial cannot fail because a port is taken.
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    mapped.sin6_addr.s6_addr[12] = 127;
    mapped.sin6_addr.s6_addr[15] = 1;
    support.ipv4Mapped = ::bind(v6, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) == 0;
    ::close(v6);
  }
  return support;
}

// The parts are compared as numbers: "4.0.9" is before 4.1, "4.19.0" is not. When the release
// cannot be read the kernel counts as newer, and the backlog is not capped.
bool kernelBefore41() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major < 4 || (major == 4 && minor < 1);
}

int readBacklog() {
  int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefaultBacklog;
  char text[64];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return kDefaultBacklog;
  return backlogFromSomaxconn(std::string_view(text, static_cast<std::size_t>(n)),
                              kernelBefore41());
}

Error listenError(std::uint16_t port, const char* step, int error) {
  return Error{"listen tcp :" + std::to_string(port) + ": " + step + ": " + errnoText(error)};
}

}  // namespace

int backlogFromSomaxconn(std::string_view text, bool before41) {
  std::string_view line = text.substr(0, text.find('\n'));
  std::size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return kDefaultBacklog;
  constexpr long kBig = 0xFFFFFF;
  long n = 0;
  std::size_t i = start;
  for (; i < line.size() && protocol::isDecimalDigit(line[i]); ++i) {
    n = n * 10 + (line[i] - '0');
    // Stopping here keeps n from overflowing however many digits follow: before a step n is at
    // most 16777214, so after it at most 167772149, which fits even a 32-bit long.
    if (n >= kBig) break;
  }
  // With i still at start the field has no leading digit, as in "-1". "4096\n" passes and gives
  // 4096; "100000" gives 65535 before 4.1 and 100000 from then on.
  if (i == start || n == 0 || n >= kBig) return kDefaultBacklog;
  if (n > 65535 && before41) return 65535;
  return static_cast<int>(n);
}

std::string Listener::address() const {
  return (ipv6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
}

std::variant<Listener, Error> openListener(std::uint16_t port) {
  static const StackSupport support = probeStack();
  static const int backlog = readBacklog();

  Listener listener;
  listener.port = port;
  // A system with IPv6 turned off fails the mapped trial but still has IPv4, so it gets 0.0.0.0.
  listener.ipv6 = support.ipv4Mapped || !support.ipv4;
  int family = listener.ipv6 ? AF_INET6 : AF_INET;
  // Non-blocking: the accepting event loop waits for it along with its connections.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return listenError(port, "socket", errno);

  auto fail = [&](const char* step) {
    // Saved first, because close may overwrite errno and the message would then name the wrong
    // error.
    int error = errno;
    ::close(fd);
    return listenError(port, step, error);
  };
  if (listener.ipv6) {
    // One socket for both families; where the option cannot be changed the socket still serves
    // IPv6, so its failure is no reason to give up.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // A restart must not wait for the old connections' TIME_WAIT to end.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");

  // Handed on to accepted sockets; where that fails they get them one by one.
  setConnectionOptions(fd);

  int bound;
  if (listener.ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) return fail("bind");
  if (::listen(fd, backlog) != 0) return fail("listen");
  listener.descriptor = fd;
  return listener;
}

void setConnectionOptions(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = kKeepAliveIdle, interval = kKeepAliveInterval, count = kKeepAliveCount;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Reads the options back from the socket; a single keep-alive value that differs, say an idle time
// of 7200 instead of 15, is enough for false.
bool hasConnectionOptions(int fd) {
  auto option = [fd](int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
  };
  return option(IPPROTO_TCP, TCP_NODELAY) != 0 && option(SOL_SOCKET, SO_KEEPALIVE) != 0 &&
         option(IPPROTO_TCP, TCP_KEEPIDLE) == kKeepAliveIdle &&
         option(IPPROTO_TCP, TCP_KEEPINTVL) == kKeepAliveInterval &&
         option(IPPROTO_TCP, TCP_KEEPCNT) == kKeepAliveCount;
}

void closeListener(Listener& listener) {
  if (listener.descriptor >= 0) ::close(listener.descriptor);
  // Makes a second call do nothing, where closing the old number again could hit a descriptor
  // opened since.
  listener.descriptor = -1;
}

}  // namespace server::io
