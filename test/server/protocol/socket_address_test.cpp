// The address string form of socket addresses and the RFC 5952 text of IPv6 addresses.
#include "server/protocol/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace server::protocol {
namespace {

// The check is EXPECT because ASSERT needs a function returning void. Malformed text therefore
// marks the test failed but still returns an address, and the caller runs on.
in6_addr v6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

in_addr v4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a;
}

// Parses the text and formats it again, so the spelling of the input (case, leading zeros, where
// "::" stands) is lost on the way in. What comes out depends on the 16 address bytes alone, which
// in6_addr holds in network order.
std::string format6(const char* text) {
  in6_addr a = v6(text);
  unsigned char bytes[16];
  std::memcpy(bytes, &a, 16);
  return formatIpv6(bytes);
}

TEST(FormatIpv6, Rfc5952) {
  struct Case {
    const char* input;
    std::string want;
    std::string note;
  };
  // The zero-run rules meet in "2001:0:0:1:0:0:0:1": a run of two zero groups comes first, but the
  // later run of three is longer, so the result is "2001:0:0:1::1". With runs of equal length the
  // first is compressed, and a lone zero group stays "0".
  const Case cases[] = {
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1", "zero run compressed"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", "leading zeros dropped"},
      {"2001:DB8::A:bC", "2001:db8::a:bc", "lower case"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "a single zero group stays"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "the longest run"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "the first of equal runs"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0", "a longer run later"},
      {"::", "::", "all zero"},
      {"::1", "::1", "loopback"},
      {"1::", "1::", "run at the end"},
      {"0:1:2:3:4:5:6:0", "0:1:2:3:4:5:6:0", "zero at both ends"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0", "no run of two"},
      {"fe80::1", "fe80::1", "link-local"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789",
       "no zeros"},
      {"f:f0:f00:f000::", "f:f0:f00:f000::", "group widths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(format6(c.input), c.want);
  }
}

// Every pattern of zero and non-zero groups, against the C library's own RFC 5952 text. The
// library gives "::a.b.c.d" and "::ffff:a.b.c.d" an IPv4 tail; the address string form prints
// mapped addresses dotted without formatIpv6, so those patterns are left out.
TEST(FormatIpv6, AgreesWithInetNtop) {
  // Bit g of the pattern makes group g non-zero, with group 0 leftmost in the text. Pattern 0x81
  // with value 0x1 gives "1::1".
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    // The values print with one, three and four hex digits, so dropping leading zeros is tried
    // along with the zero runs.
    for (unsigned value : {0x1u, 0xabcu, 0xffffu}) {
      unsigned char bytes[16] = {};
      for (int g = 0; g < 8; ++g) {
        if (pattern & (1u << g)) {
          // High byte first, as in network order: 0xabc is stored as 0x0a, 0xbc.
          bytes[2 * g] = static_cast<unsigned char>(value >> 8);
          bytes[2 * g + 1] = static_cast<unsigned char>(value);
        }
      }
      // Six leading zero groups with group 6 set is the form given a dotted tail. Pattern 0x80,
      // where only the last group is set, is still compared, as "::1" for value 0x1.
      bool compatible = (pattern & 0x3F) == 0 && (pattern & 0x40) != 0;
      bool mapped = (pattern & 0x1F) == 0 && (pattern & 0x20) != 0 && value == 0xffff;
      if (compatible || mapped) continue;
      char want[INET6_ADDRSTRLEN];
      // Fatal, since want would be uninitialized in the lines below if the call failed.
      ASSERT_NE(inet_ntop(AF_INET6, bytes, want, sizeof want), nullptr);
      SCOPED_TRACE(want);
      EXPECT_EQ(formatIpv6(bytes), want);
    }
  }
}

TEST(SocketAddress, AddressStringForm) {
  struct Case {
    SocketAddress address;
    std::string want;
    std::string note;
  };
  const Case cases[] = {
      {SocketAddress::ipv4(v4("192.0.2.10"), 8799), "192.0.2.10:8799", "IPv4"},
      {SocketAddress::ipv4(v4("0.0.0.0"), 0), "0.0.0.0:0", "IPv4 zeros"},
      {SocketAddress::ipv4(v4("255.255.255.255"), 65535), "255.255.255.255:65535", "IPv4 max"},
      {SocketAddress::ipv4(v4("10.0.0.1"), 80), "10.0.0.1:80", "no leading zeros"},
      {SocketAddress::ipv6(v6("::ffff:192.0.2.10"), 8799), "192.0.2.10:8799", "IPv4-mapped"},
      {SocketAddress::ipv6(v6("2001:db8::5"), 8799), "[2001:db8::5]:8799", "IPv6"},
      {SocketAddress::ipv6(v6("::"), 8799), "[::]:8799", "IPv6 wildcard"},
      {SocketAddress::ipv6(v6("::1"), 1), "[::1]:1", "IPv6 loopback"},
      {SocketAddress::ipv6(v6("::ffff:0:1.2.3.4"), 1), "[::ffff:0:102:304]:1", "not mapped"},
      {SocketAddress::ipv6(v6("fe80::1"), 8799, "lo"), "[fe80::1%lo]:8799", "zone by name"},
      {SocketAddress::ipv6(v6("fe80::1"), 8799, "4000000"), "[fe80::1%4000000]:8799",
       "zone by number"},
      {SocketAddress::ipv6(v6("fe80::1"), 8799, "interface-name-longer"),
       "[fe80::1%interface-name-]:8799", "no zone beyond an interface name's length"},
      {SocketAddress::noIp(8799), ":8799", "no IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.address.toString(), c.want);
  }
}

TEST(SocketAddress, FromSockaddr) {
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(8799);
  in4.sin_addr = v4("192.0.2.10");
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  in6.sin6_addr = v6("fe80::2");
  in6.sin6_scope_id = 7;
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  sockaddr_un local{};
  local.sun_family = AF_UNIX;

  // Folds an empty result into the word "nothing", so accepted and rejected inputs are checked by
  // the same string comparison.
  auto text = [](const sockaddr* a, socklen_t n) {
    auto address = SocketAddress::fromSockaddr(a, n);
    return address ? address->toString() : std::string("nothing");
  };
  auto* p4 = reinterpret_cast<const sockaddr*>(&in4);
  auto* p6 = reinterpret_cast<const sockaddr*>(&in6);
  EXPECT_EQ(text(p4, sizeof in4), "192.0.2.10:8799");
  // The zone by its index: only the kernel knows an interface's name.
  EXPECT_EQ(text(p6, sizeof in6), "[fe80::2%7]:443");
  // An unspecified family is accepted as an address without IP and with port 0, unlike AF_UNIX
  // below, which gives no address.
  EXPECT_EQ(text(&unspec, sizeof unspec), ":0");
  EXPECT_EQ(text(reinterpret_cast<const sockaddr*>(&local), sizeof local), "nothing");
  // One byte short of the family's structure is enough for rejection, even though the family and
  // port are present.
  EXPECT_EQ(text(p4, sizeof in4 - 1), "nothing");
  EXPECT_EQ(text(p6, sizeof in6 - 1), "nothing");
  // A single byte doesn't cover the family field, so the length has to be checked before the
  // family is read.
  EXPECT_EQ(text(p4, 1), "nothing");
  EXPECT_EQ(text(nullptr, 0), "nothing");
}

}  // namespace
}  // namespace server::protocol
