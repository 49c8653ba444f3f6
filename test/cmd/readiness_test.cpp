// The address that NOTIFY_SOCKET names: its forms and the limits of sun_path.
#include "cmd/redirector/readiness.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace cmd {
namespace {

TEST(NotifyAddress, TakesPathsAndAbstractNamesThatFitSunPath) {
  struct Case {
    std::string value;
    bool named;
    std::string_view note;
  };
  const std::string longest = "/" + std::string(106, 'n');  // 107 bytes, the NUL in byte 108
  const Case cases[] = {
      {"/run/systemd/notify", true, "a path"},
      {"@redirector/notify", true, "an abstract name"},
      {"/a", true, "the shortest path"},
      {"@a", true, "the shortest abstract name"},
      {longest, true, "a path that leaves just the NUL"},
      {"@" + longest.substr(1), true, "an abstract name of the same length"},
      {longest + "n", false, "a path that would fill sun_path"},
      {"@" + longest, false, "an abstract name that would fill it"},
      {"", false, "empty"},
      {"/", false, "a lone slash"},
      {"@", false, "a lone at sign"},
      {"run/systemd/notify", false, "a relative path"},
      {"vsock:2:1234", false, "not an AF_UNIX address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto address = notifyAddress(c.value);
    ASSERT_EQ(address.has_value(), c.named);
    if (!address) continue;
    EXPECT_EQ(address->address.sun_family, AF_UNIX);
    const std::size_t base = offsetof(sockaddr_un, sun_path);
    if (c.value.front() == '@') {
      // Every byte within the length is the name: a leading NUL, the rest, and nothing after it.
      ASSERT_EQ(address->length, base + c.value.size());
      EXPECT_EQ(address->address.sun_path[0], '\0');
      EXPECT_EQ(std::string_view(address->address.sun_path + 1, c.value.size() - 1),
                std::string_view(c.value).substr(1));
    } else {
      ASSERT_EQ(address->length, base + c.value.size() + 1);
      EXPECT_EQ(std::string_view(address->address.sun_path), c.value);
    }
  }
}

}  // namespace
}  // namespace cmd
