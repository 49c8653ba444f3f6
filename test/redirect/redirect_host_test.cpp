// Request host validation: which hosts a client may name for its redirect, and in which form.
#include "redirect/redirect_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/support/exact_copy.hpp"

namespace redirect {
namespace {

// Feeds tables of input and expected result to the host validation and to the smaller checks for
// ports and IP literals. The redirectHost tables go through expectRedirectHosts, which compares
// the returned text, while the predicate tables go through expectPredicate, which reads the same
// rows but asks only whether the expected text is empty. Both pass the input as a view of an
// ExactCopy. The overload that writes into a caller's string and splitHostPort have tests of their
// own, since their results take another form.
struct Case {
  std::string input;
  std::string want;  // empty: refused / false
  std::string note;
};

// Used for labels on both sides of the limit: 63 letters pass, 64 are refused.
std::string letters(std::size_t count, char letter) {
  return std::string(count, letter);
}

// Labels of 63, 63, 63 and `last` upper-case letters joined by dots: 253 bytes for last = 61.
std::string longName(std::size_t last) {
  // Three labels of 63 plus three dots make 192 bytes, so last = 61 reaches 253 and last = 62
  // gives 254, the first length refused. The last label stays under 63 in both cases, so only the
  // total length can decide. Each label has its own letter, so a lost or swapped label shows in
  // the output.
  return letters(63, 'A') + "." + letters(63, 'B') + "." + letters(63, 'C') + "." +
         letters(last, 'D');
}

// Changes A to Z only and leaves dots and other bytes alone, independent of the locale. It builds
// the expected value for the long names, which go in as upper case.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

using testing_support::ExactCopy;

// Here a refusal is the empty string, so a row with an empty want demands a refusal. The temporary
// ExactCopy lives until the end of the full expression, which covers both the call and the
// comparison.
void expectRedirectHosts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note + " [" + c.input + "]");
    EXPECT_EQ(redirectHost(ExactCopy(c.input).view()), c.want);
  }
}

// A name is made of labels joined by single dots, each holding ASCII letters, digits and inner
// hyphens. The hyphen rule applies to each label, not just to the ends of the name: "portal.-gw"
// and "portal-.gw" are both refused. Digits alone are enough, which is why "12345" passes. The
// last row shows that a byte absent from the reject list still has to satisfy the name rules.
TEST(RedirectHost, HostNames) {
  expectRedirectHosts({
      {"portal", "portal", "bare name"},
      {"Portal", "portal", "names are lower-cased"},
      {"INTRANET-GW", "intranet-gw", "hyphen inside a label"},
      {"Node-1.Rack-2", "node-1.rack-2", "several labels"},
      {"intranet--gw", "intranet--gw", "adjacent hyphens inside a label"},
      {"12345", "12345", "a name of digits only"},
      {"a", "a", "one-byte name"},
      {"portal.", "", "trailing dot"},
      {".portal", "", "leading dot"},
      {".", "", "a dot alone"},
      {"portal..intranet", "", "empty label"},
      {"-portal", "", "hyphen at the start of a label"},
      {"portal-", "", "hyphen at the end of a label"},
      {"portal.-gw", "", "hyphen at the start of a later label"},
      {"portal-.gw", "", "hyphen at the end of an earlier label"},
      {"intranet_gw", "", "underscore"},
      {"p\xC3\xB6rtal", "", "non-ASCII character"},
      {"portal\xFF", "", "invalid UTF-8"},
      {"portal%20", "", "percent sign in a name"},
      {"portal]", "", "bracket in the bare form"},
      {"portal\x01", "", "control byte that is no reject character"},
  });
}

// The 253-byte limit applies to the host once port and brackets are gone: the longest name with
// ":80" is 256 bytes of input, and 258 with brackets as well, and both pass. The label count has
// to restart at each dot, since the row with an inner label of 64 is only 68 bytes long and must
// be refused for that label alone.
TEST(RedirectHost, Lengths) {
  expectRedirectHosts({
      {letters(63, 'X'), letters(63, 'x'), "longest label"},
      {letters(64, 'X'), "", "label too long"},
      {"a." + letters(64, 'X') + ".b", "", "inner label too long"},
      {longName(61), lower(longName(61)), "longest name, 253 bytes"},
      {longName(62), "", "name of 254 bytes"},
      {longName(61) + ":80", lower(longName(61)), "only the candidate is bounded"},
      {"[" + longName(61) + "]:80", lower(longName(61)), "bracketed longest name"},
  });
}

