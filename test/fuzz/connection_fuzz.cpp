// One whole connection of the HTTP service, its protocol core driven as a backend drives it, with
// the real redirect handler behind it: whatever a client sends, in whatever pieces and at whatever
// times, however the socket takes the replies, every reply is one the service may give, framed
// strictly, at most one per head and in order; the core keeps to its side of the step contract
// (offered bytes stay put until sent(), nothing is sent after the shutdown, a passed deadline
// closes), holds no more than its bound, and the connection comes to an end. Unless a deadline
// decided otherwise, the replies are the same when the stream comes in one piece and every send
// takes all; a client that goes away early gets a prefix of them.
//
// Input: thirteen control bytes, then the client's bytes.
//   0      the most bytes one send takes; 0 no limit
//   1      bits 0-3: how the client ends after its last piece: 0 to 11 it shuts down its sending
//                    side, 12 to 14 it resets the connection, 15 it holds the connection open
//                    until a deadline ends it (with none armed, it resets it in the end)
//          bits 4-6: the local address in the connection's context (kLocalAddresses)
//          bit  7:   0 splits the client's bytes into pieces at the separator byte, 1 reads them
//                    as length-prefixed pieces (see splitPieces)
//   2      the separator byte
//   3      0, or a second run in which the client resets the connection once it has received
//          16 * (n - 1) + 1 bytes
//   4      the target port (kTargetPorts, modulo their number)
//   5-8    the time that passes before each piece and before the client's end, in turn: 2 * t * t
//          milliseconds (up to 130 s, against deadlines of 5 s, 30 s and 500 ms)
//   9-12   each send, in turn: bits 0-6 how much the socket takes, 0 all it may, 1 nothing, n
//          (n - 1)^2 bytes at most; bit 7 the send completes later (see support::SendPlan)
//
// Every violation prints what was wrong and aborts, so that libFuzzer keeps the input.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "redirect/handler.hpp"
#include "redirect/redirect_host.hpp"
#include "redirect/target_url.hpp"
#include "server/protocol/connection.hpp"
#include "server/protocol/framing.hpp"
#include "server/protocol/request_body.hpp"
#include "server/protocol/request_head.hpp"
#include "test/fuzz/reference.hpp"
#include "test/support/backend_simulator.hpp"

namespace {

using server::protocol::Connection;
using server::protocol::ConnectionStep;

[[noreturn]] void fail(std::string_view what, std::string_view context = {}) {
  std::fprintf(stderr, "connection_fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!context.empty()) {
    std::string shown;
    for (char c : context.substr(0, 600)) {
      unsigned char b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7F && b != '\\') {
        shown += c;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        shown += hex;
      }
    }
    std::fprintf(stderr, "  at: %s\n", shown.c_str());
  }
  std::abort();
}

void require(bool ok, std::string_view what, std::string_view context = {}) {
  if (!ok) fail(what, context);
}

// ---- The client's bytes

// The client's bytes in pieces, each arriving when its time has come and the connection waits for
// input, at most kReceiveSize bytes to a received() call. A length
// prefix of 0xFF followed by a byte b and a 24-bit count stands for a piece of count copies of b,
// so that heads beyond the size limit and long bodies cost only a few input bytes. The stream is
// bounded a little beyond what a body past the drain limit needs.
constexpr std::size_t kMaxStreamBytes = 300000;
constexpr std::size_t kMaxPieces = 4096;

std::vector<std::string> splitPieces(std::string_view bytes, bool lengthPrefixed, char separator) {
  std::vector<std::string> pieces;
  if (!lengthPrefixed) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size() && pieces.size() < kMaxPieces; ++i) {
      if (i == bytes.size() || bytes[i] == separator) {
        pieces.emplace_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    }
    return pieces;
  }
  std::size_t total = 0;
  std::size_t at = 0;
  while (at < bytes.size() && pieces.size() < kMaxPieces) {
    auto length = static_cast<unsigned char>(bytes[at++]);
    if (length == 0xFF && bytes.size() - at >= 4) {
      char fill = bytes[at];
      std::size_t count = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1]))
                              << 16 |
                          static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                          static_cast<unsigned char>(bytes[at + 3]);
      at += 4;
      count = total >= kMaxStreamBytes ? 0 : std::min(count, kMaxStreamBytes - total);
      pieces.emplace_back(count, fill);
      total += count;
      continue;
    }
    std::size_t take = std::min<std::size_t>(length, bytes.size() - at);
    pieces.emplace_back(bytes.substr(at, take));
    at += take;
    total += take;
  }
  return pieces;
}

// What the checks need to know of the client's stream as a whole.
struct StreamFacts {
  std::size_t bytes = 0;
  // Empty lines, LF LF or LF CR LF: each complete head ends in one.
  std::size_t headEnds = 0;
  // The longest run of bytes that holds no empty line. A head ends at its first empty line and
  // cannot begin with one (its request line would be empty), so no partial head is longer.
  std::size_t longestWithoutEnd = 0;
};

