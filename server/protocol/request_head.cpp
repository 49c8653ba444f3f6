// Request-head parsing: request line, target forms, header lines and the checks on the whole head.
#include "server/protocol/request_head.hpp"

#include <array>
#include <cstring>

#include "server/protocol/ascii.hpp"
#include "server/protocol/ip_literal.hpp"

namespace server::protocol {
namespace {

// Byte classes, one table lookup per byte on the hot path.
enum : std::uint8_t {
  kTchar = 1 << 0,      // RFC 9110 token characters
  kHostByte = 1 << 1,   // bytes allowed in a target's host (escapes aside)
  kHostField = 1 << 2,  // bytes allowed in a Host field value
  kUserinfo = 1 << 3,   // RFC 3986 userinfo, escapes aside
  kZone = 1 << 4,       // RFC 6874 zone identifier (unreserved), escapes aside
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bit) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bit;
  };
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kTchar | kHostByte | kHostField | kUserinfo | kZone;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kTchar | kHostByte | kHostField | kUserinfo | kZone;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kTchar | kHostByte | kHostField | kUserinfo | kZone;
  add("!#$%&'*+-.^_`|~", kTchar);
  add("\"!$&'()*+,-.:;<=>[]_~", kHostByte);
  add("!$%&'()*+,-.:;=[]_~", kHostField);
  add("-._~!$&'()*+,;=:", kUserinfo);
  add("-._~", kZone);
  for (int c = 0x80; c <= 0xFF; ++c) t[c] |= kHostByte;
  return t;
}
constexpr auto kClasses = makeClasses();

inline bool is(char c, std::uint8_t bit) {
  return (kClasses[static_cast<unsigned char>(c)] & bit) != 0;
}
inline bool isControl(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}
inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDecimalDigit(c)) return false;
  }
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  return colonPort.front() == ':' && allDigits(colonPort.substr(1));
}

// A host of a target: escapes only for bytes of 0x80 and above or "%25".
bool validPlainHost(std::string_view host, bool& escaped) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size()) return false;
      int hi = hexValue(host[i + 1]);
      int lo = hexValue(host[i + 2]);
      if (hi < 0 || lo < 0) return false;
      if (hi < 8 && !(hi == 2 && lo == 5)) return false;
      escaped = true;
      i += 2;
      continue;
    }
    if (!is(c, kHostByte)) return false;
  }
  return true;
}

bool validEscapes(std::string_view s, std::uint8_t allowedBit) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!is(s[i], allowedBit)) {
      return false;
    }
  }
  return true;
}

bool parseHost(std::string_view host, bool& escaped) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    std::string_view inside = host.substr(1, close - 1);
    std::size_t zone = inside.find("%25");
    std::string_view address = inside.substr(0, zone);
    if (!isIpv6Literal(address)) return false;
    if (zone != std::string_view::npos) {
      std::string_view zoneId = inside.substr(zone + 3);
      if (zoneId.empty() || !validEscapes(zoneId, kZone)) return false;
      escaped = true;
    }
    return true;
  }
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return false;
  return validPlainHost(host, escaped);
}

// authority = [ userinfo "@" ] host [ ":" port ]; the user part never reaches the request host.
bool parseAuthority(std::string_view authority, ParsedTarget& out) {
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(host, out.authorityEscaped)) return false;
  if (at != std::string_view::npos && !validEscapes(authority.substr(0, at), kUserinfo)) {
    return false;
  }
  out.authority = host;
  return true;
}

// Every "%" in a path introduces two hexadecimal digits.
bool validPathEscapes(std::string_view path) {
  for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

// Splits the query part off: from the first "?" to the end, the "?" included.
std::string_view splitQuery(std::string_view& rest) {
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = rest.substr(q);
  rest = rest.substr(0, q);
  return query;
}

// A scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":". Returns the length of
// the scheme or 0 when the target does not begin with one; -1 when it begins with ":".
int schemeLength(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = isDecimalDigit(c) || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? -1 : static_cast<int>(i);
    return 0;
  }
  return 0;
}

bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!is(c, kTchar)) return false;
  }
  return true;
}

