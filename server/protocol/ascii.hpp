// ASCII helpers for the protocol's bytes: case folding, decimal and hexadecimal digits, and the
// formatting of numbers. Locale-free on purpose: header names, hosts and escapes are ASCII
// whatever the process's locale says. One definition of each digit test and each digit writer,
// so that the parsers and writers of the tree cannot drift apart on what a digit is.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server::protocol {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when folded to lower case, byte for byte otherwise.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// "0" to "9" only: no sign, no other script's digits, whatever the locale.
constexpr bool isDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

namespace detail {

// Indexed by byte: escapes and chunk sizes decode a digit with one load, not three ranges.
inline constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    table[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<std::int8_t>(c - 'a' + 10);
  }
  return table;
}();

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

}  // namespace detail

// 0 to 15, or -1 for a byte that is no hexadecimal digit (either case).
constexpr int hexValue(char c) {
  return detail::kHexValues[static_cast<unsigned char>(c)];
}

constexpr bool isHexDigit(char c) {
  return hexValue(c) >= 0;
}

// The lower-case digit of the low four bits of `nibble`.
constexpr char hexDigit(unsigned nibble) {
  return detail::kLowerHexDigits[nibble & 0xF];
}

// The upper-case digit, which percent-encoding prefers (RFC 3986 section 2.1).
constexpr char upperHexDigit(unsigned nibble) {
  return detail::kUpperHexDigits[nibble & 0xF];
}

// Appends `value` in decimal, without leading zeros ("0" for zero).
inline void appendDecimal(std::string& out, std::uint64_t value) {
  char digits[20];  // 2^64 - 1 has 20 digits
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Appends `value` in lower-case hexadecimal, without leading zeros ("0" for zero).
inline void appendHex(std::string& out, std::uint64_t value) {
  char digits[16];
  const int count = value == 0 ? 1 : (static_cast<int>(std::bit_width(value)) + 3) / 4;
  for (int i = count - 1; i >= 0; --i, value >>= 4)
    digits[i] = hexDigit(static_cast<unsigned>(value));
  out.append(digits, static_cast<std::size_t>(count));
}

}  // namespace server::protocol
