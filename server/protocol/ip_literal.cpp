// IP address literals in their strict text forms.
#include "server/protocol/ip_literal.hpp"

#include <cstddef>

#include "server/protocol/ascii.hpp"

namespace server::protocol {

bool isIpv4Literal(std::string_view text) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i == size || text[i] != '.') return false;
      ++i;
    }
    const std::size_t begin = i;
    unsigned value = 0;
    while (i < size && i - begin < 3 && isDecimalDigit(text[i])) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t length = i - begin;
    if (length == 0 || value > 255 || (length > 1 && text[begin] == '0')) return false;
  }
  return i == size;
}

bool isIpv6Literal(std::string_view text) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  int groups = 0;  // an IPv4 tail counts as two
  bool compressed = false;
  if (size >= 2 && text[0] == ':' && text[1] == ':') {
    compressed = true;
    i = 2;
    if (i == size) return true;  // "::", the all-zero address
  }
  // Each round reads one group (or the IPv4 tail) and the separator after it. A single colon at
  // either end, or a third colon in a row, leaves an empty group and fails there.
  for (;;) {
    const std::size_t begin = i;
    while (i < size && isHexDigit(text[i])) ++i;
    if (i < size && text[i] == '.') {
      if (!isIpv4Literal(text.substr(begin))) return false;
      groups += 2;
      break;
    }
    const std::size_t length = i - begin;
    if (length == 0 || length > 4) return false;
    if (++groups > 8) return false;
    if (i == size) break;
    if (text[i] != ':') return false;  // also refuses a zone after "%"
    ++i;
    if (i < size && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == size) break;
    }
  }
  // "::" stands for at least one zero group.
  return compressed ? groups <= 7 : groups == 8;
}

bool isIpLiteral(std::string_view text) {
  return isIpv4Literal(text) || isIpv6Literal(text);
}

}  // namespace server::protocol
