// The command line: integer syntax, option rules and messages, the usage text and value quoting.
#include "cmd/redirector/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace cmd {
namespace {

using namespace std::string_view_literals;

// Pins down the command-line functions through tables of inputs and expected results. The integer
// tests come first, since option values follow the same syntax, and separate malformed text from
// numbers that do not fit 64 signed bits; a round trip through formatInteger then covers the
// boundary values in each base. The later tests cover option parsing with its exact messages, the
// usage text, and the quoting of values. The tests share constants and helpers but no mutable
// state, so they can run in any order.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Pairs a value with IntegerError::none, so a table row states the whole expected result.
constexpr ParsedInteger ok(std::int64_t value) {
  return {value, IntegerError::none};
}
constexpr ParsedInteger syntax{0, IntegerError::syntax};
constexpr ParsedInteger range{0, IntegerError::range};

// The prefix selects the base: none is decimal, 0x hexadecimal, 0o or a bare leading zero octal,
// 0b binary. A sign comes before the prefix, so "-0x10" is -16, and "0100" is 1 * 64, not one
// hundred.
TEST(ParseInteger, AcceptsEachBaseSignAndUnderscoreForm) {
  struct Case {
    std::string_view input;
    ParsedInteger want;
    std::string_view note;
  };
  // Rows with underscores fix where one may stand: between two digits, or between a prefix and its
  // first digit, as in "0x_1". In "0_7" the leading zero is itself a digit, so the underscore has
  // a digit on both sides. The boundary rows reach 2^63 - 1 upwards and -2^63 downwards, one
  // further on the negative side.
  const Case cases[] = {
      {"8799", ok(8799), "plain decimal"},
      {"+8799", ok(8799), "explicit plus"},
      {"-1", ok(-1), "negative"},
      {"0", ok(0), "lone zero is octal with no further digits"},
      {"00", ok(0), "zeros in octal"},
      {"-0", ok(0), "negative zero"},
      {"0x225F", ok(8799), "hex prefix, upper-case digits"},
      {"0X225f", ok(8799), "upper-case hex prefix, lower-case digits"},
      {"0xAbC", ok(2748), "mixed-case hex digits"},
      {"0o17", ok(15), "octal prefix"},
      {"0O17", ok(15), "upper-case octal prefix"},
      {"0b101", ok(5), "binary prefix"},
      {"0B1", ok(1), "upper-case binary prefix"},
      {"0100", ok(64), "leading zero selects octal"},
      {"007", ok(7), "several leading zeros"},
      {"-0x10", ok(-16), "sign before a prefix"},
      {"+0b11", ok(3), "plus before a prefix"},
      {"8_799", ok(8799), "underscore between digits"},
      {"1_000_000", ok(1000000), "several separators"},
      {"0x_1", ok(1), "underscore between prefix and digit"},
      {"0b1_0", ok(2), "underscore in binary"},
      {"0x0_F", ok(15), "underscore before a hex letter"},
      {"0_7", ok(7), "the leading octal zero counts as a digit"},
      {"9223372036854775807", ok(int64Max), "largest value"},
      {"-9223372036854775808", ok(int64Min), "smallest value"},
      {"0x7fffffffffffffff", ok(int64Max), "largest value in hex"},
      {"-0x8000000000000000", ok(int64Min), "smallest value in hex"},
      {"0777777777777777777777", ok(int64Max), "largest value in legacy octal"},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000", ok(int64Min),
       "smallest value in binary"},
  };
  // The loop uses EXPECT checks, which do not stop the test, so one run reports each failing row;
  // the trace adds the row's note to the failure output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ParsedInteger got = parseInteger(c.input);
    EXPECT_EQ(got.error, c.want.error) << c.input;
    EXPECT_EQ(got.value, c.want.value) << c.input;
  }
}