StreamFacts streamFacts(const std::vector<std::string>& pieces) {
  StreamFacts facts;
  char last = 0, beforeLast = 0;
  std::size_t runStart = 0;  // the first byte of the run that ends at the current one
  for (const std::string& p : pieces) {
    for (char c : p) {
      std::size_t at = facts.bytes++;
      if (c == '\n' && last == '\n') {
        ++facts.headEnds;
        runStart = std::max(runStart, at);  // the run may keep the second LF, not both
      } else if (c == '\n' && last == '\r' && beforeLast == '\n') {
        ++facts.headEnds;
        runStart = std::max(runStart, at - 1);
      }
      facts.longestWithoutEnd = std::max(facts.longestWithoutEnd, at + 1 - runStart);
      beforeLast = last;
      last = c;
    }
  }
  return facts;
}

// ---- The local address and the target port

struct LocalAddressChoice {
  const char* note;
  // The host that the redirect falls back to; empty when the handler has none.
  std::string_view fallback;
};

constexpr LocalAddressChoice kLocalAddresses[] = {
    {"IPv4", "192.0.2.10"},     {"IPv4-mapped", "192.0.2.10"},
    {"IPv6", "2001:db8::5"},    {"link-local IPv6 with a zone", ""},
    {"address without IP", ""}, {"entry holding no address", ""},
    {"no entry", ""},           {"entry of another type", ""},
};

constexpr int kTargetPorts[] = {8800, 443, 1, 65535};

server::protocol::SocketAddress ipv6Address(const char* text, std::string_view zone = {}) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return server::protocol::SocketAddress::ipv6(a, 8799, zone);
}

server::protocol::ConnectionContext contextFor(unsigned choice) {
  using redirect::LocalAddress;
  using redirect::localAddressKey;
  server::protocol::ConnectionContext context;
  switch (choice) {
    case 0: {
      in_addr a{};
      inet_pton(AF_INET, "192.0.2.10", &a);
      context.set<localAddressKey>(LocalAddress(server::protocol::SocketAddress::ipv4(a, 8799)));
      break;
    }
    case 1:
      context.set<localAddressKey>(LocalAddress(ipv6Address("::ffff:192.0.2.10")));
      break;
    case 2:
      context.set<localAddressKey>(LocalAddress(ipv6Address("2001:db8::5")));
      break;
    case 3:
      context.set<localAddressKey>(LocalAddress(ipv6Address("fe80::1", "lo")));
      break;
    case 4:
      context.set<localAddressKey>(LocalAddress(server::protocol::SocketAddress::noIp(8799)));
      break;
    case 5:
      context.set<localAddressKey>(LocalAddress());
      break;
    case 6:
      break;
    default:
      context.set<localAddressKey>(std::uint32_t{0xC000020A});
      break;
  }
  return context;
}

// ---- What the handler was asked

// One request as the handler saw it, copied, with the facts of its head that decide the framing.
struct Call {
  std::string method;
  std::string host;
  server::protocol::TargetForm form = server::protocol::TargetForm::origin;
  std::string query;
  bool http11 = true;
  bool closeToken = false;
  bool keepAliveToken = false;
  bool largeDeclaredBody = false;
};

// Bytes from the first byte of a complete head to the end of its empty line, looked for within
// `room` bytes: the head is contiguous in the core's input while the handler runs.
std::size_t headLength(const char* start, std::size_t room) {
  for (std::size_t i = 0; i < room; ++i) {
    if (start[i] != '\n') continue;
    if (i + 1 < room && start[i + 1] == '\n') return i + 2;
    if (i + 2 < room && start[i + 1] == '\r' && start[i + 2] == '\n') return i + 3;
  }
  fail("a head handed to the handler has no end where it lies");
}

