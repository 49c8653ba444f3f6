// Local addresses as the kernel reports them: an IPv6 zone by its interface's name.
#include "server/io/local_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

namespace server::io {
namespace {

// Compares the text made from a socket address with the expected string, first for addresses
// filled in by hand and then for one that the kernel gave a bound socket. This helper turns a
// failed read into a word, so it shows as a mismatch instead of a crash.
std::string text(const sockaddr_in6& address) {
  auto read = addressOf(reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return read ? read->toString() : "nothing";
}

TEST(LocalAddress, ZoneByNameOrByIndex) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(8799);
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr), 1);
  v6.sin6_scope_id = if_nametoindex("lo");
  // Zero is what if_nametoindex returns for an unknown name, and it also means no zone, so the
  // next check would fail misleadingly.
  ASSERT_NE(v6.sin6_scope_id, 0u);
  EXPECT_EQ(text(v6), "[fe80::1%lo]:8799");
  // An index that names no interface: well past any that a test machine has.
  v6.sin6_scope_id = 4000000;
  ASSERT_EQ(if_indextoname(v6.sin6_scope_id, std::string(IF_NAMESIZE, '\0').data()), nullptr);
  EXPECT_EQ(text(v6), "[fe80::1%4000000]:8799");
  v6.sin6_scope_id = 0;
  EXPECT_EQ(text(v6), "[fe80::1]:8799");
}

TEST(LocalAddress, OfAConnectedSocket) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  // The bind asked for port 0, so the port the kernel picked has to be read back.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length), 0);
  auto read = localAddressOf(listener);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->toString(), "127.0.0.1:" + std::to_string(ntohs(any.sin_port)));
  ::close(listener);
  EXPECT_FALSE(localAddressOf(listener).has_value());
}

}  // namespace
}  // namespace server::io
