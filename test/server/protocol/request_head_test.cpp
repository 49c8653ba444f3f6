// The request-head parser: each check in its order, the target forms, the result fields and the
// head size limit, every case fed in one piece, split at every offset and byte by byte.
#include "server/protocol/request_head.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace server::protocol {
namespace {

// Tables write line ends as "\n"; each case runs once with CR LF line ends and once with bare LF.
std::string crlf(std::string_view text) {
  // Puts a CR before each LF without looking at the byte before it, so a table text must not hold
  // "\r\n" itself; that would come out as CR CR LF. A NUL inside the text survives, because the
  // view carries its own length.
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Lets the tests compare refusals as words, so that a failure reads "badRequest" against
// "missingHost" and not two numbers. The switch has no default, which lets a compiler warn when an
// enumerator is added but not named here; the "?" is for a value outside the list.
std::string_view refusalName(Refusal r) {
  switch (r) {
    case Refusal::none:
      return "none";
    case Refusal::badRequest:
      return "badRequest";
    case Refusal::missingHost:
      return "missingHost";
    case Refusal::malformedHost:
      return "malformedHost";
    case Refusal::invalidHeaderName:
      return "invalidHeaderName";
    case Refusal::unsupportedVersion:
      return "unsupportedVersion";
    case Refusal::unsupportedTransferEncoding:
      return "unsupportedTransferEncoding";
    case Refusal::headTooLarge:
      return "headTooLarge";
  }
  return "?";
}

// What one parse gave, copied out of the buffer that the views point into.
struct Outcome {
  // The starting value matters to the byte-by-byte loop in parseEverySplit, which goes on as long
  // as the status is incomplete and so must find it that way before its first feed.
  HeadStatus status = HeadStatus::incomplete;
  Refusal refusal = Refusal::none;
  std::size_t length = 0;
  RequestHead head;  // views valid only until the next parse
  std::string text;  // every field, for comparing parses with each other
};

// Turns a parse into one string that owns its bytes, so parses from different buffers can be
// compared after those buffers are gone. A field left out here is not compared between splits, so
// a new field of RequestHead has to be added by hand.
std::string describe(const HeadResult& result, const RequestHead& h) {
  std::ostringstream s;
  s << "status=" << static_cast<int>(result.status) << " refusal=" << refusalName(result.refusal)
    << " length=" << result.length;
  // Unless the head is complete, the text ends with status, refusal and length. Whatever a refused
  // or unfinished parse left in the head therefore plays no part when splits are compared.
  if (result.status != HeadStatus::complete) return s.str();
  s << " method=[" << h.method << "] form=" << static_cast<int>(h.target.form) << " rawPath=["
    << h.target.rawPath << "] query=[" << h.target.query << "] authority=[" << h.authority
    << "] escaped=" << h.authorityEscaped << " version=" << int{h.versionMajor} << "."
    << int{h.versionMinor} << " hasHost=" << h.hasHost << " host=[" << h.hostField
    << "] body=" << static_cast<int>(h.body) << " contentLength=" << h.contentLength
    << " close=" << h.connectionClose << " keepAlive=" << h.connectionKeepAlive
    << " hasExpect=" << h.hasExpect << " expect=[" << h.expect << "] preface=" << h.http2Preface;
  return s.str();
}

// Feeds growing prefixes of one request, each from a heap block of exactly the bytes available
// so far, with one HeadScan throughout, as a connection does after each read.
class Feeder {
 public:
  // `bytes` must outlive the Feeder.
  explicit Feeder(std::string_view bytes, std::size_t limit = kHeadSizeLimit)
      : bytes_(bytes), limit_(limit) {}

  // Hands the parser the first `available` bytes from the start of the request, not just the new
  // ones. `available` must not exceed the size of the request, since the copy does not check it.
  Outcome feed(std::size_t available) {
    // The new block is allocated before the old one is freed, so the bytes move to another address
    // on every call. Views in an earlier Outcome's head dangle from here on, and parser state that
    // relied on the old address would be caught out.
    block_.reset(new char[available]);
    std::memcpy(block_.get(), bytes_.data(), available);
    HeadResult r = parseRequestHead({block_.get(), available}, scan_, head_, limit_);
    // The text is built here, while the block is alive. The copied head still holds views into
    // block_ and lasts no longer than that block does.
    return {r.status, r.refusal, r.length, head_, describe(r, head_)};
  }

 private:
  std::string_view bytes_;
  std::size_t limit_;
  std::unique_ptr<char[]> block_;
  // Carries the parser's progress from one call to the next, so one Feeder serves one request; a
  // new run needs a new Feeder with a fresh scan and head.
  HeadScan scan_;
  RequestHead head_;
};

// An outcome with the Feeder that holds the block its views point into.
struct Parsed {
  // Has to be kept for as long as outcome.head is read. The status, refusal, length and text of
  // the outcome do not depend on it.
  std::unique_ptr<Feeder> feeder;
  Outcome outcome;
};

// The caller may pass a temporary string, as many tests do. The returned views stay valid because
// they point into the Feeder's own block, which does not move when the unique_ptr does. The
// Feeder's view of the request may dangle by then, so the returned Feeder must not be fed again.
Parsed parseOnce(const std::string& bytes, std::size_t limit = kHeadSizeLimit) {
  auto feeder = std::make_unique<Feeder>(bytes, limit);
  Outcome whole = feeder->feed(bytes.size());
  return {std::move(feeder), whole};
}

// Checks that every two-piece split (and, for short requests, a byte-by-byte dribble) comes to
// the same outcome as one piece, and returns that outcome.
Parsed parseEverySplit(const std::string& bytes, std::size_t limit = kHeadSizeLimit) {
  // The Feeder is a temporary that dies at the end of this statement. Keeping just the text is
  // fine, since that string owns its characters.
  const std::string once = Feeder(bytes, limit).feed(bytes.size()).text;
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    Feeder f(bytes, limit);
    Outcome got = f.feed(split);
    // The second call repeats the first piece and adds the rest, with the same scan. If the first
    // piece already brought a verdict, that verdict must equal the one for the whole input, so a
    // refusal that came too early or differed by its length would show.
    if (got.status == HeadStatus::incomplete) got = f.feed(bytes.size());
    if (got.text != once) {
      ADD_FAILURE() << "split at " << split << "\n  split: " << got.text << "\n  whole: " << once;
      break;
    }
  }
  // A two-piece split carries the scan over one call boundary, while the dribble carries it over
  // as many as the request has bytes. Requests above 4096 bytes get the splits alone.
  if (bytes.size() <= 4096) {
    Feeder f(bytes, limit);
    Outcome got;
    // Starts with an empty buffer, which must count as incomplete, and stops at the first verdict.
    // For a complete head with bytes after it, that is at the head's last byte, so the trailing
    // bytes are never fed in this run.
    for (std::size_t n = 0; n <= bytes.size() && got.status == HeadStatus::incomplete; ++n) {
      got = f.feed(n);
    }
    EXPECT_EQ(got.text, once) << "byte by byte";
  }
  // The Feeders above are gone together with the blocks behind their views, so one more parse
  // supplies an outcome that the caller can read.
  return parseOnce(bytes, limit);
}

// One row of a refusal table. The head need not be complete: a row may end after a bad line, as
// long as the parser can already refuse it there.
struct Case {
  std::string head;  // "\n" for each line end
  Refusal want;      // none: accepted
  std::string note;
};

// Runs a table of rows through both line-end styles and through every split. It takes a pair of
// pointers, so tables of different lengths can share it.
void expectRefusals(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    for (bool bareLf : {false, true}) {
      SCOPED_TRACE(c->note + (bareLf ? " (bare LF)" : " (CR LF)"));
      // The table text is already in bare LF form and is used as it stands; the other round
      // converts it. Both must give the same verdict, so a rule that holds for one line-end style
      // alone fails here.
      Parsed p = parseEverySplit(bareLf ? c->head : crlf(c->head));
      // No row expects an incomplete parse. If the parser were still waiting for more input, its
      // refusal might well be none, and it is the status check that would fail.
      HeadStatus want = c->want == Refusal::none ? HeadStatus::complete : HeadStatus::refused;
      EXPECT_EQ(static_cast<int>(p.outcome.status), static_cast<int>(want)) << p.outcome.text;
      EXPECT_EQ(refusalName(p.outcome.refusal), refusalName(c->want)) << p.outcome.text;
    }
  }
}