// Malformed text has to be reported as a syntax error even when its digits have already
// overflowed. "100000000000000000000x" passes 64 bits long before the x, so a parser that returned
// at the overflow would give the wrong error here.
TEST(ParseInteger, RejectsMalformedTextAsParseError) {
  struct Case {
    std::string_view input;
    std::string_view note;
  };
  // Near misses of accepted forms make up much of this table: "0_7" is valid but "0__7" and "0_"
  // are not, and "0x_1" is valid but "0x_" has no digit after the underscore. "0_x1" shows that an
  // underscore cannot split the prefix.
  const Case cases[] = {
      {"", "empty"},
      {"+", "sign alone"},
      {"-", "minus alone"},
      {"++1", "two signs"},
      {"+-1", "mixed signs"},
      {"08799", "8 and 9 are not octal digits"},
      {"08", "8 after a leading zero"},
      {"0x", "prefix without a following character"},
      {"0o", "octal prefix alone"},
      {"0b", "binary prefix alone"},
      {"0x_", "prefix then only an underscore"},
      {"0xx1", "doubled prefix letter"},
      {"0xg", "not a hex digit"},
      {"0o8", "not an octal digit"},
      {"0b2", "not a binary digit"},
      {"12a", "letter in decimal"},
      {"_1", "leading underscore"},
      {"_", "underscore alone"},
      {"1_", "trailing underscore"},
      {"0_", "trailing underscore after the octal zero"},
      {"1__2", "doubled underscore"},
      {"0__7", "doubled underscore after the octal zero"},
      {"0x1_", "trailing underscore in hex"},
      {"-_1", "underscore right after the sign"},
      {"0_x1", "underscore inside the prefix"},
      {" 1", "leading space"},
      {"1 ", "trailing space"},
      {"1.0", "decimal point"},
      {"1e20", "exponent"},
      {"abc", "word"},
      {"\xd9\xa3", "non-ASCII digit"},
      {"100000000000000000000x", "malformed however many digits come first"},
      {"99999999999999999999_", "trailing underscore after an overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ParsedInteger got = parseInteger(c.input);
    EXPECT_EQ(got.error, IntegerError::syntax) << c.input;
    // A syntax error must also leave the value at 0, so digits read before the bad character, such
    // as the 12 of "12a", may not leak out.
    EXPECT_EQ(got.value, 0) << c.input;
  }
}

// These inputs are well formed, so the error has to be range and not syntax. The limit depends on
// the sign: a magnitude of 2^63 is out of range when positive but valid after a minus, where 2^63
// + 1 is the first to fail.
TEST(ParseInteger, RejectsNumbersBeyondSigned64BitsAsOutOfRange) {
  struct Case {
    std::string_view input;
    std::string_view note;
  };
  // Several rows aim at overflow checks done in unsigned arithmetic. 2^64 wraps to 0 and would
  // look like a small number, while 64 binary ones, 2^64 - 1, still fit an unsigned accumulator
  // and fail just on the signed limit. The separator row checks that underscores do not hide an
  // overflow.
  const Case cases[] = {
      {"100000000000000000000", "1 and twenty zeros"},
      {"9223372036854775808", "largest value plus one"},
      {"-9223372036854775809", "smallest value minus one"},
      {"18446744073709551616", "2^64, which wraps an unsigned accumulator to 0"},
      {"0x8000000000000000", "2^63 in hex"},
      {"-0x8000000000000001", "below the smallest value in hex"},
      {"0xffffffffffffffffff", "far beyond in hex"},
      {"01000000000000000000000", "2^63 in legacy octal"},
      {"0b1111111111111111111111111111111111111111111111111111111111111111", "64 binary ones"},
      {"99_999_999_999_999_999_999", "with separators"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Just the error is compared; this test leaves open which value accompanies a range error.
    EXPECT_EQ(parseInteger(c.input).error, IntegerError::range) << c.input;
  }
}

// Writes `value` with a sign when negative, then `prefix`, then its magnitude in `base`.
std::string formatInteger(std::int64_t value, unsigned base, std::string_view prefix) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  // Negating in unsigned arithmetic is defined for the smallest value too: int64Min converts to
  // 2^63, and 0 - 2^63 modulo 2^64 is 2^63 again, the right magnitude. Negating the signed value
  // would overflow.
  if (value < 0) magnitude = 0 - magnitude;
  std::string digits;
  // The body runs once before the test, so 0 gives the digit "0" and not an empty string.
  do {
    // Remainders arrive lowest digit first, hence the insertion at the front: 8799 in base 16
    // yields 15, 5, 2, 2 and becomes "225f".
    digits.insert(digits.begin(), "0123456789abcdef"[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  // The sign goes before the prefix, the order parseInteger accepts: -16 in base 16 is "-0x10".
  return (value < 0 ? "-" : "") + std::string(prefix) + digits;
}

// Writes each value in each form and expects the parser to return the same number. The values sit
// at both ends of the range, one step inside them, and around zero, where sign and overflow
// handling change.
TEST(ParseInteger, EveryBaseReadsBackTheBoundaryValues) {
  const std::int64_t values[] = {int64Min, int64Min + 1, -65536, -1,           0,
                                 1,        8799,         65535,  int64Max - 1, int64Max};
  struct Form {
    unsigned base;
    std::string_view prefix;
  };
  // Base 8 appears twice because it has two spellings, "0o" and a bare leading zero. With the
  // latter, 0 is written "00", which must still read as 0.
  const Form forms[] = {{10, ""}, {16, "0x"}, {8, "0o"}, {8, "0"}, {2, "0b"}};
  for (const std::int64_t value : values) {
    for (const Form& form : forms) {
      const std::string text = formatInteger(value, form.base, form.prefix);
      SCOPED_TRACE(text);
      const ParsedInteger got = parseInteger(text);
      EXPECT_EQ(got.error, IntegerError::none);
      EXPECT_EQ(got.value, value);
    }
  }
}

// Arguments are judged from left to right, and the first one that decides the outcome wins:
// "-verbose" before "-h" is an error, while "-h" before a bad value is help. Range checks on ports
// are not part of this step, so 0, 65536 and -5 all pass.
TEST(ParseCommandLine, AppliesTheOptionRules) {
  constexpr auto run = CommandLineOutcome::run;
  constexpr auto help = CommandLineOutcome::help;
  constexpr auto error = CommandLineOutcome::error;
  // Both ports are compared for run rows alone. Help and error rows carry the defaults as filler,
  // even where an earlier option was already read, as in "-listen-port 1 -h".
  struct Case {
    std::vector<std::string_view> arguments;
    CommandLineOutcome outcome;
    std::int64_t listenPort;
    std::int64_t targetPort;
    std::string_view message;
    std::string_view note;
  };
  // An option without an attached value takes the next argument whatever it looks like, so "-h"
  // and "--" after -listen-port are bad values, not help or an end marker. Attached values split
  // at the first "=", which makes "a=b" one value. Messages name the option with one hyphen and
  // without its value, "--port=1" giving "-port", whereas a bad flag syntax message repeats the
  // argument whole.
  const Case cases[] = {
      // Values and defaults.
      {{}, run, 8799, 8800, "", "no arguments keeps both defaults"},
      {{"--target-port", "443"}, run, 8799, 443, "", "two hyphens, value as the next argument"},
      {{"-target-port=443"}, run, 8799, 443, "", "one hyphen, attached value"},
      {{"--listen-port=1"}, run, 1, 8800, "", "two hyphens, attached value"},
      {{"-listen-port", "1", "-target-port", "2"}, run, 1, 2, "", "both options"},
      {{"-listen-port=8800"}, run, 8800, 8800, "", "equal ports are main's concern"},
      {{"-listen-port", "0"}, run, 0, 8800, "", "zero is not checked here"},
      {{"-listen-port", "65536"}, run, 65536, 8800, "", "above the port range is not checked"},
      {{"-listen-port", "-5"}, run, -5, 8800, "", "a hyphenated next argument is the value"},
      {{"-listen-port=-0x10"}, run, -16, 8800, "", "attached negative hex"},
      {{"-listen-port", "0x225F"}, run, 8799, 8800, "", "hex value"},
      {{"-listen-port", "8_799"}, run, 8799, 8800, "", "value with a separator"},
      {{"-listen-port", "+8799"}, run, 8799, 8800, "", "value with a plus"},
      {{"-listen-port", "0100"}, run, 64, 8800, "", "legacy octal value"},
      {{"-listen-port", "1", "-listen-port", "2"}, run, 2, 8800, "", "last occurrence wins"},
      {{"-listen-port=1", "--listen-port", "3"}, run, 3, 8800, "", "last wins across forms"},

      // Where parsing stops.
      {{"serve", "-listen-port", "1"}, run, 8799, 8800, "", "a non-option ends parsing"},
      {{"--", "-listen-port", "1"}, run, 8799, 8800, "", "double hyphen ends parsing"},
      {{"-listen-port", "1", "--", "-listen-port", "2"}, run, 1, 8800, "", "after earlier options"},
      {{"--", "-verbose"}, run, 8799, 8800, "", "nothing after the double hyphen is checked"},
      {{"-", "-listen-port", "1"}, run, 8799, 8800, "", "a lone hyphen ends parsing"},
      {{"", "-listen-port", "1"}, run, 8799, 8800, "", "an empty argument ends parsing"},
      {{"-listen-port", "1", "stray", "-bogus"}, run, 1, 8800, "", "unread after a stray word"},

      // Help, whatever value is attached and wherever it comes before an error.
      {{"-h"}, help, 8799, 8800, "", "short help"},
      {{"-help"}, help, 8799, 8800, "", "long help"},
      {{"--help"}, help, 8799, 8800, "", "long help with two hyphens"},
      {{"-help=false"}, help, 8799, 8800, "", "a value attached to help is ignored"},
      {{"--h="}, help, 8799, 8800, "", "an empty value attached to help"},
      {{"-h", "-listen-port", "abc"}, help, 8799, 8800, "", "help before a bad value"},
      {{"-listen-port", "1", "-h"}, help, 8799, 8800, "", "help after a good option"},

      // Errors.
      {{"-listen-port"},
       error,
       8799,
       8800,
       "flag needs an argument: -listen-port",
       "option as the last argument"},
      {{"--target-port"},
       error,
       8799,
       8800,
       "flag needs an argument: -target-port",
       "the name is written with one hyphen"},
      {{"-verbose"},
       error,
       8799,
       8800,
       "flag provided but not defined: -verbose",
       "unknown option"},
      {{"--port=1"},
       error,
       8799,
       8800,
       "flag provided but not defined: -port",
       "unknown option, value part removed"},
      {{"-Listen-port", "1"},
       error,
       8799,
       8800,
       "flag provided but not defined: -Listen-port",
       "names are case-sensitive"},
      {{"-listen-port", "1", "-verbose"},
       error,
       8799,
       8800,
       "flag provided but not defined: -verbose",
       "unknown option after a good one"},
      {{"-verbose", "-h"},
       error,
       8799,
       8800,
       "flag provided but not defined: -verbose",
       "the first problem from the left decides"},
      {{"---x"}, error, 8799, 8800, "bad flag syntax: ---x", "three hyphens"},
      {{"---"}, error, 8799, 8800, "bad flag syntax: ---", "hyphens only"},
      {{"-=1"}, error, 8799, 8800, "bad flag syntax: -=1", "empty name before ="},
      {{"--=1"}, error, 8799, 8800, "bad flag syntax: --=1", "empty long name before ="},
      {{"-listen-port", "abc"},
       error,
       8799,
       8800,
       R"(invalid value "abc" for flag -listen-port: parse error)",
       "word as the value"},
      {{"-listen-port", "08799"},
       error,
       8799,
       8800,
       R"(invalid value "08799" for flag -listen-port: parse error)",
       "9 in a legacy octal"},
      {{"--target-port=100000000000000000000"},
       error,
       8799,
       8800,
       R"(invalid value "100000000000000000000" for flag -target-port: value out of range)",
       "beyond 64 bits"},
      {{"-listen-port="},
       error,
       8799,
       8800,
       R"(invalid value "" for flag -listen-port: parse error)",
       "empty attached value"},
      {{"-listen-port=a=b"},
       error,
       8799,
       8800,
       R"(invalid value "a=b" for flag -listen-port: parse error)",
       "split at the first ="},
      {{"-listen-port", "--"},
       error,
       8799,
       8800,
       R"(invalid value "--" for flag -listen-port: parse error)",
       "double hyphen as the value"},
      {{"-listen-port", "-h"},
       error,
       8799,
       8800,
       R"(invalid value "-h" for flag -listen-port: parse error)",
       "help text as the value"},
      {{"-listen-port", "1\n2"},
       error,
       8799,
       8800,
       R"(invalid value "1\n2" for flag -listen-port: parse error)",
       "the value is quoted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const CommandLine got = parseCommandLine(c.arguments);
    EXPECT_EQ(got.outcome, c.outcome);
    // Checked for each outcome, so run and help must leave the message empty.
    EXPECT_EQ(got.message, c.message);
    // Options are examined just for a run; what they hold after help or an error is not fixed by
    // this test.
    if (c.outcome == CommandLineOutcome::run) {
      EXPECT_EQ(got.options.listenPort, c.listenPort);
      EXPECT_EQ(got.options.targetPort, c.targetPort);
    }
  }
}

TEST(UsageText, ListsBothOptionsWithTheirDefaults) {
  // The adjacent literals join into one string that must match exactly, including the tab after
  // four spaces on the description lines and the final newline. A changed default port therefore
  // has to be changed here too.
  EXPECT_EQ(usageText("redirector"),
            "Usage of redirector:\n"
            "  -listen-port int\n"
            "    \tHTTP redirect listen port (default 8799)\n"
            "  -target-port int\n"
            "    \tHTTPS admin target port (default 8800)\n");
  // The program name is written exactly as invoked, odd characters included.
  EXPECT_TRUE(usageText("./bin/my redirector").starts_with("Usage of ./bin/my redirector:\n  -"));
  // An empty name leaves the space before the colon in place; no substitute name is put in.
  EXPECT_TRUE(usageText("").starts_with("Usage of :\n  -"));
}

TEST(QuoteValue, KeepsPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string_view input;
    std::string_view want;
    std::string_view note;
  };
  // The NUL row needs the sv suffix: built from a plain literal, the view would end at the NUL and
  // test an empty value. Expected texts that keep UTF-8 bytes are ordinary literals, because a raw
  // string would hold the backslashes themselves. In "\xc3(" the parenthesis must survive, so a
  // broken sequence may not swallow the byte after it. The no-break space is kept although the
  // zero-width space is escaped.
  const Case cases[] = {
      {"abc", R"("abc")", "ordinary value unchanged"},
      {"", R"("")", "empty"},
      {"a b~!", R"("a b~!")", "printable ASCII, space included"},
      {"a\"b", R"("a\"b")", "double quote"},
      {"a\\b", R"("a\\b")", "backslash"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", "named control escapes"},
      {"\0x"sv, R"("\x00x")", "NUL byte"},
      {"\x01\x1f", R"("\x01\x1f")", "other C0 controls"},
      {"\x7f", R"("\x7f")", "DEL"},
      {"\x1b[2J", R"("\x1b[2J")", "terminal escape sequence"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "two-byte UTF-8 kept"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\"", "three-byte UTF-8 kept"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "four-byte UTF-8 kept"},
      {"\xc2\xa0", "\"\xc2\xa0\"", "no-break space kept"},
      {"\xff", R"("\xff")", "byte never valid in UTF-8"},
      {"\x80", R"("\x80")", "lone continuation byte"},
      {"\xc3", R"("\xc3")", "truncated at the end"},
      {"\xc3(", R"("\xc3(")", "lead byte before ASCII resynchronises"},
      {"\xe2\x80", R"("\xe2\x80")", "truncated three-byte sequence"},
      {"\xc0\xaf", R"("\xc0\xaf")", "overlong form"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")", "overlong three-byte form"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", "UTF-16 surrogate"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", "above U+10FFFF"},
      {"\xc2\x85", R"("\u0085")", "C1 control"},
      {"\xe2\x80\xae", R"("\u202e")", "right-to-left override"},
      {"\xe2\x80\x8b", R"("\u200b")", "zero-width space"},
      {"\xef\xbb\xbf", R"("\ufeff")", "byte order mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // The expected text includes the surrounding double quotes, which even an empty value
    // receives.
    EXPECT_EQ(quoteValue(c.input), c.want);
  }
}

}  // namespace
}  // namespace cmd