// In the bare form the port has to be a decimal number in the signed 64-bit range, but it need not
// be a usable port: -1, 0 and 99999 pass because the value is dropped afterwards. One colon at
// most is allowed, so "portal:80:81" and an IPv6 literal without brackets are both refused.
// Tightening the check to 1 through 65535 would turn several accepted rows into refusals.
TEST(RedirectHost, Ports) {
  expectRedirectHosts({
      {"portal:8799", "portal", "the port is removed"},
      {"Portal.Intranet:8800", "portal.intranet", "name with port, lower-cased"},
      {"portal:+80", "portal", "sign allowed"},
      {"portal:-1", "portal", "no port range"},
      {"portal:0", "portal", "zero port"},
      {"portal:99999", "portal", "above 65535"},
      {"portal:0080", "portal", "leading zeros allowed"},
      {"portal:9223372036854775807", "portal", "largest accepted value"},
      {"portal:-9223372036854775808", "portal", "smallest accepted value"},
      {"portal:9223372036854775808", "", "beyond the signed 64-bit range"},
      {"portal:", "", "empty port fails the decimal test"},
      {"portal:web", "", "non-numeric port"},
      {"portal:0x50", "", "no base prefix"},
      {"portal:8_0", "", "no underscore"},
      {"portal:+", "", "sign alone"},
      {":80", "", "empty candidate"},
      {"portal:80:81", "", "two colons without brackets"},
      {"2001:db8::1", "", "IPv6 literal without brackets"},
      {"portal.:80", "", "trailing dot in the host part"},
      {"portal]:80", "", "a bracket outside the bracketed form"},
      {"por[tal:80", "", "a left bracket outside the bracketed form"},
  });
}

TEST(RedirectHost, Ipv4) {
  expectRedirectHosts({
      {"192.0.2.10", "192.0.2.10", "IPv4 literal"},
      {"192.0.2.10:8799", "192.0.2.10", "IPv4 literal with port"},
      {"192.0.2.010", "192.0.2.010", "leading zero: not IPv4, valid as a name"},
      {"192.0.2.300", "192.0.2.300", "field above 255: valid as a name"},
      {"192.0.2", "192.0.2", "three fields: valid as a name"},
      {"192.0.2.10%eth0", "", "percent sign fails the name rules"},
      {"192.0.2.10.", "", "trailing dot"},
  });
}

// The bracketed form has rules that differ from the bare one. A colon must follow the right
// bracket directly, so "[2001:db8::1]" is refused although "portal" needs no port. What comes
// after that colon is not read as a number: "abc" and nothing at all both pass, while a further
// colon does not. The content may be an IP literal, returned in the case it came in, or a name,
// which is lower-cased. A colon inside rules out a name, so a malformed IPv6 literal has no second
// reading.
TEST(RedirectHost, Bracketed) {
  expectRedirectHosts({
      {"[2001:db8::1]:8799", "2001:db8::1", "brackets and port removed"},
      {"[2001:DB8::A]:80", "2001:DB8::A", "IP literals keep their case"},
      {"[2001:db8::1]", "", "no port colon after the bracket"},
      {"[2001:db8::1]:", "2001:db8::1", "an empty port passes in brackets"},
      {"[2001:db8::1]:abc", "2001:db8::1", "the port is not examined in brackets"},
      {"[192.0.2.10]:80", "192.0.2.10", "IPv4 literal in brackets"},
      {"[portal]:80", "portal", "a name in brackets passes as a name"},
      {"[Portal.Intranet]:x", "portal.intranet", "bracketed name, port not examined"},
      {"[portal]", "", "no colon"},
      {"[]:80", "", "empty candidate"},
      {"[portal:80", "", "no right bracket"},
      {"[2001:db8::1]x:80", "", "the byte after the bracket is not the port colon"},
      {"[2001:db8::1]:80:81", "", "a colon after the port colon"},
      {"[[2001:db8::1]:80", "", "a second left bracket"},
      {"[2001:db8::1]]:80", "", "a second right bracket"},
      {"[2001:db8::1%eth0]:80", "", "zone"},
      {"[2001:db8::1%]:80", "", "empty zone"},
      {"[::ffff:192.0.2.10]:80", "::ffff:192.0.2.10", "IPv4-mapped address"},
      {"[::ffff:192.0.2.010]:80", "", "leading zero in the IPv4 part"},
      {"[::]:80", "::", "all-zero address"},
      {"[1:2:3:4:5:6:7:8]:80", "1:2:3:4:5:6:7:8", "eight groups"},
      {"[1:2:3:4:5:6:7]:80", "", "seven groups without a double colon"},
      {"[1:2:3:4:5:6:7::8]:80", "", "double colon standing for no group"},
      {"[2001:db8::1::2]:80", "", "two double colons"},
      {"[12345::1]:80", "", "group of five digits"},
      {"[portal:x]:80", "", "a colon makes no host name"},
  });
}