// Separates two kinds of version trouble. A version that does not read as HTTP/, one digit, a dot
// and one digit is a bad request; one that reads well but has a major other than 1 is unsupported,
// apart from the preface.
TEST(RequestHead, RequestLine) {
  // The PRI rows show how narrow the exception is. "PRI * HTTP/2.0" with no header lines passes
  // without a Host. With a Host line it passes as a request that has one, and with some other line
  // it is refused for the missing Host. Changing the method's case, the target or the minor
  // version makes it an unsupported version.
  const Case cases[] = {
      {"GET / HTTP/1.1\nHost: a\n\n", Refusal::none, "plain request"},
      {"get / HTTP/1.1\nHost: a\n\n", Refusal::none, "lower-case method is a token"},
      {"M-#!$%&'*+.^_`|~9 / HTTP/1.1\nHost: a\n\n", Refusal::none, "every tchar in a method"},
      {"G(T / HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "method with a non-token byte"},
      {"G\xC3\xA9T / HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "method with a high byte"},
      {" / HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "empty method"},
      {"GET  / HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "two spaces after the method"},
      {"GET /  HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "two spaces before the version"},
      {"GET / HTTP/1.1 \nHost: a\n\n", Refusal::badRequest, "space after the version"},
      {"GET /a b HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "space in the target"},
      {"GET /\nHost: a\n\n", Refusal::badRequest, "no version"},
      {"GET\nHost: a\n\n", Refusal::badRequest, "method alone"},
      {"\nGET / HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "empty line before the request"},
      {"GET / HTTP/1.0\n\n", Refusal::none, "version 1.0"},
      {"GET / HTTP/1.2\nHost: a\n\n", Refusal::none, "version 1.2 is served as 1.x"},
      {"GET / HTTP/1.9\nHost: a\n\n", Refusal::none, "version 1.9"},
      {"GET / HTTP/12\nHost: a\n\n", Refusal::badRequest, "two-digit major without minor"},
      {"GET / HTTP/1.10\nHost: a\n\n", Refusal::badRequest, "two-digit minor"},
      {"GET / HTTP/1\nHost: a\n\n", Refusal::badRequest, "no minor"},
      {"GET / HTTP/1.x\nHost: a\n\n", Refusal::badRequest, "minor not a digit"},
      {"GET / http/1.1\nHost: a\n\n", Refusal::badRequest, "lower-case protocol name"},
      {"GET / HTTPS/1.1\nHost: a\n\n", Refusal::badRequest, "other protocol name"},
      {"GET / HTTP/2.0\nHost: a\n\n", Refusal::unsupportedVersion, "2.0 for an ordinary request"},
      {"GET / HTTP/0.9\nHost: a\n\n", Refusal::unsupportedVersion, "major 0"},
      {"GET / HTTP/3.1\nHost: a\n\n", Refusal::unsupportedVersion, "major 3"},
      {"PRI * HTTP/2.0\n\n", Refusal::none, "the HTTP/2 preface"},
      {"PRI * HTTP/2.1\n\n", Refusal::unsupportedVersion, "PRI with version 2.1"},
      {"PRI / HTTP/2.0\n\n", Refusal::unsupportedVersion, "PRI with another target"},
      {"pri * HTTP/2.0\n\n", Refusal::unsupportedVersion, "the method is case-sensitive"},
      {"PRI * HTTP/2.0\nHost: a\n\n", Refusal::none, "PRI * 2.0 with a Host: let through"},
      {"PRI * HTTP/2.0\nX: y\n\n", Refusal::missingHost, "PRI * 2.0 with lines is no preface"},
  };
  expectRefusals(std::begin(cases), std::end(cases));
}

// Exercises the target rules for paths, hosts, ports, brackets and user parts. Most rows carry a
// valid Host, so the refusal can come from nothing but the target. The "portal:8x" row has none on
// purpose: badRequest and not missingHost shows that the target is judged first.
TEST(RequestHead, TargetSyntax) {
  // Escapes are treated differently by place. In a path "%zz" is refused, in a query it passes,
  // yet a control byte is refused in both. In a host an escape must stand for a high byte or a
  // percent sign, so "%41" and "%2f" are refused although their digits are valid. Inside brackets
  // a zone has to begin with "%25", which is why "%eth0" fails, and it may not be empty.
  const Case cases[] = {
      {"GET /a%41%c3%FF HTTP/1.1\nHost: a\n\n", Refusal::none, "escapes in the path"},
      {"GET /a%zz HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "escape without hex digits"},
      {"GET /a%4 HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "escape cut short"},
      {"GET /a% HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "percent at the end"},
      {"GET /a%%41 HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "percent after percent"},
      {"GET /a?%zz HTTP/1.1\nHost: a\n\n", Refusal::none, "the query is not checked"},
      {"GET /a\x01 HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "control byte in the path"},
      {"GET /a?\x7F HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "DEL in the query"},
      {"GET /a\r HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "CR in the target"},
      {"GET a HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "neither path nor scheme"},
      {"GET :x HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "empty scheme"},
      {"GET 1a:x HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "scheme beginning with a digit"},
      {"GET a/b:c HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "colon after a slash"},
      {"GET http://h/%g0 HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "bad escape, absolute path"},
      {"GET http://h:8x/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "port with a letter"},
      {"GET http://portal:8x/ HTTP/1.1\n\n", Refusal::badRequest, "port 8x, no Host"},
      {"GET http://h:-1/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "signed port"},
      {"GET http://h%41/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "escape of an ASCII byte"},
      {"GET http://h%2f/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "escaped slash in the host"},
      {"GET http://h%4/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "host escape cut short"},
      {"GET http://h%/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "bare percent in the host"},
      {"GET http://h%zz/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "host escape not hex"},
      {"GET http://h^/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "caret in the host"},
      {"GET http://h{}/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "braces in the host"},
      {"GET http://h|/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "bar in the host"},
      {"GET http://h\\/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "backslash in the host"},
      {"GET http://h#x/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "number sign in the host"},
      {"GET http://h`/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "backtick in the host"},
      {"GET http://[::1/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "bracket not closed"},
      {"GET http://[]/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "empty brackets"},
      {"GET http://[zz]/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "brackets without IPv6"},
      {"GET http://[1.2.3.4]/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "IPv4 in brackets"},
      {"GET http://[v1.x]/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "future address form"},
      {"GET http://[::1]x/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "junk after brackets"},
      {"GET http://[::1]:8x/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "bad bracketed port"},
      {"GET http://[fe80::1%eth0]/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "zone not %25"},
      {"GET http://[fe80::1%25]/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "empty zone"},
      {"GET http://[fe80::1%25e%zz]/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "bad zone %"},
      {"GET http://[fe80::1%25e:0]/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "colon in zone"},
      {"GET http://u%zz@h/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "bad escape, user part"},
      {"GET http://u^@h/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "caret in the user part"},
      {"GET http://u@h^/ HTTP/1.1\nHost: a\n\n", Refusal::badRequest, "bad host after a user"},
      {"CONNECT h:8x HTTP/1.1\n\n", Refusal::badRequest, "CONNECT with a bad port"},
      {"CONNECT h^:1 HTTP/1.1\n\n", Refusal::badRequest, "CONNECT with a bad host"},
  };
  expectRefusals(std::begin(cases), std::end(cases));
}

// Two verdicts meet here. A line that breaks the syntax is a bad request; a name with a space in
// it gets by the syntax check and ends as invalidHeaderName. The first header line is stricter:
// beginning with a space makes it a bad request even though it has a colon.
TEST(RequestHead, HeaderLines) {
  using namespace std::string_literals;
  // The NUL row needs the s suffix: a plain literal would be cut at the NUL when converted to
  // std::string, and the row would lose its line ends. A \x escape takes in all hex digits that
  // follow it, so the text after one has to begin with some other character, such as the z after
  // \x01.
  const Case cases[] = {
      {"GET / HTTP/1.1\n Host: a\n\n", Refusal::badRequest, "first line begins with a space"},
      {"GET / HTTP/1.1\n\tHost: a\n\n", Refusal::badRequest, "first line begins with a tab"},
      {"GET / HTTP/1.1\nHost: a\nNoColon\n\n", Refusal::badRequest, "line without a colon"},
      {"GET / HTTP/1.1\nHost: a\n: x\n\n", Refusal::badRequest, "empty name"},
      {"GET / HTTP/1.1\nHost: a\nX(: x\n\n", Refusal::badRequest, "name with a non-token byte"},
      {"GET / HTTP/1.1\nHost: a\nX\t: x\n\n", Refusal::badRequest, "tab before the colon"},
      {"GET / HTTP/1.1\nHost: a\nX\xC3\xA9: x\n\n", Refusal::badRequest, "high byte in a name"},
      {"GET / HTTP/1.1\nHost: a\nX: a\x01z\n\n", Refusal::badRequest, "0x01 in a value"},
      {"GET / HTTP/1.1\nHost: a\nX: a\x1F\n\n", Refusal::badRequest, "0x1F in a value"},
      {"GET / HTTP/1.1\nHost: a\nX: a\x7F\n\n", Refusal::badRequest, "DEL in a value"},
      {"GET / HTTP/1.1\nHost: a\nX: a\0z\n\n"s, Refusal::badRequest, "NUL in a value"},
      {"GET / HTTP/1.1\nHost: a\nX: a\rz\n\n", Refusal::badRequest, "CR inside a value"},
      {"GET / HTTP/1.1\nHost: a\nX: a\tz\t\n\n", Refusal::none, "tabs in a value"},
      {"GET / HTTP/1.1\nHost: a\nX: \xC3\xA9\xFF\n\n", Refusal::none, "high bytes in a value"},
      {"GET / HTTP/1.1\nHost: a\nX:\n\n", Refusal::none, "empty value"},
      {"GET / HTTP/1.1\nHost: a\nX Y: z\n\n", Refusal::invalidHeaderName, "space in a name"},
      {"GET / HTTP/1.1\nHost: a\nX : z\n\n", Refusal::invalidHeaderName, "space before colon"},
      {"GET / HTTP/1.1\nHost: a\nX Y: \x01\n\n", Refusal::badRequest, "bad line beats the name"},
  };
  expectRefusals(std::begin(cases), std::end(cases));
}

// What counts for missingHost is whether the field is there, not whether it holds anything:
// "Host:" with nothing after it is accepted. The need for it begins with version 1.1 and does not
// apply to CONNECT, but an absolute target with its own authority does not replace it.
TEST(RequestHead, HostField) {
  // "Host " with a space before the colon is a different name. On its own it leaves the request
  // without a Host, so missingHost comes out; next to a real Host it is no duplicate, and the name
  // itself is refused. Blanks around a value are dropped before its bytes are checked, while a
  // blank inside it makes the Host malformed.
  const Case cases[] = {
      {"GET / HTTP/1.1\n\n", Refusal::missingHost, "1.1 without Host"},
      {"GET / HTTP/1.2\n\n", Refusal::missingHost, "1.2 without Host"},
      {"GET / HTTP/1.0\n\n", Refusal::none, "1.0 without Host"},
      {"CONNECT h:443 HTTP/1.1\n\n", Refusal::none, "CONNECT needs no Host"},
      {"GET http://h/ HTTP/1.1\n\n", Refusal::missingHost, "absolute form still needs Host"},
      {"GET / HTTP/1.1\nHost:\n\n", Refusal::none, "empty Host counts as present"},
      {"GET / HTTP/1.1\nHost:   \n\n", Refusal::none, "blank Host counts as present"},
      {"GET / HTTP/1.1\nhOsT: a\n\n", Refusal::none, "name in any case"},
      {"GET / HTTP/1.1\nHost: a\nHost: a\n\n", Refusal::badRequest, "two equal Host fields"},
      {"GET / HTTP/1.0\nHost: a\nhost: b\n\n", Refusal::badRequest, "two Host fields in 1.0"},
      {"GET / HTTP/1.1\nHost : portal\n\n", Refusal::missingHost, "Host with space is no Host"},
      {"GET / HTTP/1.1\nHost: a\nHost : b\n\n", Refusal::invalidHeaderName, "no second Host"},
      {"GET / HTTP/1.1\nHost : a b\n\n", Refusal::missingHost, "its value is not checked"},
      {"GET / HTTP/1.1\nHost: portal/x\n\n", Refusal::malformedHost, "slash in Host"},
      {"GET / HTTP/1.1\nHost: a b\n\n", Refusal::malformedHost, "space inside Host"},
      {"GET / HTTP/1.1\nHost: a\"b\n\n", Refusal::malformedHost, "double quote in Host"},
      {"GET / HTTP/1.1\nHost: a<b\n\n", Refusal::malformedHost, "angle bracket in Host"},
      {"GET / HTTP/1.1\nHost: \xC3\xA9\n\n", Refusal::malformedHost, "high byte in Host"},
      {"GET / HTTP/1.1\nHost: a\tb\n\n", Refusal::malformedHost, "tab inside Host"},
      {"GET / HTTP/1.0\nHost: a/b\n\n", Refusal::malformedHost, "checked in 1.0 too"},
      {"GET http://h/ HTTP/1.1\nHost: a/b\n\n", Refusal::malformedHost, "checked with authority"},
      {"GET / HTTP/1.1\nHost: Az09!$%&'()*+,-.:;=[]_~\n\n", Refusal::none, "every host byte"},
      {"GET / HTTP/1.1\nHost: \t [::1]:80 \t\n\n", Refusal::none, "blanks around the value"},
  };
  expectRefusals(std::begin(cases), std::end(cases));
}

// Covers which framing fields are acceptable; what they then mean for the body is checked in
// ResultFields. From 1.1 on the coding must be a single field that says chunked, in whatever case.
// In 1.0 the coding is ignored and the length alone is judged.
TEST(RequestHead, BodyFraming) {
  // Duplicate lengths must agree once their outer blanks are off, and an empty one counts as no
  // length. The pair 99999999999999999999 and 99999999999999999998 is refused although both exceed
  // 64 bits. Compared as numbers capped at the 64-bit maximum they would look equal, so the
  // comparison has to go by the digits.
  const Case cases[] = {
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding: gzip\n\n",
       Refusal::unsupportedTransferEncoding, "gzip"},
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding: Chunked\n\n", Refusal::none, "Chunked"},
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding: gzip, chunked\n\n",
       Refusal::unsupportedTransferEncoding, "a list of codings"},
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\nTransfer-Encoding: chunked\n\n",
       Refusal::unsupportedTransferEncoding, "two fields"},
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding:\n\n", Refusal::unsupportedTransferEncoding,
       "empty coding"},
      {"POST / HTTP/1.0\nTransfer-Encoding: gzip\n\n", Refusal::none, "ignored in 1.0"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length:\n\n", Refusal::none, "empty length"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: \t \n\n", Refusal::none, "blank length"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 1x\n\n", Refusal::badRequest, "1x"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: -1\n\n", Refusal::badRequest, "negative"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: +1\n\n", Refusal::badRequest, "plus sign"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 1 2\n\n", Refusal::badRequest, "inner blank"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 1,1\n\n", Refusal::badRequest, "a list"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 0x10\n\n", Refusal::badRequest, "hex"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 5\nContent-Length: 5\n\n", Refusal::none,
       "equal duplicates"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 5\nContent-Length:  5 \n\n", Refusal::none,
       "equal duplicates but for blanks"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 5\nContent-Length: 6\n\n", Refusal::badRequest,
       "different duplicates"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 9223372036854775807\n\n", Refusal::none,
       "largest 63-bit length"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 9223372036854775808\n\n", Refusal::none,
       "one past 63 bits is a length"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 99999999999999999999999\n\n", Refusal::none,
       "beyond 64 bits is a length"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 5\nContent-Length:\n\n", Refusal::none,
       "an empty length beside another"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: \nContent-Length: 5\n\n", Refusal::none,
       "an empty length before another"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 99999999999999999999\n"
       "Content-Length: 99999999999999999998\n\n",
       Refusal::badRequest, "two different lengths beyond 64 bits"},
      {"POST / HTTP/1.0\nTransfer-Encoding: chunked\nContent-Length: 1x\n\n", Refusal::badRequest,
       "1.0 goes by the length"},
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\nContent-Length: 1x\n\n",
       Refusal::badRequest, "a bad length is refused next to chunked"},
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\nContent-Length: 1\n"
       "Content-Length: 2\n\n",
       Refusal::badRequest, "conflicting lengths are refused next to chunked"},
  };
  expectRefusals(std::begin(cases), std::end(cases));
}

// Where two checks fail, the earlier one in the order decides.
TEST(RequestHead, CheckOrder) {
  // Together the rows fix this order: line syntax, repeated Host, then coding and length, then
  // version, then a missing or malformed Host, and last a space in a name. The first row breaks
  // three rules, a space in a name, version 2.0 and two Host fields, and the repeated Host
  // decides. No row sets the coding against a bad length, so that order is left open.
  const Case cases[] = {
      {"GET / HTTP/2.0\nX Y: z\nHost: a\nHost: b\n\n", Refusal::badRequest,
       "two Host fields before the version"},
      {"GET / HTTP/1.1\nHost: a\nHost: b\nTransfer-Encoding: gzip\n\n", Refusal::badRequest,
       "two Host fields before the coding"},
      {"GET / HTTP/2.0\nHost: a\nTransfer-Encoding: gzip\n\n", Refusal::unsupportedTransferEncoding,
       "the coding before the version"},
      {"GET / HTTP/3.0\nContent-Length: 1x\n\n", Refusal::badRequest,
       "the length before the version"},
      {"GET / HTTP/3.0\n\n", Refusal::unsupportedVersion, "the version before the missing Host"},
      {"GET / HTTP/3.0\nHost: a/b\n\n", Refusal::unsupportedVersion,
       "the version before the Host value"},
      {"GET / HTTP/1.1\nX Y: z\n\n", Refusal::missingHost, "missing Host before the name"},
      {"GET / HTTP/1.1\nX Y: z\nHost: a/b\n\n", Refusal::malformedHost,
       "the Host value before the name"},
      {"GET / HTTP/1.1\nX Y: z\nTransfer-Encoding: gzip\nHost: a\n\n",
       Refusal::unsupportedTransferEncoding, "the coding before the name"},
      {"GET / HTTP/2.0\nBad\n\n", Refusal::badRequest, "a line before the version"},
      {"GET /% HTTP/2.0\nHost: a\n\n", Refusal::badRequest, "the target before the version"},
      // What each line told is kept as the line is read: counts and first values must hold up
      // over more lines than two, and a line's verdict must wait for the checks before it.
      {"GET / HTTP/1.1\nHost: a\nHost: a\nHost: a\nTransfer-Encoding: gzip\n\n",
       Refusal::badRequest, "three Host fields before the coding"},
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\nTransfer-Encoding: chunked\n"
       "Transfer-Encoding: chunked\n\n",
       Refusal::unsupportedTransferEncoding, "three codings"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 1\nContent-Length: 1\nContent-Length: 2\n\n",
       Refusal::badRequest, "a third length against the first"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 1\nContent-Length:\nContent-Length: 1\n\n",
       Refusal::none, "an empty length between equal ones"},
      {"POST / HTTP/1.0\nTransfer-Encoding: gzip\nContent-Length: 1x\n\n", Refusal::badRequest,
       "in 1.0 the coding is ignored, the length is not"},
      {"GET / HTTP/1.1\nX Y: z\nHost: a\nHost: b\n\n", Refusal::badRequest,
       "two Host fields before the name"},
      {"GET / HTTP/1.1\nHost: a\nHost b: c\n\n", Refusal::invalidHeaderName,
       "a name with a space is no second Host field"},
  };
  // A row can tell the order only if its two faults lead to different refusals. Keep that in mind
  // when adding one: two faults that both give badRequest would pass whichever check ran first.
  expectRefusals(std::begin(cases), std::end(cases));
}

// A bad request line or header line is refused as soon as its line end is in, before the head
// is complete.
TEST(RequestHead, RefusesABadLineAtItsLineEnd) {
  // No row has the empty line that ends a head, so a parser that put off its verdict until the
  // head is complete would report incomplete and fail. The "HTTP/12" row is refused this early
  // because it is bad syntax; an unsupported version such as 2.0 has to wait for the later lines,
  // as CheckOrder shows.
  const Case cases[] = {
      {"GET  / HTTP/1.1\n", Refusal::badRequest, "request line"},
      {"GET / HTTP/12\n", Refusal::badRequest, "version"},
      {"GET /%zz HTTP/1.1\n", Refusal::badRequest, "target"},
      {"\n", Refusal::badRequest, "empty request line"},
      {"GET / HTTP/1.1\n Host: a\n", Refusal::badRequest, "first header line begins with a space"},
      {"GET / HTTP/1.1\n\tHost: a\n", Refusal::badRequest, "first header line begins with a tab"},
      {"GET / HTTP/1.1\nHost: a\nBad\n", Refusal::badRequest, "line without colon"},
      {"GET / HTTP/1.1\nHost: a\nX: \x01\n", Refusal::badRequest, "control byte"},
      {"GET / HTTP/1.1\nHost: a\nX: a\n c\n", Refusal::badRequest, "blank, no colon"},
      {"GET / HTTP/1.1\nHost: a\nX: a\n\tX: y\n", Refusal::badRequest, "tab before a name"},
  };
  expectRefusals(std::begin(cases), std::end(cases));

  // Without its line end the same line is not yet judged.
  for (std::string partial : {"GET  / HTTP/1.1", "GET / HTTP/1.1\r\nBad"}) {
    SCOPED_TRACE(partial);
    EXPECT_EQ(static_cast<int>(Feeder(partial).feed(partial.size()).status),
              static_cast<int>(HeadStatus::incomplete));
  }
  // Calls the parser directly with an empty view that has no block behind it. Feeder cannot
  // produce this case, because even a feed of 0 bytes passes a non-null pointer.
  HeadScan scan;
  RequestHead head;
  EXPECT_EQ(static_cast<int>(parseRequestHead({}, scan, head).status),
            static_cast<int>(HeadStatus::incomplete));
}

// Expected parts of one request target. The strings are pieces of the request line exactly as
// sent: escapes stay undecoded, letters keep their case, and the query includes its question mark.
struct TargetCase {
  std::string line;  // the request line
  TargetForm form;
  std::string rawPath;
  std::string query;
  std::string authority;
  // True where the expected authority holds an escape, which tells the caller that the text still
  // needs decoding. An escape in the dropped user part does not count, as the row with "%41@h"
  // shows.
  bool escaped;
  std::string note;
};

TEST(RequestHead, TargetForms) {
  using F = TargetForm;
  // The start of the target picks the form. A slash gives origin, even for CONNECT; a scheme
  // followed by a slash gives absolute, and a scheme followed by other text or by nothing gives
  // opaque. So "portal:443" is an authority for CONNECT, but for GET it is scheme "portal" with
  // the path "443". The authority ends at the first slash or question mark, so an at sign beyond
  // that splits off no user part.
  const TargetCase cases[] = {
      {"GET / HTTP/1.1", F::origin, "/", "", "", false, "root"},
      {"GET /a/b?x=1 HTTP/1.1", F::origin, "/a/b", "?x=1", "", false, "path and query"},
      {"GET /a?b?c HTTP/1.1", F::origin, "/a", "?b?c", "", false, "query from the first ?"},
      {"GET /a? HTTP/1.1", F::origin, "/a", "?", "", false, "a lone ?"},
      {"GET //x/y HTTP/1.1", F::origin, "//x/y", "", "", false, "double slash is a path"},
      {"GET /a#f HTTP/1.1", F::origin, "/a#f", "", "", false, "number sign stays in the path"},
      {"GET /a:b@c HTTP/1.1", F::origin, "/a:b@c", "", "", false, "colon after the slash"},
      {"OPTIONS * HTTP/1.1", F::asterisk, "*", "", "", false, "asterisk"},
      {"GET http://Portal:8799/a?x=1 HTTP/1.1", F::absolute, "/a", "?x=1", "Portal:8799", false,
       "absolute, case kept"},
      {"GET HTTP://h HTTP/1.1", F::absolute, "", "", "h", false, "no path"},
      {"GET http://h?q HTTP/1.1", F::absolute, "", "?q", "h", false, "query right after host"},
      {"GET http:/a HTTP/1.1", F::absolute, "/a", "", "", false, "no authority"},
      {"GET http:/// HTTP/1.1", F::absolute, "/", "", "", false, "empty authority"},
      {"GET svn+ssh.1-x://h/ HTTP/1.1", F::absolute, "/", "", "h", false, "scheme characters"},
      {"GET http://u:p@h:80/ HTTP/1.1", F::absolute, "/", "", "h:80", false, "user part dropped"},
      {"GET http://-._~!$&'()*+,;=:%41@h/ HTTP/1.1", F::absolute, "/", "", "h", false,
       "user part characters"},
      {"GET http://h/a@b HTTP/1.1", F::absolute, "/a@b", "", "h", false, "at sign in the path"},
      {"GET http://h?a@b HTTP/1.1", F::absolute, "", "?a@b", "h", false, "at sign in the query"},
      {"GET http://intranet-gw:x:8799/ HTTP/1.1", F::absolute, "/", "", "intranet-gw:x:8799", false,
       "port split at the last colon"},
      {"GET http://h:/ HTTP/1.1", F::absolute, "/", "", "h:", false, "empty port"},
      {"GET http://:80/ HTTP/1.1", F::absolute, "/", "", ":80", false, "empty host"},
      {"GET http://a\"!$&'()*+,-.;<=>[]_~z/ HTTP/1.1", F::absolute, "/", "",
       "a\"!$&'()*+,-.;<=>[]_~z", false, "every allowed host byte"},
      {"GET http://h\xC3\xA9/ HTTP/1.1", F::absolute, "/", "", "h\xC3\xA9", false,
       "raw high bytes"},
      {"GET http://h%C3%a9/ HTTP/1.1", F::absolute, "/", "", "h%C3%a9", true, "escaped high"},
      {"GET http://h%25/ HTTP/1.1", F::absolute, "/", "", "h%25", true, "escaped percent"},
      {"GET http://[::1]:8080/x HTTP/1.1", F::absolute, "/x", "", "[::1]:8080", false, "IPv6"},
      {"GET http://[::ffff:1.2.3.4]/ HTTP/1.1", F::absolute, "/", "", "[::ffff:1.2.3.4]", false,
       "IPv6 with IPv4 tail"},
      {"GET http://[fe80::1%25eth0]:1/ HTTP/1.1", F::absolute, "/", "", "[fe80::1%25eth0]:1", true,
       "zone"},
      {"GET http://[fe80::1%25e%30-._~]/ HTTP/1.1", F::absolute, "/", "", "[fe80::1%25e%30-._~]",
       true, "zone with escape and unreserved"},
      {"GET http://[::1]:/ HTTP/1.1", F::absolute, "/", "", "[::1]:", false, "empty port"},
      {"GET mailto:a@b?s HTTP/1.1", F::opaque, "a@b", "?s", "", false, "opaque"},
      {"GET urn:%zz HTTP/1.1", F::opaque, "%zz", "", "", false, "opaque text not unescaped"},
      {"GET http: HTTP/1.1", F::opaque, "", "", "", false, "scheme alone"},
      {"CONNECT portal:443 HTTP/1.1", F::authority, "", "", "portal:443", false, "CONNECT"},
      {"CONNECT u@h:1/p?q HTTP/1.1", F::authority, "/p", "?q", "h:1", false, "CONNECT, extras"},
      {"CONNECT [::1]:443 HTTP/1.1", F::authority, "", "", "[::1]:443", false, "CONNECT IPv6"},
      {"CONNECT /p HTTP/1.1", F::origin, "/p", "", "", false, "CONNECT with a path"},
      {"GET portal:443 HTTP/1.1", F::opaque, "443", "", "", false, "authority only for CONNECT"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.note + " [" + c.line + "]");
    // CONNECT needs no Host, and a Host field never changes the target.
    Parsed p = parseEverySplit(c.line + "\r\nHost: other\r\n\r\n");
    // A fatal check, because the views of a head that is not complete say nothing useful. It
    // leaves the whole test, so the rows after a failing one are not run.
    ASSERT_EQ(static_cast<int>(p.outcome.status), static_cast<int>(HeadStatus::complete))
        << p.outcome.text;
    // The fields read below are views into the block owned by p, which lives until the end of this
    // iteration.
    const RequestHead& h = p.outcome.head;
    EXPECT_EQ(static_cast<int>(h.target.form), static_cast<int>(c.form));
    EXPECT_EQ(h.target.rawPath, c.rawPath);
    EXPECT_EQ(h.target.query, c.query);
    EXPECT_EQ(h.authority, c.authority);
    EXPECT_EQ(h.authorityEscaped, c.escaped);
    // The added Host line says "other" in each round, so a parser that mixed up the target's
    // authority and the Host value would fail here or at the authority check.
    EXPECT_EQ(h.hostField, "other");

    // The parser's own entry point agrees with the request line.
    std::string_view line = c.line;
    std::string_view method = line.substr(0, line.find(' '));
    // Takes what lies between the first and the last space. In "GET /a?b?c HTTP/1.1" the method
    // has 3 bytes and the last space is at offset 10, so the target starts at 4 and is 10 - 3 - 1
    // = 6 bytes long.
    std::string_view target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    ParsedTarget parsed;
    // Must be given the method as well, since the same text has a different form under CONNECT.
    // The views in `parsed` point into the table row, which outlives them.
    ASSERT_TRUE(parseRequestTarget(method, target, parsed));
    EXPECT_EQ(parsed.authority, c.authority);
  }
}

// Expected header results for one request. An absent and an empty field both give an empty string,
// so hasHost and hasExpect carry the difference.
struct FieldsCase {
  std::string head;
  bool hasHost;
  std::string host;
  BodyFraming body;
  // Stays 0 unless the body is framed by a length. With chunked framing it is 0 even if a
  // Content-Length was sent as well.
  std::uint64_t length;
  bool close;
  bool keepAlive;
  bool hasExpect;
  std::string expect;
  std::string note;
};

TEST(RequestHead, ResultFields) {
  using B = BodyFraming;
  // Lengths beyond 64 bits are held at UINT64_MAX: 18446744073709551616 is one more than that and
  // comes out as 18446744073709551615. The cap goes by value and not by the number of digits,
  // since thirty digits that are mostly zeros still give 7. A length of 0 is reported as no body
  // at all.
  const FieldsCase cases[] = {
      {"GET / HTTP/1.1\nHost:  Portal:8799 \t\n\n", true, "Portal:8799", B::none, 0, false, false,
       false, "", "Host trimmed, case kept"},
      {"GET / HTTP/1.0\n\n", false, "", B::none, 0, false, false, false, "", "nothing"},
      {"GET / HTTP/1.1\nHost:\n\n", true, "", B::none, 0, false, false, false, "", "empty Host"},
      {"GET / HTTP/1.1\nHost: a\nConnection: Keep-Alive, CLOSE\n\n", true, "a", B::none, 0, true,
       true, false, "", "both tokens in any case"},
      {"GET / HTTP/1.1\nHost: a\nConnection: x\nconnection: close\n\n", true, "a", B::none, 0, true,
       false, false, "", "tokens from every field"},
      {"GET / HTTP/1.1\nHost: a\nConnection: closed, x-keep-alive\n\n", true, "a", B::none, 0,
       false, false, false, "", "whole tokens only"},
      {"GET / HTTP/1.1\nHost: a\nExpect: 100-Continue\nExpect: x\n\n", true, "a", B::none, 0, false,
       false, true, "100-Continue", "the first Expect"},
      {"GET / HTTP/1.1\nHost: a\nExpect:\n\n", true, "a", B::none, 0, false, false, true, "",
       "empty Expect is present"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 100\n\n", true, "a", B::contentLength, 100, false,
       false, false, "", "declared length"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 0\n\n", true, "a", B::none, 0, false, false,
       false, "", "zero length is no body"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length:\n\n", true, "a", B::none, 0, false, false, false,
       "", "empty length is no body"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 9223372036854775807\n\n", true, "a",
       B::contentLength, 9223372036854775807u, false, false, false, "", "63-bit length"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 18446744073709551615\n\n", true, "a",
       B::contentLength, UINT64_MAX, false, false, false, "", "largest 64-bit length"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 18446744073709551616\n\n", true, "a",
       B::contentLength, UINT64_MAX, false, false, false, "", "2^64 held as the largest"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 000000000000000000000000000007\n\n", true, "a",
       B::contentLength, 7, false, false, false, "", "thirty digits, leading zeros"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 123456789012345678901234567890\n\n", true, "a",
       B::contentLength, UINT64_MAX, false, false, false, "", "thirty digits"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length:  \nContent-Length: 5\n\n", true, "a",
       B::contentLength, 5, false, false, false, "", "the blank length counts as none"},
      {"POST / HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\n\n", true, "a", B::chunked, 0, false,
       false, false, "", "chunked"},
      {"POST / HTTP/1.0\nTransfer-Encoding: chunked\nContent-Length: 7\n\n", false, "",
       B::contentLength, 7, false, false, false, "", "1.0 ignores the coding"},
      {"POST / HTTP/1.0\nTransfer-Encoding: chunked\n\n", false, "", B::none, 0, false, false,
       false, "", "1.0 with the coding alone"},
      // Both framings at once can be a smuggling attempt: the coding wins and the connection
      // does not serve another request.
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 7\nTransfer-Encoding: chunked\n\n", true, "a",
       B::chunked, 0, true, false, false, "", "chunked next to a length closes"},
  };
  // Runs the rows with CR LF line ends only, unlike the refusal tables.
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.note);
    Parsed p = parseEverySplit(crlf(c.head));
    ASSERT_EQ(static_cast<int>(p.outcome.status), static_cast<int>(HeadStatus::complete))
        << p.outcome.text;
    const RequestHead& h = p.outcome.head;
    EXPECT_EQ(h.hasHost, c.hasHost);
    EXPECT_EQ(h.hostField, c.host);
    EXPECT_EQ(static_cast<int>(h.body), static_cast<int>(c.body));
    EXPECT_EQ(h.contentLength, c.length);
    // In these rows the flag repeats what the Connection fields said, with one exception: chunked
    // next to a length sets it without such a field. A plain 1.0 request leaves it false, so the
    // flag alone does not say whether a connection persists.
    EXPECT_EQ(h.connectionClose, c.close);
    EXPECT_EQ(h.connectionKeepAlive, c.keepAlive);
    EXPECT_EQ(h.hasExpect, c.hasExpect);
    EXPECT_EQ(h.expect, c.expect);
    // The length covers the request line, the header lines and the empty line, counted with their
    // CR bytes. The converted text is therefore measured here, not the shorter table text.
    EXPECT_EQ(p.outcome.length, crlf(c.head).size());
  }
}

// The refusal tables show that these versions are accepted; here the numbers and the preface flag
// that reach the caller are checked.
TEST(RequestHead, VersionMethodAndPreface) {
  struct VersionCase {
    std::string head;
    std::string method;
    int major;
    int minor;
    // Means version 1.1 or higher, so it is true for 2.0 as well. That explains why "PRI *
    // HTTP/2.0" with header lines but no Host is refused like a 1.1 request would be.
    bool at11;
    bool preface;
    std::string note;
  };
  const VersionCase cases[] = {
      {"GET / HTTP/1.0\n\n", "GET", 1, 0, false, false, "1.0"},
      {"get / HTTP/1.1\nHost: a\n\n", "get", 1, 1, true, false, "1.1"},
      {"GET / HTTP/1.2\nHost: a\n\n", "GET", 1, 2, true, false, "1.2"},
      {"PRI * HTTP/2.0\n\n", "PRI", 2, 0, true, true, "the preface"},
      {"PRI * HTTP/2.0\nHost: a\n\n", "PRI", 2, 0, true, false, "PRI with a Host"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.note);
    Parsed p = parseEverySplit(crlf(c.head));
    ASSERT_EQ(static_cast<int>(p.outcome.status), static_cast<int>(HeadStatus::complete))
        << p.outcome.text;
    const RequestHead& h = p.outcome.head;
    EXPECT_EQ(h.method, c.method);
    EXPECT_EQ(h.versionMajor, c.major);
    EXPECT_EQ(h.versionMinor, c.minor);
    EXPECT_EQ(h.atLeast11(), c.at11);
    // The two PRI rows differ by a single Host line, and that line is enough to turn the flag off,
    // although method, target and version are the same.
    EXPECT_EQ(h.http2Preface, c.preface);
  }
}

// There is no line folding: a line that begins with a blank is a field of its own. Without a
// colon it is malformed; a tab is no name byte; a space in the name passes the line check and is
// refused only after the checks of the whole head, and such a field is never a Host field.
TEST(RequestHead, LinesThatBeginWithABlankAreNoContinuations) {
  // Take "X-A: b" followed by " Host: a". With folding, the second line would become part of the
  // X-A value. Here it is a field whose name begins with a space, so the request has no Host, and
  // missingHost comes before the refusal of the name. Where a real Host stands beside it, the name
  // is what gets refused.
  const Case cases[] = {
      {"GET / HTTP/1.1\nHost: portal\n X: y\n\n", Refusal::invalidHeaderName,
       "space before a name after Host"},
      {"GET / HTTP/1.1\nX-A: b\n c\nHost: a\n\n", Refusal::badRequest, "space, no colon"},
      {"GET / HTTP/1.1\nX-A: b\n\tc: d\nHost: a\n\n", Refusal::badRequest, "tab, with a colon"},
      {"GET / HTTP/1.1\nX-A: b\n\t\nHost: a\n\n", Refusal::badRequest, "a lone tab"},
      {"GET / HTTP/1.1\nX-A: b\n \nHost: a\n\n", Refusal::badRequest, "a lone space"},
      {"GET / HTTP/1.1\nX-A: b\n Host: a\n\n", Refusal::missingHost, "never a Host field"},
      {"GET / HTTP/1.1\nHost: a\nX-A: b\n Host: evil\n\n", Refusal::invalidHeaderName,
       "never a second Host field"},
      {"GET / HTTP/1.1\nHost: a\n Host: por tal\n\n", Refusal::invalidHeaderName,
       "never checked as a Host value"},
      {"GET / HTTP/1.0\nX-A: b\n Transfer-Encoding: gzip\n\n", Refusal::invalidHeaderName,
       "never a framing field"},
      {"GET / HTTP/1.1\nHost: a\n X: \x01\n\n", Refusal::badRequest,
       "the value's control byte decides first"},
      {"GET / HTTP/2.0\nHost: a\n X: y\n\n", Refusal::unsupportedVersion,
       "the version decides before the name"},
  };
  expectRefusals(std::begin(cases), std::end(cases));
}

TEST(RequestHead, BytesAfterTheHeadAreNotLookedAt) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The tail holds control bytes and a second empty line. A parser that checked the whole buffer
  // would refuse it, and one that looked for the last empty line would report too great a length.
  // The splits also fall inside the tail, where the first piece is already complete.
  Parsed p = parseEverySplit(head + "\x01\x02 GARBAGE\r\n\r\n");
  ASSERT_EQ(static_cast<int>(p.outcome.status), static_cast<int>(HeadStatus::complete));
  // Here 16 + 9 + 2 = 27 bytes, which is also the offset at which the next request in the buffer
  // would begin.
  EXPECT_EQ(p.outcome.length, head.size());
}

// A valid head of exactly `total` bytes, its header lines at most 100 bytes long.
std::string headOfSize(std::size_t total) {
  // These 25 bytes and the final CR LF make 27 the smallest head this can build; a smaller `total`
  // still yields 27 bytes.
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
  std::string out = start;
  while (out.size() + 2 < total) {
    // What is left to fill after setting aside 2 bytes for the empty line. With a total of 227
    // that is 227 - 2 - 25 = 200, which gives two lines of 100 bytes.
    std::size_t left = total - 2 - out.size();
    std::size_t line = left < 100 ? left : 100;
    // "X:" then the value, then CR LF; a short remainder goes into the last full line.
    if (line < 4) {
      out.insert(out.size() - 2, std::string(left, 'v'));
      break;
    }
    out += "X:" + std::string(line - 4, 'v') + "\r\n";
  }
  out += "\r\n";
  return out;
}

TEST(RequestHead, HeadSizeLimit) {
  // Checks the helper first and stops on failure, because the cases below that sit at the limit or
  // one byte to either side mean nothing if the sizes are off.
  ASSERT_EQ(headOfSize(kHeadSizeLimit).size(), kHeadSizeLimit);
  ASSERT_EQ(headOfSize(kHeadSizeLimit + 1).size(), kHeadSizeLimit + 1);
  // The cases that differ from the one before them only in their last bytes are parsed in one
  // piece: the splits of the case before them feed the same prefixes.
  struct LimitCase {
    std::string bytes;
    // Set to false for a row that shares nearly all of its bytes with the row before it; such a
    // row is parsed once as a whole.
    bool everySplit;
    HeadStatus status;
    Refusal refusal;
    std::string note;
  };
  std::string exact = headOfSize(kHeadSizeLimit);
  std::string over = headOfSize(kHeadSizeLimit + 1);
  std::string oneLine =
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kHeadSizeLimit, 'v') + "\r\n\r\n";
  // The bad line ends long before the limit, so it is refused as a bad request even though the
  // head as a whole is too large.
  std::string badLine = "GET / HTTP/1.1\r\nBad\r\nX: " + std::string(kHeadSizeLimit, 'v');
  // The control byte lies past the limit, in a line whose end is out of reach. Parsed in one
  // piece, the buffer does contain it, but the verdict must still be the one a growing buffer gets
  // on reaching the limit: too large.
  std::string badBeyond = "GET / HTTP/1.1\r\nX: " + std::string(kHeadSizeLimit, 'v') + "\x01\r\n";
  // The limit applies to the head and not to the buffer: a head of exactly that size is accepted
  // even with a second request behind it. Once that many bytes are in without the end, no further
  // byte could make the head fit, so it is refused at once. With one byte fewer, the next could
  // still complete it, so the parser waits.
  const LimitCase cases[] = {
      {exact, true, HeadStatus::complete, Refusal::none, "a head of exactly the limit"},
      {exact + "GET / HTTP/1.1\r\n", false, HeadStatus::complete, Refusal::none,
       "and a pipelined one"},
      {over, true, HeadStatus::refused, Refusal::headTooLarge, "a head one byte over"},
      {over.substr(0, kHeadSizeLimit), false, HeadStatus::refused, Refusal::headTooLarge,
       "the limit reached without the head's end"},
      {over.substr(0, kHeadSizeLimit - 1), false, HeadStatus::incomplete, Refusal::none,
       "one byte before the limit: wait"},
      {oneLine, true, HeadStatus::refused, Refusal::headTooLarge, "one long line"},
      {badLine, true, HeadStatus::refused, Refusal::badRequest,
       "an early bad line beats the limit"},
      {badBeyond, true, HeadStatus::refused, Refusal::headTooLarge, "a bad line past the limit"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.note);
    Parsed p = c.everySplit ? parseEverySplit(c.bytes) : parseOnce(c.bytes);
    EXPECT_EQ(static_cast<int>(p.outcome.status), static_cast<int>(c.status));
    EXPECT_EQ(refusalName(p.outcome.refusal), refusalName(c.refusal));
    if (c.status == HeadStatus::complete) {
      // Both accepted rows contain the same head of exactly the limit, so the length is the limit
      // itself and leaves out the pipelined bytes.
      EXPECT_EQ(p.outcome.length, kHeadSizeLimit);
    }
  }

  // The limit is a parameter: the connection passes the configured header size plus 4096.
  std::string small = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The request is 27 bytes long. A limit of 27 accepts it and a limit of 26 refuses it, which
  // shows that the bound is inclusive for a passed limit too. The temporary result is gone after
  // the statement, but the status is a plain value.
  EXPECT_EQ(static_cast<int>(parseEverySplit(small, small.size()).outcome.status),
            static_cast<int>(HeadStatus::complete));
  EXPECT_EQ(refusalName(parseEverySplit(small, small.size() - 1).outcome.refusal),
            refusalName(Refusal::headTooLarge));
}

// Tests the step that turns an authority, as the parser hands it out, into plain bytes. It works
// on the whole text, port and brackets included.
TEST(RequestHead, DecodeAuthority) {
  struct DecodeCase {
    std::string authority;
    std::string want;
    std::string note;
  };
  // Each valid escape shrinks from three bytes to one: "h%C3%a9:80" has 10 bytes and comes out as
  // 6. An escape that is cut short or not hex is copied unchanged. The parser refuses such hosts,
  // but the decoder can be called on its own and has no way to report an error.
  const DecodeCase cases[] = {
      {"portal:8799", "portal:8799", "nothing to decode"},
      {"h%C3%a9:80", "h\xC3\xA9:80", "high bytes, hex in either case"},
      {"[fe80::1%25eth0]:80", "[fe80::1%eth0]:80", "zone"},
      {"%25", "%", "percent"},
      {"a%", "a%", "cut escape stays"},
      {"a%4", "a%4", "half escape stays"},
      {"a%zz", "a%zz", "not hex stays"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.note);
    // Decoding never makes the text longer, so a buffer of the input's size is enough. It has no
    // spare byte, so a terminator or other extra write after undecoded text would overrun the
    // block.
    auto out = std::make_unique<char[]>(c.authority.size());
    std::size_t n = decodeAuthority(c.authority, out.get());
    // The string is built from the returned count, because the output is not taken to end with a
    // NUL.
    EXPECT_EQ(std::string(out.get(), n), c.want);
  }
}

// Pins down how a comma-separated field value is searched: an element has to match as a whole,
// ignoring case, after the blanks around it are dropped.
TEST(RequestHead, ListHasToken) {
  struct TokenCase {
    std::string list;
    std::string token;
    bool want;
    std::string note;
  };
  // In "a,,close," the empty elements are passed over and do not end the search. "close;q=1" does
  // not match, because a parameter counts as part of its element, and neither do "closed" and
  // "x-close", which a plain substring search would find.
  const TokenCase cases[] = {
      {"close", "close", true, "alone"},
      {"Close", "close", true, "any case"},
      {"keep-alive, CLOSE", "close", true, "second element"},
      {" \tclose\t ", "close", true, "blanks around"},
      {"a,,close,", "close", true, "empty elements"},
      {"closed", "close", false, "longer token"},
      {"x-close", "close", false, "suffix"},
      {"clo se", "close", false, "space inside"},
      {"close;q=1", "close", false, "parameter"},
      {"", "close", false, "empty list"},
      {",", "close", false, "comma only"},
      {"100-continue", "100-continue", true, "expectation"},
  };
  for (const TokenCase& c : cases) {
    // The list is shown in brackets so that blanks at its ends, and an empty list, can be seen in
    // the failure text.
    SCOPED_TRACE(c.note + " [" + c.list + "]");
    EXPECT_EQ(listHasToken(c.list, c.token), c.want);
  }
}

}  // namespace
}  // namespace server::protocol