// "HTTP/" with a one-digit major and minor version.
bool parseVersion(std::string_view v, std::uint8_t& major, std::uint8_t& minor) {
  if (v.size() != 8 || !startsWith(v, "HTTP/") || v[6] != '.') return false;
  if (!isDecimalDigit(v[5]) || !isDecimalDigit(v[7])) return false;
  major = static_cast<std::uint8_t>(v[5] - '0');
  minor = static_cast<std::uint8_t>(v[7] - '0');
  return true;
}

// Where `part`, a view into `head`, stands in it. An empty part may point anywhere: it is kept as
// empty alone.
HeadSpan spanOf(std::string_view head, std::string_view part) {
  if (part.empty()) return {};
  return {static_cast<std::uint32_t>(part.data() - head.data()),
          static_cast<std::uint32_t>(part.size())};
}

std::string_view viewOf(std::string_view head, HeadSpan span) {
  return head.substr(span.at, span.size);
}

// method SP target SP version; the version is everything after the second space. The parts are
// kept only when the whole line is accepted.
bool scanRequestLine(std::string_view head, std::string_view line, HeadScan& scan) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  if (!validMethod(method)) return false;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  if (!parseVersion(line.substr(sp2 + 1), major, minor)) return false;
  ParsedTarget parsed;
  if (!parseRequestTarget(method, line.substr(sp1 + 1, sp2 - sp1 - 1), parsed)) return false;
  scan.method = spanOf(head, method);
  scan.rawPath = spanOf(head, parsed.target.rawPath);
  scan.query = spanOf(head, parsed.target.query);
  scan.authority = spanOf(head, parsed.authority);
  scan.form = parsed.target.form;
  scan.authorityEscaped = parsed.authorityEscaped;
  scan.versionMajor = major;
  scan.versionMinor = minor;
  return true;
}

enum class LineCheck : std::uint8_t { ok, bad, spaceInName };

// name ":" value, the name of tchar bytes (a space passes here and is refused later), the value
// without control bytes other than HT.
LineCheck checkHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return LineCheck::bad;
  name = line.substr(0, colon);
  bool space = false;
  for (char c : name) {
    if (c == ' ') {
      space = true;
    } else if (!is(c, kTchar)) {
      return LineCheck::bad;
    }
  }
  value = line.substr(colon + 1);
  for (char c : value) {
    if (isControl(c) && c != '\t') return LineCheck::bad;
  }
  value = trimBlanks(value);
  return space ? LineCheck::spaceInName : LineCheck::ok;
}

// Keeps what an accepted field tells about the head.
void noteField(std::string_view head, std::string_view name, std::string_view value,
               HeadScan& scan) {
  switch (name.size()) {
    case 4:
      if (equalsIgnoreCase(name, "host")) {
        if (scan.hostFields == 0) scan.host = spanOf(head, value);
        if (scan.hostFields < 2) ++scan.hostFields;
      }
      break;
    case 6:
      if (equalsIgnoreCase(name, "expect") && !scan.hasExpect) {
        scan.hasExpect = true;
        scan.expect = spanOf(head, value);
      }
      break;
    case 10:
      if (equalsIgnoreCase(name, "connection")) {
        scan.connectionClose = scan.connectionClose || listHasToken(value, "close");
        scan.connectionKeepAlive = scan.connectionKeepAlive || listHasToken(value, "keep-alive");
      }
      break;
    case 14:
      // An empty value, or one of blanks only, counts as no field, also beside another one.
      if (equalsIgnoreCase(name, "content-length") && !value.empty()) {
        if (scan.contentLength.size == 0) {
          scan.contentLength = spanOf(head, value);
        } else if (value != viewOf(head, scan.contentLength)) {
          scan.lengthConflict = true;
        }
      }
      break;
    case 17:
      if (equalsIgnoreCase(name, "transfer-encoding")) {
        if (scan.transferEncodings < 2) ++scan.transferEncodings;
        scan.lastCodingChunked = equalsIgnoreCase(value, "chunked");
      }
      break;
    default:
      break;
  }
}

// One header line: false refuses it at once; what it tells is kept for the head's end.
bool scanHeaderLine(std::string_view head, std::string_view line, HeadScan& scan) {
  std::string_view name, value;
  switch (checkHeaderLine(line, name, value)) {
    case LineCheck::bad:
      return false;
    case LineCheck::spaceInName:
      scan.spaceInName = true;
      return true;
    case LineCheck::ok:
      break;
  }
  noteField(head, name, value, scan);
  return true;
}

