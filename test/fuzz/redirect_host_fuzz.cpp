// The request host check against whatever a client may name: a result is refused or fit for a
// URL, and it is the result that an independent reading of the host rules gives.
//
// Input: the request host, byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "redirect/redirect_host.hpp"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view input, std::string_view result) {
  std::fprintf(stderr, "redirect_host_fuzz: %.*s\n  input:  [%.*s]\n  result: [%.*s]\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(input.size()),
               input.data(), static_cast<int>(result.size()), result.data());
  std::abort();
}

// ---- The host rules, written out again from their definition

constexpr std::string_view kRejectCharacters{"\r\n\t /\\@,;#?", 11};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Four fields of one to three digits, 0 to 255, no leading zero, nothing else.
bool ipv4(std::string_view s) {
  int fields = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t dot = s.find('.', at);
    std::string_view f = s.substr(at, dot == std::string_view::npos ? s.npos : dot - at);
    if (f.empty() || f.size() > 3 || (f.size() > 1 && f[0] == '0')) return false;
    int v = 0;
    for (char c : f) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++fields;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return fields == 4;
}

// The groups on one side of a double colon: how many they count for (an IPv4 tail counts two),
// or -1 when they are malformed.
int ipv6Groups(std::string_view side, bool ipv4TailAllowed) {
  if (side.empty()) return 0;
  int count = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t colon = side.find(':', at);
    bool lastGroup = colon == std::string_view::npos;
    std::string_view g = side.substr(at, lastGroup ? side.npos : colon - at);
    if (g.empty()) return -1;
    if (lastGroup && ipv4TailAllowed && g.find('.') != std::string_view::npos) {
      if (!ipv4(g)) return -1;
      count += 2;
    } else {
      if (g.size() > 4) return -1;
      for (char c : g) {
        if (!isHex(c)) return -1;
      }
      count += 1;
    }
    if (lastGroup) return count;
    at = colon + 1;
  }
}

bool ipv6(std::string_view s) {
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return ipv6Groups(s, true) == 8;
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  int left = ipv6Groups(s.substr(0, gap), false);
  int right = ipv6Groups(s.substr(gap + 2), true);
  return left >= 0 && right >= 0 && left + right <= 7;
}

// 1 to 253 bytes of labels of 1 to 63 letters, digits and inner hyphens, joined by dots.
bool hostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t at = 0;
  for (;;) {
    std::size_t dot = s.find('.', at);
    std::string_view label = s.substr(at, dot == std::string_view::npos ? s.npos : dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isLetter(c) && !isDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

// An optional sign and one or more digits whose signed value fits 64 bits.
bool decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
  return s.size() < limit.size() || (s.size() == limit.size() && s <= limit);
}

std::string expected(std::string_view in) {
  if (in.empty() || in.find_first_of(kRejectCharacters) != std::string_view::npos) return {};
  std::string_view candidate = in;
  std::size_t colons = 0;
  for (char c : in) colons += c == ':';
  if (in[0] == '[') {
    std::size_t close = in.find(']');
    std::size_t lastColon = in.rfind(':');
    if (close == std::string_view::npos || close + 1 >= in.size() || in[close + 1] != ':' ||
        lastColon != close + 1 || in.find('[', 1) != std::string_view::npos ||
        in.find(']', close + 1) != std::string_view::npos) {
      return {};
    }
    candidate = in.substr(1, close - 1);
  } else if (colons == 1) {
    if (in.find_first_of("[]") != std::string_view::npos) return {};
    std::size_t colon = in.find(':');
    if (!decimal(in.substr(colon + 1))) return {};
    candidate = in.substr(0, colon);
  } else if (colons > 1) {
    return {};
  }
  if (ipv4(candidate) || ipv6(candidate)) return std::string(candidate);
  if (!hostName(candidate)) return {};
  return lower(candidate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A block of exactly the input's size, so that a read past its end is caught.
  auto block = std::make_unique<char[]>(size);
  std::copy(data, data + size, block.get());
  std::string_view in(block.get(), size);

  std::string result = redirect::redirectHost(in);
  auto check = [&](bool ok, std::string_view what) {
    if (!ok) fail(what, in, result);
  };

  // The IP literal tests on their own, on anything.
  check(redirect::isIpv4Literal(in) == ipv4(in), "isIpv4Literal disagrees");
  check(redirect::isIpv6Literal(in) == ipv6(in), "isIpv6Literal disagrees");

  // Fit for a URL: nothing that ends or splits an authority, no brackets, no port.
  if (!result.empty()) {
    check(result.find_first_of(kRejectCharacters) == std::string::npos, "a reject character");
    check(result.find_first_of("[]") == std::string::npos, "a bracket");
    check(in.find_first_of(kRejectCharacters) == std::string_view::npos,
          "accepted an input with a reject character");
    if (result.find(':') != std::string::npos) {
      check(ipv6(result), "a colon in a result that is no IPv6 literal");
      check(in.substr(0, result.size() + 3) == "[" + result + "]:",
            "an IPv6 literal that is not the bracketed text as written");
    } else {
      check(hostName(result) && result == lower(result), "neither a lower-case name nor IPv4");
      // A fixed point: a redirect host given back comes back unchanged.
      check(redirect::redirectHost(result) == result, "not a fixed point");
    }
  }
  check(result == expected(in), "differs from the host rules");

  // The warm form clears what its output held before.
  std::string warm = "stale:[output]";
  bool accepted = redirect::redirectHost(in, warm);
  check(accepted == !result.empty() && warm == result, "the warm form differs");

  // The port test of the host-with-port form, on its own.
  check(redirect::isDecimal(in) == decimal(in), "isDecimal disagrees");
  return 0;
}
