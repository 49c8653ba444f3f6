// Request host validation: the host name, IPv4 and IPv6 literal rules, and the host/port split.
#include "redirect/redirect_host.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "server/protocol/ascii.hpp"

namespace redirect {

namespace {

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Byte classes, one table lookup per byte instead of a chain of comparisons.
enum : std::uint8_t {
  kReject = 1 << 0,  // never allowed anywhere in a request host, port included
  kColon = 1 << 1,
  kLabel = 1 << 2,  // ASCII letter, digit or hyphen
};

constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> table{};
  // Bytes that would end the authority, start a path, query, fragment or user info, or split a
  // header list: any of them means the client's text cannot be a plain host.
  for (unsigned char c : std::string_view("\r\n\t /\\@,;#?")) table[c] |= kReject;
  table[':'] |= kColon;
  for (int c = '0'; c <= '9'; ++c) table[c] |= kLabel;
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kLabel;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kLabel;
  table['-'] |= kLabel;
  return table;
}();

constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = server::protocol::asciiLower(static_cast<char>(c));
  }
  return table;
}();

inline std::uint8_t classOf(char c) {
  return kClass[static_cast<unsigned char>(c)];
}

bool labelFits(std::string_view name, std::size_t begin, std::size_t end) {
  const std::size_t length = end - begin;
  return length >= 1 && length <= kMaxLabelBytes && name[begin] != '-' && name[end - 1] != '-';
}

// Checks the host name rules and writes the lower-cased name into `out` in the same pass. A
// leading, trailing or doubled dot shows up as an empty label. Bytes of 0x80 and above are not
// label bytes, so non-ASCII and invalid UTF-8 both fail here.
bool writeLowerHostName(std::string_view name, std::string& out) {
  const std::size_t size = name.size();
  if (size == 0 || size > kMaxNameBytes) return false;
  out.resize(size);
  char* lowered = out.data();
  std::size_t labelBegin = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = name[i];
    if (c == '.') {
      if (!labelFits(name, labelBegin, i)) return false;
      labelBegin = i + 1;
    } else if ((classOf(c) & kLabel) == 0) {
      return false;
    }
    lowered[i] = kLower[static_cast<unsigned char>(c)];
  }
  return labelFits(name, labelBegin, size);
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (text.front() == '[') {
    // "]" must be followed directly by the last colon, which also refuses a "]" at the very end
    // and a second colon after the port colon.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    if (text.find('[', 1) != std::string_view::npos) return std::nullopt;
    if (text.find(']', close + 1) != std::string_view::npos) return std::nullopt;
    return HostPort{text.substr(1, close - 1), text.substr(colon + 1)};
  }
  if (text.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

bool isDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (!server::protocol::isDecimalDigit(c)) return false;
  }
  const std::size_t significant = text.find_first_not_of('0');
  if (significant == std::string_view::npos) return true;
  text.remove_prefix(significant);
  // Digit strings of equal length order as their values do.
  constexpr std::string_view kMaxPositive = "9223372036854775807";
  constexpr std::string_view kMaxNegative = "9223372036854775808";
  if (text.size() != kMaxPositive.size()) return text.size() < kMaxPositive.size();
  return text <= (negative ? kMaxNegative : kMaxPositive);
}

bool redirectHost(std::string_view requestHost, std::string& out) {
  out.clear();
  if (requestHost.empty()) return false;

  std::uint8_t seen = 0;
  std::size_t colons = 0;
  for (char c : requestHost) {
    const std::uint8_t byteClass = classOf(c);
    seen |= byteClass;
    colons += (byteClass & kColon) != 0;
  }
  if ((seen & kReject) != 0) return false;

  // The form is chosen by the first byte and the number of colons. An IPv6 literal must come in
  // brackets: bare, its colons could not be told apart from a port.
  std::string_view candidate = requestHost;
  if (requestHost.front() == '[') {
    const std::optional<HostPort> split = splitHostPort(requestHost);
    if (!split) return false;
    // The port of the bracketed form is deliberately not examined.
    candidate = split->host;
  } else if (colons == 1) {
    const std::optional<HostPort> split = splitHostPort(requestHost);
    if (!split || !isDecimal(split->port)) return false;
    candidate = split->host;
  } else if (colons > 1) {
    return false;
  }

  // IP literals keep the client's bytes, hexadecimal case included.
  if (isIpLiteral(candidate)) {
    out.assign(candidate);
    return true;
  }
  if (writeLowerHostName(candidate, out)) return true;
  out.clear();
  return false;
}

std::string redirectHost(std::string_view requestHost) {
  std::string host;
  redirectHost(requestHost, host);
  return host;
}

}  // namespace redirect