// One line of the head: [begin, end) without its line end; next is the offset after the LF.
struct Line {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
};

bool nextLine(std::string_view bytes, std::size_t from, Line& line) {
  if (from >= bytes.size()) return false;
  const void* lf = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
  if (lf == nullptr) return false;
  std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
  line.begin = from;
  line.end = at > from && bytes[at - 1] == '\r' ? at - 1 : at;
  line.next = at + 1;
  return true;
}

// Declared lengths are held up to this value; any longer run of digits is held as it.
constexpr std::uint64_t kLargestLength = UINT64_MAX;

inline bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The checks that weigh the whole head, each on what the scan kept, in their order: the first
// that fails decides the reply.

// Two Host fields: which of them names the host would be a guess.
Refusal checkHostCount(const HeadScan& scan, RequestHead& head) {
  if (scan.hostFields > 1) return Refusal::badRequest;
  head.hasHost = scan.hostFields == 1;
  return Refusal::none;
}

// Transfer-Encoding counts only from version 1.1 on, and then overrides any Content-Length; a
// Content-Length is checked all the same.
Refusal checkBodyFraming(std::string_view bytes, const HeadScan& scan, RequestHead& head) {
  bool useChunked = scan.transferEncodings > 0 && head.atLeast11();
  if (useChunked && (scan.transferEncodings != 1 || !scan.lastCodingChunked)) {
    return Refusal::unsupportedTransferEncoding;
  }
  const bool declared = scan.contentLength.size != 0;
  std::uint64_t length = 0;
  if (declared) {
    if (scan.lengthConflict) return Refusal::badRequest;
    // Decimal digits only. A number too large to hold is still a length, and far beyond any
    // body that is read: it is held as the largest value, which every bound refuses.
    for (char c : viewOf(bytes, scan.contentLength)) {
      if (!isDecimalDigit(c)) return Refusal::badRequest;
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (length > (kLargestLength - digit) / 10) {
        length = kLargestLength;
      } else if (length != kLargestLength) {
        length = length * 10 + digit;
      }
    }
  }
  if (useChunked) {
    head.body = BodyFraming::chunked;
    // A length next to the chunked coding is how a request is smuggled past a proxy that reads
    // the other one: the coding decides, and the connection serves no further request.
    if (declared) head.connectionClose = true;
  } else if (declared) {
    head.contentLength = length;
    head.body = length > 0 ? BodyFraming::contentLength : BodyFraming::none;
  }
  return Refusal::none;
}

// "PRI * HTTP/2.0" passes; it is the HTTP/2 preface only without header lines.
Refusal checkVersion(const HeadScan& scan, RequestHead& head) {
  bool priAsterisk = head.method == "PRI" && head.target.form == TargetForm::asterisk &&
                     head.versionMajor == 2 && head.versionMinor == 0;
  head.http2Preface = priAsterisk && scan.lines == 1;
  if (head.versionMajor != 1 && !priAsterisk) return Refusal::unsupportedVersion;
  return Refusal::none;
}

Refusal checkHostPresent(const RequestHead& head) {
  if (head.atLeast11() && !head.hasHost && head.method != "CONNECT" && !head.http2Preface) {
    return Refusal::missingHost;
  }
  return Refusal::none;
}

Refusal checkHostValue(const RequestHead& head) {
  if (!head.hasHost) return Refusal::none;
  for (char c : head.hostField) {
    if (!is(c, kHostField)) return Refusal::malformedHost;
  }
  return Refusal::none;
}

Refusal checkHeaderNames(const HeadScan& scan) {
  return scan.spaceInName ? Refusal::invalidHeaderName : Refusal::none;
}

