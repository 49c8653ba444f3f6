// The acceptor on a real listening socket: a Unix stream socket with a kernel-chosen abstract
// name, so that no port is involved, and accept4 behaves as on TCP.
#include "server/io/accept_loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace server::io {
namespace {

class AcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_.descriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only the family: the kernel binds a unique abstract name.
    ASSERT_EQ(
        ::bind(listener_.descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)),
        0);
    ASSERT_EQ(::listen(listener_.descriptor, 128), 0);
    socklen_t length = sizeof address_;
    ASSERT_EQ(::getsockname(listener_.descriptor, reinterpret_cast<sockaddr*>(&address_), &length),
              0);
    addressLength_ = length;
  }

  void TearDown() override {
    for (int fd : clients_) ::close(fd);
    for (int fd : accepted_) ::close(fd);
    ::close(listener_.descriptor);
  }

  void connectClients(int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address_), addressLength_), 0);
      clients_.push_back(fd);
    }
  }

  Acceptor makeAcceptor() {
    return Acceptor(listener_, [this](int fd) { accepted_.push_back(fd); });
  }

  static Acceptor::TimePoint now() { return std::chrono::steady_clock::now(); }

  Listener listener_;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::vector<int> clients_;
  std::vector<int> accepted_;
};

TEST_F(AcceptorTest, TakesWhatWaitsAndWaitsForTheNextReport) {
  connectClients(3);
  Acceptor acceptor = makeAcceptor();
  // Connections queued before serving began are taken without a report.
  EXPECT_TRUE(acceptor.pending());
  EXPECT_EQ(acceptor.timeout(now()), 0);
  EXPECT_FALSE(acceptor.acceptPending(now()));
  EXPECT_EQ(accepted_.size(), 3u);
  EXPECT_FALSE(acceptor.pending()) << "the EAGAIN proved the queue empty";
  EXPECT_EQ(acceptor.timeout(now()), -1) << "only the socket can tell of the next one";
  connectClients(1);
  EXPECT_FALSE(acceptor.acceptPending(now()));
  EXPECT_EQ(accepted_.size(), 3u) << "no report, no accept";
  acceptor.readable();
  EXPECT_FALSE(acceptor.acceptPending(now()));
  EXPECT_EQ(accepted_.size(), 4u);
  // A report with nothing queued (the last connection had already been taken): the EAGAIN
  // changes nothing.
  acceptor.readable();
  EXPECT_FALSE(acceptor.acceptPending(now()));
  EXPECT_EQ(accepted_.size(), 4u);
  EXPECT_FALSE(acceptor.pending());
  for (int fd : accepted_) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "accepted sockets are non-blocking";
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "and closed on exec";
  }
}

TEST_F(AcceptorTest, TakesABatchARound) {
  connectClients(3);
  Acceptor acceptor = makeAcceptor();
  EXPECT_FALSE(acceptor.acceptPending(now()));
  EXPECT_EQ(accepted_.size(), 3u);
  EXPECT_FALSE(acceptor.pending()) << "the EAGAIN proved the queue empty";

  // More than a round takes: the rest stays pending, and the loop must not wait for a report.
  connectClients(70);
  acceptor.readable();
  EXPECT_FALSE(acceptor.acceptPending(now()));
  EXPECT_EQ(accepted_.size(), 3u + 64u);
  EXPECT_TRUE(acceptor.pending());
  EXPECT_EQ(acceptor.timeout(now()), 0);
  EXPECT_FALSE(acceptor.acceptPending(now()));
  EXPECT_EQ(accepted_.size(), 3u + 70u);
  EXPECT_FALSE(acceptor.pending());
}

TEST_F(AcceptorTest, FailureThatIsNotRetriedEndsServing) {
  // A socket that does not listen: accept4 fails with EINVAL, which no retry mends.
  int notListening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(notListening, 0);
  Listener listener;
  listener.descriptor = notListening;
  listener.ipv6 = true;
  listener.port = 8799;
  Acceptor acceptor(listener, [](int fd) { ::close(fd); });
  MaybeError error = acceptor.acceptPending(now());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "accept tcp [::]:8799: accept4: invalid argument");
  ::close(notListening);
}

}  // namespace
}  // namespace server::io
