// One whole connection of the HTTP service, driven from memory with the real redirect handler
// behind it: whatever a client sends, in whatever pieces, every reply is one the service may give,
// framed strictly, and the connection comes to an end.
//
// Input: five control bytes, then the client's bytes.
//   0  how many bytes the client takes per send call of the service; 0 takes everything
//   1  bits 0-3: how the client ends: 0 to 11 shut down its sending side after its last piece,
//                12 to 14 reset the connection, 15 holds it open until the service gives up (which
//                takes the event loop's deadline tick of real time, so it is kept rare)
//      bits 4-6: the local address in the connection's context (kLocalAddresses)
//      bit  7:   0 splits the client's bytes into pieces at the separator byte, 1 reads them as
//                length-prefixed pieces (see splitPieces)
//   2  the separator byte
//   3  0, or the client resets the connection once it has received 16 * (n - 1) + 1 bytes
//   4  the target port (kTargetPorts, modulo their number)
//
// Every violation prints what was wrong and aborts, so that libFuzzer keeps the input.
#include <arpa/inet.h>

#include <asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redirect/handler.hpp"
#include "redirect/redirect_host.hpp"
#include "redirect/target_url.hpp"
#include "server/connection.hpp"
#include "server/memory_transport.hpp"
#include "test/fuzz/reference.hpp"

namespace {

using server::EventLoop;
using server::MemoryPeer;
using server::MemoryTransport;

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

// ---- The client's side of the connection

enum class ClientEnd : std::uint8_t { shutdown, reset, hold };

struct Client {
  std::shared_ptr<MemoryPeer> peer;
  ClientEnd end = ClientEnd::shutdown;
  // The client resets the connection once it has received this many bytes; 0 never.
  std::size_t resetAfterReceiving = 0;
};

// The memory transport, with the endings that it does not play itself: a reset after the last
// piece, a client that holds the connection without sending, and one that goes away while a
// reply is on its way.
class FuzzTransport {
 public:
  FuzzTransport(EventLoop& loop, const Client& client)
      : inner_(loop, client.peer), client_(client) {}

  ssize_t receive(char* data, std::size_t size) {
    if (client_.end == ClientEnd::reset && allSent()) {
      errno = ECONNRESET;
      return -1;
    }
    return inner_.receive(data, size);
  }

  static bool readableAtStart() { return MemoryTransport::readableAtStart(); }
  bool endSeen() const {
    return (client_.end == ClientEnd::reset && allSent()) || inner_.endSeen();
  }

  ssize_t send(const char* data, std::size_t size) {
    std::size_t limit = client_.resetAfterReceiving;
    if (limit != 0) {
      std::size_t received = client_.peer->received.size();
      if (received >= limit) {
        errno = ECONNRESET;
        return -1;
      }
      if (size > limit - received) size = limit - received;
    }
    return inner_.send(data, size);
  }

  void asyncWait(bool forWriting, void (*ready)(void*, const asio::error_code&), void* arg) {
    if (!forWriting && client_.end == ClientEnd::hold && allSent()) {
      // Nothing more will come: only a deadline (through cancel) or the end of the run wakes it.
      client_.peer->pendingWait = ready;
      client_.peer->pendingArg = arg;
      return;
    }
    inner_.asyncWait(forWriting, ready, arg);
  }

  void cancel() { inner_.cancel(); }
  void shutdownSending() { inner_.shutdownSending(); }

 private:
  bool allSent() const { return client_.peer->next == client_.peer->pieces.size(); }

  MemoryTransport inner_;
  Client client_;
};

// The client's bytes in pieces, each arriving when the connection waits for more. A length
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

server::SocketAddress ipv6Address(const char* text, std::uint32_t scope = 0) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return server::SocketAddress::ipv6(a, 8799, scope);
}

