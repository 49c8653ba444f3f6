// The ASCII helpers: digit tests and values over every byte, and the digits they write.
#include "server/protocol/ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace server::protocol {
namespace {

// Every byte against the definition written out by hand: a table built wrongly shows up here.
TEST(AsciiDigits, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(hexValue(c), want);
    EXPECT_EQ(isHexDigit(c), want >= 0);
    EXPECT_EQ(isDecimalDigit(c), b >= '0' && b <= '9');
  }
}

TEST(AsciiDigits, WrittenDigitsReadBack) {
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    SCOPED_TRACE(nibble);
    EXPECT_EQ(hexValue(hexDigit(nibble)), static_cast<int>(nibble));
    EXPECT_EQ(hexValue(upperHexDigit(nibble)), static_cast<int>(nibble));
    EXPECT_FALSE(hexDigit(nibble) >= 'A' && hexDigit(nibble) <= 'F');
    EXPECT_FALSE(upperHexDigit(nibble) >= 'a' && upperHexDigit(nibble) <= 'f');
  }
  // Only the low four bits count.
  EXPECT_EQ(hexDigit(0x1A), 'a');
  EXPECT_EQ(upperHexDigit(0xF0), '0');
}

TEST(AsciiNumbers, DecimalAndHex) {
  struct Case {
    std::uint64_t value;
    std::string decimal;
    std::string hex;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {9, "9", "9"},
      {10, "10", "a"},
      {15, "15", "f"},
      {16, "16", "10"},
      {255, "255", "ff"},
      {0xABCD, "43981", "abcd"},
      {0x10000, "65536", "10000"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal);
    std::string out = "x";  // appended to, never replaced
    appendDecimal(out, c.value);
    EXPECT_EQ(out, "x" + c.decimal);
    out = "x";
    appendHex(out, c.value);
    EXPECT_EQ(out, "x" + c.hex);
  }
}

}  // namespace
}  // namespace server::protocol