// These characters refuse the request host wherever they stand. A row such as "portal/x" would
// break the name rules anyway; the telling one is "[2001:db8::1]:8 0", whose port is otherwise not
// examined, as "[2001:db8::1]:abc" passes. The search therefore has to cover the whole input and
// not just the host part.
TEST(RedirectHost, RejectCharacters) {
  expectRedirectHosts({
      {"", "", "empty request host"},
      {"portal/x", "", "slash"},
      {"portal\\x", "", "backslash"},
      {"portal@x", "", "at sign"},
      {"portal?x", "", "question mark"},
      {"portal#x", "", "number sign"},
      {"portal;x", "", "semicolon"},
      {"portal,gw", "", "comma"},
      {"por tal", "", "space"},
      {"portal\t", "", "tab"},
      {"portal\r", "", "carriage return"},
      {"portal\n", "", "line feed"},
      {"portal:80/", "", "in the port"},
      {"[2001:db8::1]:8 0", "", "in the unexamined bracketed port"},
      {"user@portal:80", "", "user part"},
  });
}

TEST(RedirectHost, OutputReusesCallerStorage) {
  // At 50 bytes this is longer than either result below, so both fit into the storage the string
  // already has.
  std::string out = "stale content that is longer than any result below";
  // Read before the first call, as the value to compare with afterwards.
  const std::size_t capacity = out.capacity();

  EXPECT_TRUE(redirectHost("Portal:8799", out));
  EXPECT_EQ(out, "portal");
  // A call that swapped in a smaller block of storage would show here as a changed capacity.
  EXPECT_EQ(out.capacity(), capacity);

  // out still holds "portal" from the call before, so a result appended to the old text instead of
  // replacing it would fail.
  EXPECT_TRUE(redirectHost("[2001:db8::1]:80", out));
  EXPECT_EQ(out, "2001:db8::1");

  // Filled again so that a refusal that leaves out untouched is caught. The hyphen of "portal-" is
  // wrong only because the name ends there, and by then earlier letters may have been written; the
  // caller must still see an empty string.
  out = "stale";
  EXPECT_FALSE(redirectHost("portal-", out)) << "refused after partly writing the name";
  EXPECT_EQ(out, "");
  out = "stale";
  EXPECT_FALSE(redirectHost("portal/x", out));
  EXPECT_EQ(out, "");
}