server::ConnectionContext contextFor(unsigned choice) {
  using redirect::LocalAddress;
  using redirect::localAddressKey;
  server::ConnectionContext context;
  switch (choice) {
    case 0: {
      in_addr a{};
      inet_pton(AF_INET, "192.0.2.10", &a);
      context.set<localAddressKey>(LocalAddress(server::SocketAddress::ipv4(a, 8799)));
      break;
    }
    case 1:
      context.set<localAddressKey>(LocalAddress(ipv6Address("::ffff:192.0.2.10")));
      break;
    case 2:
      context.set<localAddressKey>(LocalAddress(ipv6Address("2001:db8::5")));
      break;
    case 3:
      context.set<localAddressKey>(LocalAddress(ipv6Address("fe80::1", 1)));
      break;
    case 4:
      context.set<localAddressKey>(LocalAddress(server::SocketAddress::noIp(8799)));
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
  server::TargetForm form = server::TargetForm::origin;
  std::string query;
  bool http11 = true;
  bool closeToken = false;
  bool keepAliveToken = false;
  bool largeDeclaredBody = false;
};

// Bytes from the first byte of a complete head to the end of its empty line. The head is still
// contiguous in the loop's input buffer while the handler runs.
std::size_t headLength(const EventLoop& loop, const char* start) {
  const char* end = loop.input.get() + EventLoop::kInputSize;
  for (const char* p = start; p < end; ++p) {
    if (*p != '\n') continue;
    if (p + 1 < end && p[1] == '\n') return static_cast<std::size_t>(p + 2 - start);
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n') return static_cast<std::size_t>(p + 3 - start);
  }
  fail("a head handed to the handler has no end in the input buffer");
}

struct Recorder {
  EventLoop* loop = nullptr;
  std::vector<Call> calls;

  void record(const server::Request& request) {
    const server::RequestHead& head = loop->head;
    require(head.method.data() == request.method.data(), "the handler sees another head");
    const char* base = loop->input.get();
    require(request.method.data() >= base && request.method.data() < base + EventLoop::kInputSize,
            "the head is not in the loop's input buffer");
    require(headLength(*loop, request.method.data()) <= server::kHeadSizeLimit,
            "a head longer than the head size limit was accepted", request.method);
    Call c;
    c.method = request.method;
    c.host = request.host;
    c.form = request.target.form;
    c.query = request.target.query;
    c.http11 = head.atLeast11();
    c.closeToken = head.connectionClose;
    c.keepAliveToken = head.connectionKeepAlive;
    c.largeDeclaredBody =
        head.body == server::BodyFraming::contentLength && head.contentLength >= 262144;
    calls.push_back(std::move(c));
  }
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
               int targetPort, std::size_t clientBytes, std::size_t headEnds)
      : s_(stream),
        calls_(calls),
        fallback_(fallback),
        targetPort_(targetPort),
        clientBytes_(clientBytes),
        headEnds_(headEnds) {}

  void run() {
    std::size_t replies = 0;
    while (pos_ < s_.size()) {
      ++replies;
      if (rawReply()) break;
      if (!framedReply()) break;
    }
    require(pos_ == s_.size(), "bytes after a reply that ends the connection", rest());
    require(used_ == calls_.size(), "a request handed to the handler got no reply");
    // Every reply answers one head, and a head ends in an empty line, but for the one raw reply to
    // a head that never ended.
    require(replies <= headEnds_ + 1, "more replies than request heads");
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
        require(clientBytes_ >= server::kHeadSizeLimit,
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
    if (call.form == server::TargetForm::asterisk || call.form == server::TargetForm::opaque) {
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
  std::size_t clientBytes_;
  std::size_t headEnds_;
};

// ---- One run

struct Run {
  std::string received;
  std::vector<Call> calls;
};

Run serve(std::vector<std::string> pieces, std::size_t sendLimit, ClientEnd end,
          std::size_t resetAfterReceiving, unsigned localAddress, int targetPort) {
  Recorder recorder;
  server::ServiceSettings settings;
  settings.handler = [&recorder, handler = redirect::redirectHandler(targetPort)](
                         server::Reply& reply, const server::Request& request) {
    recorder.record(request);
    handler(reply, request);
  };
  // Deadlines pass on the loop's ticks of real time, whatever the run has got to. A client that
  // ends its stream needs none, so its connection gets deadlines that no run lasts long enough to
  // meet: a run that a busy machine stretches past a tick then ends as it would on an idle one,
  // and a run cut by the client compares with the whole one (a connection that outlives such a
  // client hangs the run, which the fuzzer reports as a time-out). A client that holds the
  // connection is let go by a deadline, as short as they go.
  const std::chrono::milliseconds deadlines =
      end == ClientEnd::hold ? std::chrono::milliseconds(1) : std::chrono::hours(1);
  settings.headerTimeout = deadlines;
  settings.idleTimeout = deadlines;
  settings.lingerTime = deadlines;
  EventLoop loop(settings);
  recorder.loop = &loop;

  Client client;
  client.peer = std::make_shared<MemoryPeer>();
  client.peer->pieces = std::move(pieces);
  client.peer->sendLimit = sendLimit;
  client.peer->endAfterPieces = end == ClientEnd::shutdown;
  client.end = end;
  client.resetAfterReceiving = resetAfterReceiving;
  MemoryPeer& peer = *client.peer;

  server::serveConnection(loop, FuzzTransport(loop, client), contextFor(localAddress));
  // A connection may wait for ever without a deadline, for a request body that never comes: the
  // client then resets it. Anything that is still open after that never ends.
  int resets = 0;
  for (;;) {
    server::runUntilIdle(loop, [&] { return peer.closed; });
    if (peer.closed) break;
    require(peer.pendingWait != nullptr && resets++ < 4, "a connection that never ends");
    auto waiting = peer.pendingWait;
    peer.pendingWait = nullptr;
    waiting(peer.pendingArg, asio::error::connection_reset);
  }
  return {std::move(peer.received), std::move(recorder.calls)};
}

// Dates differ between runs; blank them out.
void blankDates(std::string& s) {
  constexpr std::string_view date = "\r\nDate: ";
  for (std::size_t at = s.find(date); at != std::string::npos; at = s.find(date, at + 1)) {
    for (std::size_t i = at + date.size(); i < s.size() && i < at + date.size() + 29; ++i) {
      s[i] = 'D';
    }
  }
}

// Empty lines, LF LF or LF CR LF, across the pieces: each complete head ends in one.
std::size_t countHeadEnds(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  char last = 0, beforeLast = 0;
  for (const std::string& p : pieces) {
    for (char c : p) {
      if (c == '\n' && (last == '\n' || (last == '\r' && beforeLast == '\n'))) ++n;
      beforeLast = last;
      last = c;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::size_t sendLimit = data[0] == 0 ? static_cast<std::size_t>(-1) : data[0];
  unsigned flags = data[1];
  ClientEnd end = (flags & 15) == 15   ? ClientEnd::hold
                  : (flags & 15) >= 12 ? ClientEnd::reset
                                       : ClientEnd::shutdown;
  unsigned localAddress = (flags >> 4) & 7;
  bool lengthPrefixed = (flags >> 7) & 1;
  char separator = static_cast<char>(data[2]);
  std::size_t resetAfterReceiving = data[3] == 0 ? 0 : 16 * (std::size_t{data[3]} - 1) + 1;
  int targetPort = kTargetPorts[data[4] % std::size(kTargetPorts)];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 5, size - 5);

  std::vector<std::string> pieces = splitPieces(bytes, lengthPrefixed, separator);
  std::size_t clientBytes = 0;
  for (const std::string& p : pieces) clientBytes += p.size();

  std::size_t headEnds = countHeadEnds(pieces);
  std::vector<std::string> again;
  if (resetAfterReceiving != 0) again = pieces;

  Run full = serve(std::move(pieces), sendLimit, end, 0, localAddress, targetPort);
  ReplyChecker(full.received, full.calls, kLocalAddresses[localAddress].fallback, targetPort,
               clientBytes, headEnds)
      .run();

  if (resetAfterReceiving != 0) {
    // A client that goes away while replies are on their way ends the connection; what it got
    // until then is what it would have got anyway.
    Run cut =
        serve(std::move(again), sendLimit, end, resetAfterReceiving, localAddress, targetPort);
    blankDates(full.received);
    blankDates(cut.received);
    require(cut.received.size() <= resetAfterReceiving && startsWith(full.received, cut.received),
            "a reply cut by the client differs from the whole one", cut.received);
  }
  return 0;
}