bool sameView(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

// The request host as documented: the authority of an absolute-form or CONNECT target, its
// escapes decoded, else the Host field, else nothing.
std::string documentedHost(const server::protocol::RequestHead& head) {
  bool authorityForm = head.target.form == server::protocol::TargetForm::absolute ||
                       head.target.form == server::protocol::TargetForm::authority;
  if (authorityForm && !head.authority.empty()) {
    std::string decoded(head.authority.size(), '\0');
    decoded.resize(server::protocol::decodeAuthority(head.authority, decoded.data()));
    return decoded;
  }
  return head.hasHost ? std::string(head.hostField) : std::string();
}

// The Date field's value in every run.
constexpr std::string_view kDate = "Thu, 01 Jan 1970 00:00:00 GMT";

struct Recorder {
  // The run's backend: the connection, and the bytes of the received() call under way.
  const support::BackendSimulator* backend = nullptr;
  std::vector<Call> calls;
  // The longest framed form of a reply the handler wrote, for the bound on held bytes.
  std::size_t longestReply = 0;

  void record(const server::protocol::Request& request) {
    // The head lies in the bytes just handed over, or in the core's own storage, which then holds
    // at least all of it.
    const char* start = request.method.data();
    std::string_view arrival = backend->arrival();
    std::less<const char*> before;
    bool inArrival = !arrival.empty() && !before(start, arrival.data()) &&
                     before(start, arrival.data() + arrival.size());
    std::size_t room = inArrival ? static_cast<std::size_t>(arrival.data() + arrival.size() - start)
                                 : backend->connection().heldBytes();
    std::size_t length = headLength(start, room);
    require(length <= server::protocol::kHeadSizeLimit,
            "a head longer than the head size limit was accepted", {start, length});
    // Read again from the same bytes, the head names what the handler was given.
    server::protocol::HeadScan scan;
    server::protocol::RequestHead head;
    server::protocol::HeadResult parsed =
        server::protocol::parseRequestHead({start, length}, scan, head);
    require(parsed.status == server::protocol::HeadStatus::complete && parsed.length == length,
            "the handler was given a head that is not one", {start, length});
    require(sameView(head.method, request.method) &&
                sameView(head.target.rawPath, request.target.rawPath) &&
                sameView(head.target.query, request.target.query) &&
                head.target.form == request.target.form,
            "the handler sees another head", {start, length});
    require(request.host == documentedHost(head), "the handler sees another request host",
            request.host);
    Call c;
    c.method = request.method;
    c.host = request.host;
    c.form = request.target.form;
    c.query = request.target.query;
    c.http11 = head.atLeast11();
    c.closeToken = head.connectionClose;
    c.keepAliveToken = head.connectionKeepAlive;
    c.largeDeclaredBody =
        head.body == server::protocol::BodyFraming::contentLength && head.contentLength >= 262144;
    calls.push_back(std::move(c));
  }

  // The reply framed as long as it can be: 1.1, not HEAD (so with its body, chunked when long),
  // with the longer of the two Connection fields.
  void measure(const server::protocol::Reply& reply) {
    framed_.clear();
    server::protocol::appendFramedReply(framed_, reply, true, false, kDate,
                                        server::protocol::ConnectionField::keepAlive);
    longestReply = std::max(longestReply, framed_.size());
  }

 private:
  std::string framed_;
};

// How a run ended, for what the replies must cover.
enum class Ending : std::uint8_t {
  closed,          // the core closed: every request handed to the handler got its reply
  resetWhileIdle,  // the client reset while the core waited for input: all but a reply that
                   // waits for its request body went out
  cut,             // the client reset while replies were on their way
};

// ---- The replies

constexpr std::string_view kRawHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

struct RawReply {
  std::string_view statusLine;
  std::string_view body;
};

constexpr RawReply kRawReplies[] = {
    {"HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
    {"HTTP/1.1 400 Bad Request: missing required Host header",
     "400 Bad Request: missing required Host header"},
    {"HTTP/1.1 400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header"},
    {"HTTP/1.1 400 Bad Request: invalid header name", "400 Bad Request: invalid header name"},
    {"HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version",
     "505 HTTP Version Not Supported: unsupported protocol version"},
    {"HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
    {"HTTP/1.1 400 Bad Request", "400 Bad Request"},
};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Ddd, DD Mmm YYYY HH:MM:SS GMT
bool isImfFixdate(std::string_view d) {
  constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (d.size() != 29) return false;
  bool day = false;
  for (auto name : days) day = day || d.substr(0, 3) == name;
  bool month = false;
  for (auto name : months) month = month || d.substr(8, 3) == name;
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i) {
      if (!isDigit(d[i])) return false;
    }
    return true;
  };
  return day && month && d.substr(3, 2) == ", " && digits(5, 2) && d[7] == ' ' && d[11] == ' ' &&
         digits(12, 4) && d[16] == ' ' && digits(17, 2) && d[19] == ':' && digits(20, 2) &&
         d[22] == ':' && digits(23, 2) && d.substr(25) == " GMT";
}

bool isCanonicalDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::size_t decimalValue(std::string_view s) {
  std::size_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::size_t>(c - '0');
  return v;
}

using fuzz_reference::locationEscaped;

// Undoes the five character references of the anchor body; false on any other use of & or on a
// raw < > " '.
bool htmlUnescaped(std::string_view text, std::string& out) {
  struct Reference {
    std::string_view name;
    char c;
  };
  constexpr Reference references[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'') return false;
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    bool known = false;
    for (const Reference& r : references) {
      if (startsWith(text.substr(i), r.name)) {
        out += r.c;
        i += r.name.size();
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

struct Field {
  std::string_view name;
  std::string_view value;
};

class ReplyChecker {
 public:
  ReplyChecker(std::string_view stream, const std::vector<Call>& calls, std::string_view fallback,
               int targetPort, const StreamFacts& client, Ending ending)
      : s_(stream),
        calls_(calls),
        fallback_(fallback),
        targetPort_(targetPort),
        client_(client),
        ending_(ending) {}

  void run() {
    std::size_t replies = 0;
    while (pos_ < s_.size()) {
      ++replies;
      if (rawReply()) break;
      if (!framedReply()) break;
    }
    require(pos_ == s_.size(), "bytes after a reply that ends the connection", rest());
    std::size_t unanswered = calls_.size() - used_;
    require(unanswered == 0 || (ending_ == Ending::resetWhileIdle && unanswered == 1),
            "a request handed to the handler got no reply");
    // Every reply answers one head, and a head ends in an empty line, but for the one raw reply to
    // a head that never ended.
    require(replies <= client_.headEnds + 1, "more replies than request heads");
  }

 private:
  std::string_view rest() const { return s_.substr(pos_); }

  // A raw reply ends the connection: it must be the exact bytes of one of the refusals, last.
  bool rawReply() {
    for (const RawReply& raw : kRawReplies) {
      std::string head = std::string(raw.statusLine) + std::string(kRawHeaders);
      if (!startsWith(rest(), head)) continue;
      std::string whole = head + std::string(raw.body);
      require(rest() == whole, "a raw reply that is not exactly its bytes", rest());
      if (startsWith(raw.statusLine, "HTTP/1.1 431")) {
        require(whole.size() == 143, "the 431 reply is not 143 bytes");
        require(client_.bytes >= server::protocol::kHeadSizeLimit,
                "431 before the head size limit was reached");
      }
      pos_ = s_.size();
      return true;
    }
    return false;
  }

  std::string_view line() {
    std::size_t end = s_.find("\r\n", pos_);
    require(end != std::string_view::npos, "a reply line without CR LF", rest());
    std::string_view l = s_.substr(pos_, end - pos_);
    require(l.find('\n') == std::string_view::npos && l.find('\r') == std::string_view::npos,
            "a bare CR or LF in a reply line", l);
    pos_ = end + 2;
    return l;
  }

  // Returns false when the reply ends the connection.
  bool framedReply() {
    std::string_view start = rest();
    std::string_view status = line();
    require(startsWith(status, "HTTP/1.1 ") || startsWith(status, "HTTP/1.0 "),
            "a status line without HTTP/1.1 or HTTP/1.0", status);
    bool http11 = status[7] == '1';
    std::string_view codeAndText = status.substr(9);
    enum class Kind { redirect, unavailable, options, expectation } kind;
    if (codeAndText == "302 Found") {
      kind = Kind::redirect;
    } else if (codeAndText == "400 Bad Request") {
      kind = Kind::unavailable;
    } else if (codeAndText == "200 OK") {
      kind = Kind::options;
    } else if (codeAndText == "417 Expectation Failed") {
      kind = Kind::expectation;
    } else {
      fail("a status that the service never writes", start);
    }

    // Fields: the reply's own in ascending byte order, then Date, Content-Length, Connection and
    // Transfer-Encoding, each where it applies.
    std::vector<Field> own;
    std::vector<Field> all;
    bool sawDate = false;
    std::string_view contentLength, connection, transferEncoding;
    int added = 0;  // how far along Date, Content-Length, Connection, Transfer-Encoding
    for (;;) {
      std::string_view l = line();
      if (l.empty()) break;
      std::size_t colon = l.find(": ");
      require(colon != std::string_view::npos && colon > 0, "a field line without ': '", l);
      Field f{l.substr(0, colon), l.substr(colon + 2)};
      for (char c : f.name) require(isTokenByte(c), "a field name with a non-token byte", l);
      for (char c : f.value) {
        auto b = static_cast<unsigned char>(c);
        require(b >= 0x20 && b != 0x7F, "a control byte in a field value", l);
      }
      for (const Field& g : all) {
        require(!sameNameIgnoringCase(g.name, f.name), "a field sent twice", l);
      }
      all.push_back(f);
      if (!sawDate) {
        if (f.name == "Date") {
          sawDate = true;
          added = 1;
          require(isImfFixdate(f.value), "a Date that is no IMF-fixdate", l);
          continue;
        }
        require(own.empty() || own.back().name < f.name, "the reply's fields out of order", start);
        own.push_back(f);
        continue;
      }
      int rank = f.name == "Content-Length"      ? 2
                 : f.name == "Connection"        ? 3
                 : f.name == "Transfer-Encoding" ? 4
                                                 : 0;
      require(rank > added, "a field after Date out of place", start);
      added = rank;
      (rank == 2 ? contentLength : rank == 3 ? connection : transferEncoding) = f.value;
    }
    require(sawDate, "a reply without Date", start);

    auto ownValue = [&](std::string_view name) -> const Field* {
      for (const Field& f : own) {
        if (f.name == name) return &f;
      }
      return nullptr;
    };
    if (!contentLength.empty() || ownValue("Content-Length") != nullptr) {
      std::string_view v =
          contentLength.empty() ? ownValue("Content-Length")->value : contentLength;
      require(isCanonicalDecimal(v), "a Content-Length that is no plain decimal", start);
    }
    require(connection.empty() || connection == "close" || (connection == "keep-alive" && !http11),
            "a Connection value the service never sends", start);
    require(transferEncoding.empty() || (transferEncoding == "chunked" && http11),
            "a Transfer-Encoding the service never sends", start);
    require(transferEncoding.empty() || contentLength.empty(),
            "both Content-Length and Transfer-Encoding", start);

    bool closeDelimited = false;
    switch (kind) {
      case Kind::options:
        require(own.size() == 1 && own[0].name == "Content-Length" && own[0].value == "0",
                "the OPTIONS reply's fields", start);
        require(contentLength.empty() && transferEncoding.empty(), "OPTIONS with a body", start);
        break;
      case Kind::expectation: {
        Field f = own.empty() ? Field{} : own[0];
        require(own.size() == 1 && f.name == "Connection" && f.value == "close",
                "the 417 reply's fields", start);
        require((contentLength.empty() || contentLength == "0") && transferEncoding.empty(),
                "417 with a body", start);
        connection = "close";
        break;
      }
      case Kind::redirect:
      case Kind::unavailable:
        closeDelimited = handlerReply(kind == Kind::redirect, http11, own, contentLength,
                                      connection, transferEncoding, start);
        break;
    }

    bool last = closeDelimited || connection == "close" || (!http11 && connection != "keep-alive");
    if (last) require(pos_ == s_.size(), "a reply after one that closes the connection", rest());
    return !last;
  }

  // Checks the body and fields of a reply from the redirect handler against the request it
  // answers. True when the body is delimited by the close.
  bool handlerReply(bool redirect, bool http11, const std::vector<Field>& own,
                    std::string_view contentLength, std::string_view connection,
                    std::string_view transferEncoding, std::string_view start) {
    require(used_ < calls_.size(), "a handler's reply without a request", start);
    const Call& call = calls_[used_++];
    require(http11 == call.http11, "the status line's version does not follow the request's",
            start);
    if (call.http11 && (call.closeToken || call.largeDeclaredBody)) {
      require(connection == "close", "a 1.1 reply that should close says nothing of it", start);
    }
    if (!call.http11 && !call.keepAliveToken) {
      require(connection.empty(), "a Connection field for a 1.0 request without keep-alive", start);
    }
    if (connection == "keep-alive") require(call.keepAliveToken, "keep-alive unasked", start);
    bool head = call.method == "HEAD";
    bool get = call.method == "GET";

    std::string host = redirect::redirectHost(call.host);
    if (host.empty()) host = fallback_;
    if (host.empty()) {
      require(!redirect, "a redirect without a usable host", start);
      require(own.size() == 2 && own[0].name == "Content-Type" &&
                  own[0].value == "text/plain; charset=utf-8" &&
                  own[1].name == "X-Content-Type-Options" && own[1].value == "nosniff",
              "the error reply's fields", start);
      require(contentLength == "26" && transferEncoding.empty(),
              "the error reply's length is not 26", start);
      if (!head) {
        require(startsWith(rest(), redirect::kErrorBody), "the error reply's body", start);
        pos_ += redirect::kErrorBody.size();
      }
      return false;
    }
    require(redirect, "no redirect although a host is usable", start);

    std::size_t n = 0;
    require(own.size() > n && own[n].name == "Cache-Control" && own[n].value == "no-store",
            "a redirect without Cache-Control: no-store", start);
    ++n;
    if (get || head) {
      require(own.size() > n && own[n].name == "Content-Type" &&
                  own[n].value == "text/html; charset=utf-8",
              "a redirect to GET or HEAD without its Content-Type", start);
      ++n;
    }
    require(own.size() == n + 1 && own[n].name == "Location", "the redirect's fields", start);
    std::string_view location = own[n].value;
    checkLocation(location, host, call, start);

    if (head) {
      require(contentLength.empty() && transferEncoding.empty(), "a body length for HEAD", start);
      return false;
    }
    if (!get) {
      require(contentLength == "0", "a redirect to another method with a body", start);
      return false;
    }
    std::string_view body;
    bool closeDelimited = false;
    if (!contentLength.empty()) {
      std::size_t length = decimalValue(contentLength);
      require(length <= 2048, "a Content-Length beyond the body buffer", start);
      require(s_.size() - pos_ >= length, "a body shorter than its Content-Length", start);
      body = s_.substr(pos_, length);
      pos_ += length;
    } else if (!transferEncoding.empty()) {
      body = chunkedBody(start);
    } else {
      require(!http11, "a 1.1 reply with neither length nor chunks", start);
      body = rest();
      pos_ = s_.size();
      closeDelimited = true;
      require(body.size() > 2048, "a body that fits the buffer sent without its length", start);
    }
    checkAnchor(body, location, start);
    return closeDelimited;
  }

  // The one chunk of a body that left the body buffer, and the last chunk.
  std::string_view chunkedBody(std::string_view start) {
    std::string_view size = line();
    require(!size.empty() && size.size() <= 8 && size[0] != '0', "a bad chunk size", start);
    std::size_t length = 0;
    for (char c : size) {
      std::size_t digit = std::string_view("0123456789abcdef").find(c);
      require(digit != std::string_view::npos, "a chunk size not in lower-case hex", start);
      length = length * 16 + digit;
    }
    require(length > 2048, "a chunked body that fits the body buffer", start);
    require(s_.size() - pos_ >= length + 7, "a chunked body cut short", start);
    std::string_view body = s_.substr(pos_, length);
    pos_ += length;
    require(rest().substr(0, 7) == "\r\n0\r\n\r\n", "a chunk not followed by the last chunk",
            start);
    pos_ += 7;
    return body;
  }

  void checkLocation(std::string_view location, std::string_view host, const Call& call,
                     std::string_view start) {
    for (char c : location) {
      auto b = static_cast<unsigned char>(c);
      require(b > 0x20 && b < 0x7F, "a Location with a control, space or non-ASCII byte", start);
    }
    std::string authority = "https://";
    bool ipv6 = host.find(':') != std::string_view::npos;
    authority += ipv6 ? "[" + std::string(host) + "]" : std::string(host);
    authority += ":" + std::to_string(targetPort_);
    require(startsWith(location, authority + "/"),
            "a Location that is not https://, the host and the target port, then a path", start);
    if (!call.query.empty()) {
      require(endsWith(location, locationEscaped(call.query)),
              "a Location that does not keep the query", start);
    }
    std::string_view path = location.substr(authority.size());
    path = path.substr(0, path.size() - locationEscaped(call.query).size());
    require(path.find('?') == std::string_view::npos && path.find('#') == std::string_view::npos,
            "a ? or # in the Location's path", start);
    if (call.form == server::protocol::TargetForm::asterisk ||
        call.form == server::protocol::TargetForm::opaque) {
      require(path == "/", "a path for a target that has none", start);
    }
  }

  void checkAnchor(std::string_view body, std::string_view location, std::string_view start) {
    constexpr std::string_view open = "<a href=\"";
    constexpr std::string_view close = "\">Found</a>.\n\n";
    require(startsWith(body, open) && endsWith(body, close) &&
                body.size() >= open.size() + close.size(),
            "a GET body that is not the anchor", start);
    std::string url;
    require(htmlUnescaped(body.substr(open.size(), body.size() - open.size() - close.size()), url),
            "an anchor whose URL is not HTML-escaped", body);
    require(locationEscaped(url) == location, "the anchor and the Location name different URLs",
            body);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  const std::vector<Call>& calls_;
  std::size_t used_ = 0;
  std::string_view fallback_;
  int targetPort_;
  const StreamFacts& client_;
  Ending ending_;
};

// ---- The bound on what the core holds

// Two of the core's own figures (connection.cpp): heads are read and answered while less than
// kOutputBatch bytes of replies wait to be sent, and held storage grows by at least kHeldMinimum.
constexpr std::size_t kOutputBatch = 2048;
constexpr std::size_t kHeldMinimum = 512;
// A body skip's own state beyond its reply: the counters, the chunk decoder, the answer's facts
// and the reply's string object (all of it 128 bytes on x86-64).
constexpr std::size_t kBodySkipState =
    64 + sizeof(server::protocol::ChunkedBodySkipper) + sizeof(std::string);

// The longest reply the service frames itself: the raw refusals, 417 and the OPTIONS reply.
std::size_t longestServiceReply() {
  std::size_t longest = 0;
  for (const RawReply& raw : kRawReplies) {
    longest = std::max(longest, raw.statusLine.size() + kRawHeaders.size() + raw.body.size());
  }
  for (auto which : {server::protocol::ServiceReply::expectationFailed,
                     server::protocol::ServiceReply::optionsAsterisk}) {
    server::protocol::Reply reply;
    server::protocol::writeServiceReply(reply, which);
    std::string framed;
    server::protocol::appendFramedReply(framed, reply, true, false, kDate,
                                        server::protocol::ConnectionField::keepAlive);
    longest = std::max(longest, framed.size());
  }
  return longest;
}

// What the core may hold after a call, read from connection.cpp, given the longest reply framed
// so far and the longest head it may hold unfinished:
//  - Input. Whenever the core waits for input it holds at most a partial head (shorter than the
//    head size limit, and than the longest run of client bytes without an empty line), or fewer
//    than four bytes of the next request, or nothing while it skips a body (the skip consumes
//    all it is given). From there one arrival adds at most kReceiveSize; what the core does not
//    use of it, because kOutputBatch bytes of replies wait, it keeps; while they wait, at most
//    one more arrival comes (the one under way, see support::SendPlan), and it is kept whole.
//    Storage grows to what it needs or by kHeldMinimum, and keeps its size until it is empty.
//  - Output, only while the core offers bytes (whenever it asks for input it has sent all): the
//    replies framed in one call, which stop once kOutputBatch bytes wait, so less than
//    kOutputBatch plus one reply.
//  - A reply framed ahead of the body being skipped, and the skip's own state.
// A client with short heads thus makes the core hold at most about 11 KiB besides two replies,
// however much it pipelines and however little it reads.
std::size_t heldBound(std::size_t partialHead, std::size_t longestReply, bool offering) {
  std::size_t input = partialHead + 2 * Connection::kReceiveSize + kHeldMinimum;
  std::size_t output = offering ? kOutputBatch + longestReply : 0;
  std::size_t skip = kBodySkipState + longestReply;
  return input + output + skip;
}

// ---- The backend

using support::ClientEnd;
using support::Millis;

struct Script {
  // Each piece with the time that passes before it.
  std::vector<support::Piece> pieces;
  Millis endAfter{0};  // after the last piece, before the client's end
  StreamFacts facts;
  ClientEnd end = ClientEnd::shutdown;
  std::size_t sendLimit = static_cast<std::size_t>(-1);
  std::array<std::uint8_t, 4> sends{};
  unsigned localAddress = 0;
  int targetPort = 8800;
};

// The client's pieces, each after the next of the gaps in turn, 2 * t * t milliseconds; the
// client's end after the gap that follows the last piece's.
std::vector<support::Piece> scheduled(std::vector<std::string> pieces,
                                      const std::array<std::uint8_t, 4>& gaps, Millis& endAfter) {
  auto gap = [&gaps](std::size_t i) {
    std::size_t t = gaps[i % gaps.size()];
    return Millis(2 * t * t);
  };
  std::vector<support::Piece> out;
  out.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) out.push_back({std::move(pieces[i]), gap(i)});
  endAfter = gap(pieces.size());
  return out;
}

struct Run {
  std::string received;
  std::vector<Call> calls;
  Ending ending = Ending::closed;
  // A deadline passed before the client had sent all it meant to, its end included.
  bool timedOutEarly = false;
};

// Plays the script against the core with the shared backend simulator, which checks the step
// contract after every step (offered bytes stay put until sent(), nothing is sent after the
// shutdown, a passed deadline closes, ...); this client adds its send schedule, its reset once it
// has received enough, and the bound on what the core holds. Every reply is dated at the epoch,
// so that runs on different schedules give the same bytes.
class Backend final : public support::BackendSimulator {
 public:
  Backend(const Script& script, std::size_t resetAfterReceiving)
      : BackendSimulator(script.pieces, script.end, script.endAfter, {.datesFollowClock = false}),
        script_(script),
        resetAfterReceiving_(resetAfterReceiving),
        partialHead_(std::min(std::max<std::size_t>(script.facts.longestWithoutEnd, 3),
                              server::protocol::kHeadSizeLimit - 1)),
        serviceReply_(longestServiceReply()) {
    settings_.handler = [this, handler = redirect::redirectHandler(script.targetPort)](
                            server::protocol::Reply& reply,
                            const server::protocol::Request& request) {
      recorder_.record(request);
      handler(reply, request);
      recorder_.measure(reply);
    };
    recorder_.backend = this;
  }

  Run play() {
    support::SimulatedRun played = run(settings_, contextFor(script_.localAddress));
    require(played.closed, "the connection does not come to an end");
    Ending ending = played.reset == support::ClientReset::whileWaiting   ? Ending::resetWhileIdle
                    : played.reset == support::ClientReset::whileSending ? Ending::cut
                                                                         : Ending::closed;
    return {std::move(played.received), std::move(recorder_.calls), ending,
            played.deadlineCutClientShort};
  }

 private:
  void breach(std::string_view what, std::string_view context) override { fail(what, context); }

  // What holds after every step besides the step contract.
  void stepped(const ConnectionStep& step) override {
    std::size_t longestReply = std::max(serviceReply_, recorder_.longestReply);
    std::size_t held = connection().heldBytes();
    std::size_t bound = heldBound(partialHead_, longestReply, !step.send.empty());
    if (held > bound) {
      fail("the core holds more than its bound",
           "held " + std::to_string(held) + ", bound " + std::to_string(bound) + ", partial head " +
               std::to_string(partialHead_) + ", longest reply " + std::to_string(longestReply));
    }
  }

  // The socket takes what the schedule allows, and the send completes later when it says so.
  support::SendPlan planSend() override {
    std::uint8_t s = script_.sends[sends_ % script_.sends.size()];
    bool later = (s & 0x80) != 0;
    // The client goes away while replies are on their way: the send fails, with the bytes still
    // offered (a send that was taken at once) or kept (one that completes later).
    if (cutNow()) return {.later = later, .fails = true};
    ++sends_;
    std::size_t amount = s & 0x7F;
    std::size_t limit = amount == 0 || readingAgain_ ? static_cast<std::size_t>(-1)
                        : amount == 1                ? 0
                                                     : (amount - 1) * (amount - 1);
    limit = std::min(limit, script_.sendLimit);
    if (resetAfterReceiving_ != 0)
      limit = std::min(limit, resetAfterReceiving_ - received().size());
    // A client that stops reading for a while: once a whole round of the schedule took nothing,
    // it reads everything from then on.
    zeroSends_ = limit == 0 ? zeroSends_ + 1 : 0;
    if (zeroSends_ > script_.sends.size()) readingAgain_ = true;
    return {.take = limit, .later = later};
  }

  // The client goes away once it has received what it meant to; and a client that holds a
  // connection that waits without a deadline (for a body) resets it in the end.
  bool resetsWhileWaiting() override {
    return cutNow() || (script_.end == ClientEnd::hold && piecesDelivered() && !deadlineArmed());
  }

  bool cutNow() const {
    return resetAfterReceiving_ != 0 && received().size() >= resetAfterReceiving_;
  }

  const Script& script_;
  std::size_t resetAfterReceiving_;
  std::size_t partialHead_;
  std::size_t serviceReply_;
  Recorder recorder_;
  server::protocol::ConnectionSettings settings_;
  std::size_t sends_ = 0;
  std::size_t zeroSends_ = 0;
  bool readingAgain_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kControl = 13;
  if (size < kControl) return 0;
  Script script;
  script.sendLimit = data[0] == 0 ? static_cast<std::size_t>(-1) : data[0];
  unsigned flags = data[1];
  script.end = (flags & 15) == 15   ? ClientEnd::hold
               : (flags & 15) >= 12 ? ClientEnd::reset
                                    : ClientEnd::shutdown;
  script.localAddress = (flags >> 4) & 7;
  bool lengthPrefixed = (flags >> 7) & 1;
  char separator = static_cast<char>(data[2]);
  std::size_t resetAfterReceiving = data[3] == 0 ? 0 : 16 * (std::size_t{data[3]} - 1) + 1;
  script.targetPort = kTargetPorts[data[4] % std::size(kTargetPorts)];
  std::array<std::uint8_t, 4> gaps{};
  std::copy_n(data + 5, 4, gaps.begin());
  std::copy_n(data + 9, 4, script.sends.begin());
  std::string_view bytes(reinterpret_cast<const char*>(data) + kControl, size - kControl);
  std::vector<std::string> pieces = splitPieces(bytes, lengthPrefixed, separator);
  script.facts = streamFacts(pieces);
  script.pieces = scheduled(std::move(pieces), gaps, script.endAfter);

  Run full = Backend(script, 0).play();
  ReplyChecker(full.received, full.calls, kLocalAddresses[script.localAddress].fallback,
               script.targetPort, script.facts, full.ending)
      .run();

  if (!full.timedOutEarly) {
    // Unless time decided it, the replies do not depend on how the client's bytes arrived nor
    // on how the socket took the replies: the same stream in one piece, every send taking all it
    // is offered, gets the same bytes.
    Script whole = script;
    whole.pieces.assign(1, {});
    for (const support::Piece& p : script.pieces) whole.pieces[0].bytes += p.bytes;
    whole.endAfter = {};
    whole.sendLimit = static_cast<std::size_t>(-1);
    whole.sends = {};
    Run plain = Backend(whole, 0).play();
    require(plain.received == full.received,
            "the replies depend on how the bytes arrived or how the socket took them",
            plain.received);
  }

  if (resetAfterReceiving != 0) {
    // A client that goes away while replies are on their way ends the connection; what it got
    // until then is what it would have got anyway.
    Run cut = Backend(script, resetAfterReceiving).play();
    require(cut.received.size() <= resetAfterReceiving &&
                cut.received.size() <= full.received.size() &&
                full.received.compare(0, cut.received.size(), cut.received) == 0,
            "a reply cut by the client differs from the whole one", cut.received);
  }
  return 0;
}