// Splits by shape alone and judges neither part. "portal:" splits into a host and an empty port,
// and "a:b:c" splits at its last colon, though redirectHost refuses a bare host of either shape.
// With brackets the colon must come right after the right bracket, and no other colon or bracket
// may follow. A zone stays in the host, leaving it to the caller to accept or refuse it.
TEST(SplitHostPort, Forms) {
  // Case cannot serve here, because an empty host or port is a valid result: "[]:" yields two
  // empty parts, while "[portal]" yields nothing at all.
  struct SplitCase {
    std::string input;
    std::optional<std::pair<std::string, std::string>> want;
    std::string note;
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<SplitCase> cases = {
      {"portal:80", P{"portal", "80"}, "host with port"},
      {"portal:", P{"portal", ""}, "empty port"},
      {":80", P{"", "80"}, "empty host"},
      {"a:b:c", P{"a:b", "c"}, "the last colon separates the port"},
      {"192.0.2.10:8799", P{"192.0.2.10", "8799"}, "IPv4 local address"},
      {"[2001:db8::5]:8799", P{"2001:db8::5", "8799"}, "IPv6 local address"},
      {"[fe80::1%eth0]:8799", P{"fe80::1%eth0", "8799"}, "zone stays in the host"},
      {"[]:", P{"", ""}, "both parts empty"},
      {"portal", std::nullopt, "no colon"},
      {"", std::nullopt, "empty text"},
      {"[portal]", std::nullopt, "no colon, bracketed"},
      {"[::1]", std::nullopt, "colons only inside the brackets"},
      {"[::1", std::nullopt, "no right bracket"},
      {"[::1]x:80", std::nullopt, "byte between bracket and colon"},
      {"[::1]:80:81", std::nullopt, "colon after the port colon"},
      {"[[::1]:80", std::nullopt, "second left bracket"},
      {"[::1]:8[0", std::nullopt, "left bracket in the port"},
      {"[::1]]:80", std::nullopt, "second right bracket"},
      {"[::1]:80]", std::nullopt, "right bracket in the port"},
      {"portal]:80", std::nullopt, "right bracket without brackets form"},
      {"por[tal:80", std::nullopt, "left bracket after the first byte"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.note + " [" + c.input + "]");
    // The copy has a name, so it is still alive when the parts of got are compared below.
    const ExactCopy input(c.input);
    const std::optional<HostPort> got = splitHostPort(input.view());
    // Ends the test on a mismatch, so that once got holds a value, c.want does too and can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

// Only the emptiness of want counts. The parameter is a plain function pointer, so a predicate
// must be callable with a single string_view and keep no state.
void expectPredicate(bool (*predicate)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note + " [" + c.input + "]");
    EXPECT_EQ(predicate(ExactCopy(c.input).view()), !c.want.empty());
  }
}

// In the predicate tables "y" means accepted, "" refused.
TEST(IsDecimal, SignedSixtyFourBitRange) {
  // The limit depends on the sign: 9223372036854775808 is refused, but passes with a minus in
  // front. Length cannot decide, as leading zeros may make an accepted number longer than a
  // refused one. The twenty-digit row, 10 to the power 19, still fits an unsigned 64-bit integer,
  // so watching for wrap-around alone would let it through. At least one digit must follow the
  // optional sign.
  expectPredicate(isDecimal, {
                                 {"0", "y", "zero"},
                                 {"-0", "y", "negative zero"},
                                 {"+80", "y", "plus sign"},
                                 {"-1", "y", "minus sign"},
                                 {"9223372036854775807", "y", "largest"},
                                 {"-9223372036854775808", "y", "smallest"},
                                 {"+9223372036854775807", "y", "largest with plus"},
                                 {"00000000000000000000009223372036854775807", "y",
                                  "leading zeros do not count towards the range"},
                                 {"9223372036854775808", "", "one above the largest"},
                                 {"+9223372036854775808", "", "one above with plus"},
                                 {"-9223372036854775809", "", "one below the smallest"},
                                 {"10000000000000000000", "", "twenty digits"},
                                 {"", "", "empty"},
                                 {"+", "", "sign alone"},
                                 {"-", "", "minus alone"},
                                 {"+-1", "", "second sign"},
                                 {"--1", "", "doubled sign"},
                                 {"1-", "", "trailing sign"},
                                 {"8_0", "", "underscore"},
                                 {"0x50", "", "hexadecimal prefix"},
                                 {"0o17", "", "octal prefix"},
                                 {"0b1", "", "binary prefix"},
                                 {" 1", "", "leading space"},
                                 {"1 ", "", "trailing space"},
                                 {"\xD9\xA3", "", "non-ASCII digit"},
                             });
}

TEST(IsIpv4Literal, StrictDottedDecimal) {
  expectPredicate(isIpv4Literal, {
                                     {"192.0.2.10", "y", "plain"},
                                     {"0.0.0.0", "y", "zeros"},
                                     {"255.255.255.255", "y", "largest fields"},
                                     {"256.0.0.1", "", "field above 255"},
                                     {"01.2.3.4", "", "leading zero"},
                                     {"1.2.3.00", "", "double zero"},
                                     {"1234.1.1.1", "", "four digits"},
                                     {"1.2.3", "", "three fields"},
                                     {"1.2.3.4.5", "", "five fields"},
                                     {"1.2.3.4.", "", "trailing dot"},
                                     {".1.2.3.4", "", "leading dot"},
                                     {"1..2.3", "", "empty field"},
                                     {"+1.2.3.4", "", "sign"},
                                     {"1.2.3.4 ", "", "trailing space"},
                                     {"1.2.3.4%eth0", "", "zone"},
                                     {"1.2.3.a", "", "letter"},
                                     {"", "", "empty"},
                                     {"::1", "", "IPv6"},
                                 });
}

// The rows turn on a count of eight groups, where an IPv4 tail counts as two and a double colon
// must stand for at least one. "1::2:3:4:5:6:7" writes seven and leaves one for the double colon;
// "1:2:3:4:5:6:7::8" writes eight and leaves none. With a tail, six groups make 6 + 2 = 8 and
// pass, five need a double colon, and six with a double colon are one too many.
TEST(IsIpv6Literal, TextForms) {
  // A group has one to four hexadecimal digits, and leading zeros count, so "00001" is too long.
  // An IPv4 tail must come last and obeys the strict dotted form. Brackets and zones are not part
  // of a literal here: a caller has to strip the brackets first, and an address with a zone is
  // refused.
  expectPredicate(isIpv6Literal,
                  {
                      {"::", "y", "all-zero address"},
                      {"::1", "y", "double colon opens"},
                      {"1::", "y", "double colon closes"},
                      {"1::8", "y", "double colon between groups"},
                      {"1:2:3:4:5:6:7:8", "y", "eight groups"},
                      {"abcd:EF01:2345:6789:aBcD:ef01:2345:6789", "y", "mixed case, four digits"},
                      {"1::2:3:4:5:6:7", "y", "seven written groups with a double colon"},
                      {"::2:3:4:5:6:7:8", "y", "seven groups after an opening double colon"},
                      {"::ffff:192.0.2.10", "y", "IPv4-mapped"},
                      {"::192.0.2.10", "y", "IPv4-compatible"},
                      {"1:2:3:4:5:6:192.0.2.10", "y", "six groups and an IPv4 tail"},
                      {"1:2:3:4:5::192.0.2.10", "y", "five groups, double colon, IPv4 tail"},
                      {"", "", "empty"},
                      {":", "", "single colon"},
                      {":::", "", "three colons"},
                      {"1:::2", "", "three colons between groups"},
                      {":1:2:3:4:5:6:7:8", "", "single colon at the start"},
                      {"1:2:3:4:5:6:7:8:", "", "single colon at the end"},
                      {":1::", "", "single colon before a group"},
                      {"1::2:", "", "single colon after the last group"},
                      {"1:2:3:4:5:6:7", "", "seven groups without a double colon"},
                      {"1:2:3:4:5:6:7:8:9", "", "nine groups"},
                      {"1:2:3:4:5:6:7::8", "", "double colon standing for no group"},
                      {"::1:2:3:4:5:6:7:8", "", "eight groups after a double colon"},
                      {"1::2::3", "", "two double colons"},
                      {"12345::1", "", "group of five digits"},
                      {"00001::1", "", "five digits with leading zeros"},
                      {"g::1", "", "no hexadecimal digit"},
                      {"fe80::1%eth0", "", "zone"},
                      {"fe80::1%", "", "empty zone"},
                      {"fe80::1%25eth0", "", "escaped zone"},
                      {"1:2:3:4:5:6:7:192.0.2.10", "", "IPv4 tail after seven groups"},
                      {"1:2:3:4:5:192.0.2.10", "", "IPv4 tail after five groups, no double colon"},
                      {"1:2:3:4:5:6::192.0.2.10", "", "six groups and IPv4 tail with double colon"},
                      {"::192.0.2.10:1", "", "IPv4 part not at the end"},
                      {"::192.0.2", "", "IPv4 tail of three fields"},
                      {"::192.0.2.010", "", "leading zero in the IPv4 tail"},
                      {"::256.0.2.10", "", "field above 255 in the IPv4 tail"},
                      {"::ffff.0.2.10", "", "hexadecimal IPv4 field"},
                      {"192.0.2.10", "", "IPv4 alone"},
                      {" ::1", "", "leading space"},
                      {"::1 ", "", "trailing space"},
                      {"[::1]", "", "brackets"},
                  });
}

// True when either family's form matches. A zone makes the text no literal, in line with the
// handler test, where a local address with zone eth0 gets a 400 instead of a redirect.
TEST(IsIpLiteral, EitherFamily) {
  EXPECT_TRUE(isIpLiteral("192.0.2.10"));
  EXPECT_TRUE(isIpLiteral("2001:db8::5"));
  EXPECT_FALSE(isIpLiteral("fe80::1%eth0"));
  EXPECT_FALSE(isIpLiteral(""));
  EXPECT_FALSE(isIpLiteral("portal"));
}

}  // namespace
}  // namespace redirect
