// Reply framing and connection handling.
#include "server/protocol/framing.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "server/protocol/ascii.hpp"

namespace server::protocol {
namespace {

#define RAW_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define RAW(code, text, body) "HTTP/1.1 " code " " text RAW_HEADERS body
#define RAW_WITH_REASON(code, text, reason) \
  "HTTP/1.1 " code " " text ": " reason RAW_HEADERS code " " text ": " reason

// The raw reply of each refusal, indexed by it. A head refused for no stated reason gets the
// plain 400 reply.
struct RawReply {
  Refusal refusal;
  std::string_view bytes;
};
constexpr RawReply kRawReplies[] = {
    {Refusal::none, RAW("400", "Bad Request", "400 Bad Request")},
    {Refusal::badRequest, RAW("400", "Bad Request", "400 Bad Request")},
    {Refusal::missingHost, RAW_WITH_REASON("400", "Bad Request", "missing required Host header")},
    {Refusal::malformedHost, RAW_WITH_REASON("400", "Bad Request", "malformed Host header")},
    {Refusal::invalidHeaderName, RAW_WITH_REASON("400", "Bad Request", "invalid header name")},
    {Refusal::unsupportedVersion,
     RAW_WITH_REASON("505", "HTTP Version Not Supported", "unsupported protocol version")},
    {Refusal::unsupportedTransferEncoding,
     RAW("501", "Not Implemented", "Unsupported transfer encoding")},
    {Refusal::headTooLarge,
     RAW("431", "Request Header Fields Too Large", "431 Request Header Fields Too Large")},
};
static_assert(std::size(kRawReplies) == static_cast<std::size_t>(Refusal::headTooLarge) + 1,
              "one raw reply for each refusal");
constexpr bool rowsInRefusalOrder() {
  for (std::size_t i = 0; i < std::size(kRawReplies); ++i) {
    if (static_cast<std::size_t>(kRawReplies[i].refusal) != i) return false;
  }
  return true;
}
static_assert(rowsInRefusalOrder(), "the row of a refusal stands at its index");
static_assert(kRawReplies[static_cast<std::size_t>(Refusal::headTooLarge)].bytes.size() == 143);

#undef RAW_WITH_REASON
#undef RAW
#undef RAW_HEADERS

// The replies that the service frames itself, indexed by ServiceReply: a status and one field,
// which the framing completes.
struct FramedServiceReply {
  int code;
  std::string_view text;
  std::string_view field;
  std::string_view value;
};
constexpr FramedServiceReply kFramedReplies[] = {
    // ServiceReply::expectationFailed: the connection closes after it, and says so.
    {417, "Expectation Failed", "Connection", "close"},
    // ServiceReply::optionsAsterisk: no body, and a length that says so.
    {200, "OK", "Content-Length", "0"},
};
static_assert(std::size(kFramedReplies) ==
                  static_cast<std::size_t>(ServiceReply::optionsAsterisk) + 1,
              "one framed reply for each service reply");

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string_view rawReply(Refusal refusal) {
  return kRawReplies[static_cast<std::size_t>(refusal)].bytes;
}

void writeServiceReply(Reply& reply, ServiceReply which) {
  const FramedServiceReply& row = kFramedReplies[static_cast<std::size_t>(which)];
  reply.setHeader(row.field, row.value);
  reply.writeStatus(row.code, row.text);
}

bool wouldStayOpen(const ConnectionFacts& facts) {
  if (facts.mustClose) return false;
  if (facts.http11) return !facts.closeToken;
  // 1.0 keeps the connection only on request, and only when the end of the reply is known. The
  // request is the keep-alive token alone: a 1.0 connection closes unless asked to stay, so a
  // close token beside keep-alive changes nothing.
  return facts.keepAliveToken && (facts.bodyBuffered || facts.head);
}

ConnectionPlan planConnection(const ConnectionFacts& facts) {
  if (!wouldStayOpen(facts)) {
    // A 1.1 client expects the connection to stay unless told otherwise; 1.0 expects the close.
    bool sayClose = facts.http11 && (facts.closeToken || facts.mustClose);
    return {sayClose ? ConnectionField::close : ConnectionField::none, false};
  }
  switch (facts.body) {
    case BodyState::none:
      break;
    case BodyState::tooLarge:
    case BodyState::unread:
      return {ConnectionField::close, false};
    case BodyState::failed:
      return {facts.http11 ? ConnectionField::close : ConnectionField::none, false};
  }
  return {facts.http11 ? ConnectionField::none : ConnectionField::keepAlive, true};
}

void formatHttpDate(std::time_t time, char (&out)[kDateLength + 1]) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&time, &utc);
  auto two = [](char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  char* p = out;
  std::copy_n(kDays[static_cast<std::size_t>(utc.tm_wday)], 3, p);
  p[3] = ',';
  p[4] = ' ';
  two(p + 5, utc.tm_mday);
  p[7] = ' ';
  std::copy_n(kMonths[static_cast<std::size_t>(utc.tm_mon)], 3, p + 8);
  p[11] = ' ';
  int year = utc.tm_year + 1900;
  two(p + 12, (year / 100) % 100);
  two(p + 14, year % 100);
  p[16] = ' ';
  two(p + 17, utc.tm_hour);
  p[19] = ':';
  two(p + 20, utc.tm_min);
  p[22] = ':';
  two(p + 23, utc.tm_sec);
  std::copy_n(" GMT", 4, p + 25);
  out[kDateLength] = '\0';
}

FramedFields appendFramedReply(std::string& out, const Reply& reply, bool http11, bool head,
                               std::string_view date, ConnectionField connection) {
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendDecimal(out, static_cast<std::uint64_t>(reply.code()));
  out.push_back(' ');
  out.append(reply.statusText());
  out.append("\r\n");

  // The handler sets a handful of fields at most: order them by pointer, not by copying, with an
  // insertion sort, which for at most kMaxFields entries is as fast as anything.
  std::array<const Reply::Field*, Reply::kMaxFields> sorted{};
  std::size_t count = 0;
  for (const Reply::Field* f = reply.fieldsBegin(); f != reply.fieldsEnd(); ++f) {
    std::size_t at = count++;
    for (; at > 0 && f->name < sorted[at - 1]->name; --at) sorted[at] = sorted[at - 1];
    sorted[at] = f;
  }
  for (std::size_t i = 0; i < count; ++i) appendField(out, sorted[i]->name, sorted[i]->value);
  // Field names are matched without regard to case, as the reply writer matches them.
  bool hasLength = reply.hasHeader("Content-Length");
  bool hasConnection = reply.hasHeader("Connection");

  std::string_view body = reply.body();
  bool buffered = body.size() <= kBodyBufferSize;
  bool chunked = !buffered && http11 && !head;
  FramedFields at;
  at.date = out.size() + std::string_view("Date: ").size();
  appendField(out, "Date", date);
  if (buffered && !hasLength && (!head || !body.empty())) {
    out.append("Content-Length: ");
    appendDecimal(out, body.size());
    out.append("\r\n");
  }
  at.connection = out.size();
  if (!hasConnection && connection != ConnectionField::none) {
    appendField(out, "Connection", connection == ConnectionField::close ? "close" : "keep-alive");
  }
  if (chunked) appendField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");

  if (head || body.empty()) return at;
  if (chunked) {
    appendHex(out, body.size());
    out.append("\r\n");
    out.append(body);
    out.append("\r\n0\r\n\r\n");
  } else {
    out.append(body);
  }
  return at;
}

}  // namespace server::protocol
