// The daemon's command line: its two port options, their integer syntax, messages and usage text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cmd {

// The values as parsed. They are not yet checked as ports: that is main's job, so that a value
// such as -5 or 70000 is a start-up failure rather than a command-line error.
struct Options {
  std::int64_t listenPort = 8799;
  std::int64_t targetPort = 8800;
};

enum class IntegerError {
  none,
  syntax,  // not a number in the accepted syntax: "parse error"
  range,   // a well-formed number outside the signed 64-bit range: "value out of range"
};

// `value` is meaningful only when `error` is none; it is 0 otherwise.
struct ParsedInteger {
  std::int64_t value = 0;
  IntegerError error = IntegerError::none;
};

// An optional sign; then "0x"/"0X", "0o"/"0O" or "0b"/"0B" for base 16, 8 or 2 when at least one
// character follows the prefix, any other leading "0" for base 8 (0100 is 64), else base 10; then
// digits of that base. An underscore may stand only between two digits or between a prefix and a
// digit. The whole text is checked for syntax before the range, so a malformed text is a syntax
// error however many digits it has.
ParsedInteger parseInteger(std::string_view text);

// The text after "%v" in the invalid-value message.
std::string_view integerErrorText(IntegerError error);

enum class CommandLineOutcome {
  run,    // `options` holds the values to start with
  help,   // print the usage text alone and exit with status 0
  error,  // print `message` on a line of its own, then the usage text, and exit with status 2
};

struct CommandLine {
  CommandLineOutcome outcome = CommandLineOutcome::run;
  Options options;
  // The error line without its line feed; empty unless the outcome is error.
  std::string message;
};

// Reads the arguments after the program name from left to right. Parsing stops, leaving the rest
// unread, at "--" (consumed), at a lone "-", and at any argument that is shorter than two
// characters or does not begin with "-". The last occurrence of an option wins.
CommandLine parseCommandLine(std::span<const std::string_view> arguments);

// The usage text, one entry per option in ascending byte order of the names, each line ended by
// a line feed. `programName` is written unchanged.
std::string usageText(std::string_view programName);

// `value` in double quotes, as the invalid-value message shows it. Printable text, UTF-8
// included, stays as it is; quotes, backslashes, control characters, invalid UTF-8 bytes and the
// invisible characters that reorder or break a terminal line are escaped, so the message stays on
// one line and shows what was typed.
std::string quoteValue(std::string_view value);

}  // namespace cmd
