// The command line against whatever arguments it may be given: it never crashes, and every outcome
// is the value, the help request or the message that an independent reading of the option rules
// gives. Integer values and the quoting of values in messages are checked on their own too.
//
// Input: the arguments after the program name, separated by NUL bytes; the first one also serves
// as the program name of the usage text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/redirector/command_line.hpp"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "command_line_fuzz: %.*s\n  [%.*s]\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// ---- The integer syntax, written out again from its definition

cmd::ParsedInteger integer(std::string_view s) {
  constexpr cmd::ParsedInteger syntax{0, cmd::IntegerError::syntax};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  unsigned base = 10;
  bool afterDigitOrPrefix = false;
  if (s[0] == '0') {
    char marker = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
      s.remove_prefix(2);
      afterDigitOrPrefix = true;
    } else {
      base = 8;  // the 0 stays, as a digit
    }
  }
  unsigned __int128 magnitude = 0;
  constexpr unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  for (char c : s) {
    if (c == '_') {
      if (!afterDigitOrPrefix) return syntax;
      afterDigitOrPrefix = false;
      continue;
    }
    unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                     : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                            : 99;
    if (digit >= base) return syntax;
    afterDigitOrPrefix = true;
    magnitude = magnitude * base + digit;
    if (magnitude > cap) magnitude = cap;  // far enough beyond to stay out of range
  }
  if (!afterDigitOrPrefix) return syntax;
  unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  if (magnitude > limit) return {0, cmd::IntegerError::range};
  auto m = static_cast<std::uint64_t>(magnitude);
  return {static_cast<std::int64_t>(negative ? 0 - m : m), cmd::IntegerError::none};
}

// ---- The option rules, written out again from their definition

cmd::CommandLine commandLine(const std::vector<std::string_view>& args) {
  cmd::CommandLine out;
  auto error = [](std::string message) {
    return cmd::CommandLine{cmd::CommandLineOutcome::error, cmd::Options{}, std::move(message)};
  };
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    ++i;
    if (a == "--") break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + std::string(a));
    }
    bool attached = false;
    std::string_view value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      attached = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::int64_t cmd::Options::*member = name == "listen-port"   ? &cmd::Options::listenPort
                                         : name == "target-port" ? &cmd::Options::targetPort
                                                                 : nullptr;
    if (member == nullptr) {
      if (name == "help" || name == "h") return {cmd::CommandLineOutcome::help, {}, {}};
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (!attached) {
      if (i == args.size()) return error("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    cmd::ParsedInteger v = integer(value);
    if (v.error != cmd::IntegerError::none) {
      return error("invalid value " + cmd::quoteValue(value) + " for flag -" + std::string(name) +
                   ": " +
                   (v.error == cmd::IntegerError::syntax ? "parse error" : "value out of range"));
    }
    out.options.*member = v.value;
  }
  return out;
}

// ---- Quoting

// The code point of the well-formed UTF-8 sequence at `at`, advancing past it; -1 when malformed.
long nextCodePoint(std::string_view s, std::size_t& at) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(at);
  std::size_t n = lead < 0x80                    ? 1
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (n == 0 || at + n > s.size()) return -1;
  long cp = n == 1 ? lead : lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (b(at + i) & 0x3F);
  }
  constexpr long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  at += n;
  return cp;
}

void checkQuoted(std::string_view value) {
  std::string q = cmd::quoteValue(value);
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "a value not in double quotes", q);
  for (std::size_t at = 0; at < q.size();) {
    long cp = nextCodePoint(q, at);
    require(cp >= 0, "a quoted value that is not valid UTF-8", q);
    require(cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F) && cp != 0x2028 && cp != 0x2029,
            "a quoted value with a control or line-breaking character", q);
  }
  bool ordinary = true;
  for (char c : value) ordinary = ordinary && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (ordinary) require(q == "\"" + std::string(value) + "\"", "an ordinary value changed", q);
  // Nothing inside may end the quoted text early: a double quote inside follows an odd number of
  // backslashes, the closing one an even number.
  std::string_view inner = std::string_view(q).substr(1, q.size() - 2);
  for (std::size_t k = 0; k <= inner.size(); ++k) {
    if (k < inner.size() && inner[k] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < k && inner[k - 1 - backslashes] == '\\') ++backslashes;
    bool closing = k == inner.size();
    require(closing ? backslashes % 2 == 0 : backslashes % 2 == 1,
            "a double quote that ends the quoted value early", q);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each argument in a heap block of exactly its size, so that a read past its end is caught.
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::string_view> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0;;) {
    std::size_t end = input.find('\0', start);
    std::string_view a = input.substr(start, end == std::string_view::npos ? end : end - start);
    blocks.push_back(std::make_unique<char[]>(a.size()));
    std::copy(a.begin(), a.end(), blocks.back().get());
    args.emplace_back(blocks.back().get(), a.size());
    if (end == std::string_view::npos || args.size() == 64) break;
    start = end + 1;
  }

  cmd::CommandLine got = cmd::parseCommandLine(args);
  cmd::CommandLine want = commandLine(args);
  require(got.outcome == want.outcome, "another outcome than the option rules give", got.message);
  require(got.message == want.message, "another message than the option rules give", got.message);
  if (got.outcome == cmd::CommandLineOutcome::run) {
    require(got.options.listenPort == want.options.listenPort &&
                got.options.targetPort == want.options.targetPort,
            "other values than the option rules give");
  }

  for (std::string_view a : args) {
    cmd::ParsedInteger g = cmd::parseInteger(a);
    cmd::ParsedInteger w = integer(a);
    require(g.error == w.error && (g.error != cmd::IntegerError::none || g.value == w.value),
            "parseInteger differs from the integer syntax", a);
    if (g.error == cmd::IntegerError::none) {
      // Every value reads back from its decimal form.
      cmd::ParsedInteger back = cmd::parseInteger(std::to_string(g.value));
      require(back.error == cmd::IntegerError::none && back.value == g.value, "no round trip", a);
    }
    checkQuoted(a);
  }

  std::string usage = cmd::usageText(args[0]);
  require(usage == "Usage of " + std::string(args[0]) +
                       ":\n  -listen-port int\n    \tHTTP redirect listen port (default 8799)\n"
                       "  -target-port int\n    \tHTTPS admin target port (default 8800)\n",
          "the usage text", usage);
  return 0;
}