// The head is complete: fills `head` from what the scan kept and weighs it.
Refusal completeHead(std::string_view bytes, const HeadScan& scan, RequestHead& head) {
  head = RequestHead{};
  head.method = viewOf(bytes, scan.method);
  head.target = {scan.form, viewOf(bytes, scan.rawPath), viewOf(bytes, scan.query)};
  head.authority = viewOf(bytes, scan.authority);
  head.authorityEscaped = scan.authorityEscaped;
  head.versionMajor = scan.versionMajor;
  head.versionMinor = scan.versionMinor;
  head.hostField = viewOf(bytes, scan.host);
  head.hasExpect = scan.hasExpect;
  head.expect = viewOf(bytes, scan.expect);
  head.connectionClose = scan.connectionClose;
  head.connectionKeepAlive = scan.connectionKeepAlive;

  Refusal refusal = checkHostCount(scan, head);
  if (refusal == Refusal::none) refusal = checkBodyFraming(bytes, scan, head);
  if (refusal == Refusal::none) refusal = checkVersion(scan, head);
  if (refusal == Refusal::none) refusal = checkHostPresent(head);
  if (refusal == Refusal::none) refusal = checkHostValue(head);
  if (refusal == Refusal::none) refusal = checkHeaderNames(scan);
  return refusal;
}

}  // namespace

bool listHasToken(std::string_view list, std::string_view lowerCaseToken) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = trimBlanks(list.substr(0, comma));
    if (equalsIgnoreCase(element, lowerCaseToken)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool parseRequestTarget(std::string_view method, std::string_view raw, ParsedTarget& out) {
  if (raw.empty()) return false;
  for (char c : raw) {
    if (isControl(c)) return false;
  }
  out = ParsedTarget{};
  if (raw == "*") {
    out.target = {TargetForm::asterisk, raw, {}};
    return true;
  }
  // CONNECT names an authority alone, read as if "http://" stood in front of it.
  if (method == "CONNECT" && raw.front() != '/') {
    std::string_view rest = raw;
    std::string_view query = splitQuery(rest);
    std::size_t slash = rest.find('/');
    std::string_view path =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (!parseAuthority(rest.substr(0, slash), out) || !validPathEscapes(path)) return false;
    out.target = {TargetForm::authority, path, query};
    return true;
  }
  int scheme = schemeLength(raw);
  if (scheme < 0) return false;
  std::string_view rest = raw.substr(scheme == 0 ? 0 : static_cast<std::size_t>(scheme) + 1);
  std::string_view query = splitQuery(rest);
  if (rest.empty() || rest.front() != '/') {
    if (scheme == 0) return false;
    out.target = {TargetForm::opaque, rest, query};
    return true;
  }
  if (scheme == 0) {
    if (!validPathEscapes(rest)) return false;
    out.target = {TargetForm::origin, rest, query};
    return true;
  }
  std::string_view path = rest;
  if (startsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    if (!parseAuthority(authority.substr(0, slash), out)) return false;
  }
  if (!validPathEscapes(path)) return false;
  out.target = {TargetForm::absolute, path, query};
  return true;
}

std::size_t decodeAuthority(std::string_view authority, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '%' && i + 2 < authority.size()) {
      int hi = hexValue(authority[i + 1]);
      int lo = hexValue(authority[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out[n++] = static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out[n++] = authority[i];
  }
  return n;
}

HeadResult parseRequestHead(std::string_view bytes, HeadScan& scan, RequestHead& head,
                            std::size_t limit) {
  // Only the bytes within the limit can belong to an acceptable head.
  std::size_t usable = bytes.size() < limit ? bytes.size() : limit;
  std::string_view view = bytes.substr(0, usable);
  Line line{};
  while (nextLine(view, scan.nextLine, line)) {
    std::string_view text = view.substr(line.begin, line.end - line.begin);
    if (scan.lines == 0) {
      if (!scanRequestLine(view, text, scan)) return {HeadStatus::refused, Refusal::badRequest, 0};
    } else if (text.empty()) {
      // The empty line: the head is complete.
      Refusal refusal = completeHead(view, scan, head);
      if (refusal != Refusal::none) return {HeadStatus::refused, refusal, 0};
      return {HeadStatus::complete, Refusal::none, line.next};
    } else if (scan.lines == 1 && isBlank(text.front())) {
      // No field can begin with a blank. Later lines that do are read as fields like any other:
      // the blank is part of the name, and the checks of the name refuse it.
      return {HeadStatus::refused, Refusal::badRequest, 0};
    } else if (!scanHeaderLine(view, text, scan)) {
      return {HeadStatus::refused, Refusal::badRequest, 0};
    }
    ++scan.lines;
    scan.nextLine = static_cast<std::uint32_t>(line.next);
  }
  if (bytes.size() >= limit) return {HeadStatus::refused, Refusal::headTooLarge, 0};
  return {};
}

}  // namespace server::protocol
