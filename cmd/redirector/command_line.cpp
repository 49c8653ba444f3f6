// The daemon's command line: its two port options, their integer syntax, messages and usage text.
#include "cmd/redirector/command_line.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "server/protocol/ascii.hpp"

namespace cmd {
namespace {

// One row per option; both the parser and the usage text are driven by this table. The default
// is read from `Options{}` through `member`, so it has a single source.
struct OptionEntry {
  std::string_view name;
  std::string_view usage;
  std::int64_t Options::*member;
};

constexpr std::array optionTable{
    OptionEntry{"listen-port", "HTTP redirect listen port", &Options::listenPort},
    OptionEntry{"target-port", "HTTPS admin target port", &Options::targetPort},
};

// The usage text lists the options in ascending byte order of their names; keeping the table in
// that order lets it be written out as it stands.
static_assert(std::ranges::is_sorted(optionTable, {}, &OptionEntry::name));

// Every option takes an integer, so every entry carries the same type word.
constexpr std::string_view typeWord = "int";

const OptionEntry* findOption(std::string_view name) {
  const auto* found = std::ranges::find(optionTable, name, &OptionEntry::name);
  return found == optionTable.end() ? nullptr : found;
}

using server::protocol::asciiLower;
using server::protocol::hexDigit;
using server::protocol::hexValue;

CommandLine failure(std::string message) {
  return CommandLine{CommandLineOutcome::error, Options{}, std::move(message)};
}

void appendHexByte(std::string& out, unsigned byte) {
  out += "\\x";
  out += hexDigit(byte >> 4);
  out += hexDigit(byte);
}

void appendUnicodeEscape(std::string& out, char32_t codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hexDigit(codePoint >> shift);
}

// Code points that are valid UTF-8 but show nothing of their own, or move or reorder what a
// terminal shows after them: C1 controls, zero-width and joiner characters, line and paragraph
// separators, bidirectional embeddings, overrides and isolates, the byte order mark and the
// interlinear annotation marks. Written raw they could make the message lie about the value.
bool isInvisible(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  constexpr std::array ranges{
      Range{0x0080, 0x009F}, Range{0x061C, 0x061C}, Range{0x200B, 0x200F}, Range{0x2028, 0x202E},
      Range{0x2060, 0x2064}, Range{0x2066, 0x2069}, Range{0xFEFF, 0xFEFF}, Range{0xFFF9, 0xFFFB},
  };
  return std::ranges::any_of(ranges, [c](Range r) { return c >= r.first && c <= r.last; });
}

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF) and its code point; length 0 when there is none.
struct Decoded {
  std::size_t length = 0;
  char32_t codePoint = 0;
};

Decoded decodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, which rules out the bad forms
  unsigned char high = 0xBF;
  char32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    const bool inRange = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!inRange) return {};
    codePoint = (codePoint << 6) | (b & 0x3F);
  }
  return {length, codePoint};
}

}  // namespace

ParsedInteger parseInteger(std::string_view text) {
  constexpr ParsedInteger syntaxError{0, IntegerError::syntax};

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return syntaxError;

  unsigned base = 10;
  // Whether the character before is a digit or a base prefix, the only places an underscore may
  // follow. The text is never empty here, so at the end this is false exactly when the last
  // character was an underscore or a decimal number began with one.
  bool afterDigit = false;
  if (text.front() == '0') {
    const char marker = text.size() >= 3 ? asciiLower(text[1]) : '\0';
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
      text.remove_prefix(2);
    } else {
      // The leading 0 is itself an octal digit: "0" is 0, and "0_7" is 7.
      base = 8;
      text.remove_prefix(1);
    }
    afterDigit = true;
  }

  // The magnitude may reach 2^63 only for a negative number, which is then INT64_MIN.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c == '_') {
      if (!afterDigit) return syntaxError;
      afterDigit = false;
      continue;
    }
    // A digit of any base up to 16, refused when it is none or lies beyond the base.
    const int value = hexValue(c);
    if (value < 0 || static_cast<unsigned>(value) >= base) return syntaxError;
    const auto digit = static_cast<unsigned>(value);
    afterDigit = true;
    // Keep checking the syntax past an overflow: a malformed text is a parse error at any length.
    if (overflow || magnitude > (limit - digit) / base) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * base + digit;
  }
  if (!afterDigit) return syntaxError;
  if (overflow) return ParsedInteger{0, IntegerError::range};
  // Negating in unsigned arithmetic and converting back is exact for every magnitude up to 2^63.
  return ParsedInteger{static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude),
                       IntegerError::none};
}

std::string_view integerErrorText(IntegerError error) {
  switch (error) {
    case IntegerError::none:
      return "";
    case IntegerError::syntax:
      return "parse error";
    case IntegerError::range:
      return "value out of range";
  }
  return "";
}

CommandLine parseCommandLine(std::span<const std::string_view> arguments) {
  CommandLine result;
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string_view argument = arguments[next];
    if (argument.size() < 2 || argument.front() != '-') break;
    ++next;
    if (argument == "--") break;

    std::string_view name = argument.substr(argument[1] == '-' ? 2 : 1);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return failure("bad flag syntax: " + std::string(argument));
    }
    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionEntry* option = findOption(name);
    if (option == nullptr) {
      // Help is not an option of its own, so any value attached to it is ignored.
      if (name == "help" || name == "h") {
        return CommandLine{CommandLineOutcome::help, Options{}, {}};
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (next == arguments.size()) {
        return failure("flag needs an argument: -" + std::string(name));
      }
      // Taken whatever it looks like, so "-listen-port -5" reaches the port check as -5.
      value = arguments[next++];
    }

    const ParsedInteger parsed = parseInteger(*value);
    if (parsed.error != IntegerError::none) {
      return failure("invalid value " + quoteValue(*value) + " for flag -" + std::string(name) +
                     ": " + std::string(integerErrorText(parsed.error)));
    }
    result.options.*(option->member) = parsed.value;
  }
  return result;
}

std::string usageText(std::string_view programName) {
  const Options defaults;
  std::string text = "Usage of ";
  text += programName;
  text += ":\n";
  for (const OptionEntry& option : optionTable) {
    text += "  -";
    text += option.name;
    text += ' ';
    text += typeWord;
    text += "\n    \t";
    text += option.usage;
    text += " (default ";
    text += std::to_string(defaults.*(option.member));
    text += ")\n";
  }
  return text;
}

std::string quoteValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  while (!value.empty()) {
    const auto byte = static_cast<unsigned char>(value.front());
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            appendHexByte(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      value.remove_prefix(1);
      continue;
    }
    const Decoded decoded = decodeUtf8(value);
    if (decoded.length == 0) {
      // Not the start of a well-formed sequence: show this one byte and resynchronise after it.
      appendHexByte(out, byte);
      value.remove_prefix(1);
    } else {
      if (isInvisible(decoded.codePoint)) {
        appendUnicodeEscape(out, decoded.codePoint);
      } else {
        out += value.substr(0, decoded.length);
      }
      value.remove_prefix(decoded.length);
    }
  }
  out += '"';
  return out;
}

}  // namespace cmd
