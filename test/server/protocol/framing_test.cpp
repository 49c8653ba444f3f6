// Reply bytes on the wire: the raw replies, the framing of every other reply and the connection
// handling after it.
#include "server/protocol/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace server::protocol {
namespace {

// Pins the exact bytes that leave for a client and the decision whether the connection survives
// them. Fixed refusals and the date text come first; then replies built from a list of fields are
// framed for a given version, method and Connection field; last, facts about a request and its
// reply are turned into that field and a keep-open flag. The date goes into framing as text and
// each row builds its own reply, so no row depends on the clock or on the row before it.
TEST(RawReply, EveryRowByteForByte) {
  // Starts with the CR LF that ends the status line and ends with the empty line before the body.
  // There is no length among the fields, so the client finds the end of the body by the close.
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Case {
    Refusal refusal;
    std::string want;
    std::string note;
  };
  const Case cases[] = {
      {Refusal::headTooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large" + headers +
           "431 Request Header Fields Too Large",
       "head size limit"},
      {Refusal::missingHost,
       "HTTP/1.1 400 Bad Request: missing required Host header" + headers +
           "400 Bad Request: missing required Host header",
       "no Host"},
      {Refusal::malformedHost,
       "HTTP/1.1 400 Bad Request: malformed Host header" + headers +
           "400 Bad Request: malformed Host header",
       "bad Host value"},
      {Refusal::invalidHeaderName,
       "HTTP/1.1 400 Bad Request: invalid header name" + headers +
           "400 Bad Request: invalid header name",
       "space in a name"},
      {Refusal::unsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + headers +
           "505 HTTP Version Not Supported: unsupported protocol version",
       "version"},
      {Refusal::unsupportedTransferEncoding,
       "HTTP/1.1 501 Not Implemented" + headers + "Unsupported transfer encoding", "coding"},
      {Refusal::badRequest, "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request", "plain 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(rawReply(c.refusal), c.want);
  }
  // 44 bytes of status line, 64 of fields with their line ends, 35 of body.
  EXPECT_EQ(rawReply(Refusal::headTooLarge).size(), 143u);
}

TEST(HttpDate, ImfFixdate) {
  struct Case {
    std::time_t time;
    std::string want;
    std::string note;
  };
  // The leap day traced: 951782400 / 86400 is day 11016; 10957 days lead to 1 January 2000 and 59
  // more to 29 February, and 11016 leaves 5 when divided by 7, so Thursday moves on to Tuesday.
  // The last row is the limit of the buffer below: one second later the year has five digits and
  // the text no longer fits.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "epoch"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "the RFC example"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "leap day"},
      {1741503902, "Sun, 09 Mar 2025 07:05:02 GMT", "single-digit day"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT", "afternoon"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT", "past 31 bits"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT", "last four-digit second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    char out[kDateLength + 1];
    formatHttpDate(c.time, out);
    EXPECT_EQ(std::string(out), c.want);
  }
}

struct FieldList {
  std::vector<std::pair<std::string, std::string>> fields;
};

// An empty body means that writeBody is not called at all, so those rows frame a reply whose
// handler wrote only fields and a status.
Reply makeReply(const FieldList& list, int code, std::string_view text, std::string_view body) {
  Reply reply;
  for (const auto& [name, value] : list.fields) reply.setHeader(name, value);
  reply.writeStatus(code, text);
  if (!body.empty()) reply.writeBody(body);
  return reply;
}

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(FramedReply, FieldsAndBody) {
  // Set in another order than the one expected: Location goes in first but comes out last of the
  // three. Date is not sorted among them; it follows the reply's own fields.
  const FieldList redirect = {{{"Location", "https://portal:8800/"},
                               {"Content-Type", "text/html; charset=utf-8"},
                               {"Cache-Control", "no-store"}}};
  const std::string redirectFields =
      "Cache-Control: no-store\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Location: https://portal:8800/\r\nDate: " +
      std::string(kDate) + "\r\n";
  // One byte past the buffer, 2049 in all, which is the 801 in hexadecimal that opens the chunk in
  // the rows below. The full buffer of 2048 is the largest body here that still gets a
  // Content-Length.
  const std::string big(kBodyBufferSize + 1, 'b');
  const std::string full(kBodyBufferSize, 'f');
  const std::string error26 = "redirect host unavailable\n";
  ASSERT_EQ(error26.size(), 26u);
  const FieldList errorFields = {
      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}};
  const std::string errorHead =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: " +
      std::string(kDate) + "\r\n";
  using C = ConnectionField;

  struct Case {
    FieldList fields;
    int code;
    std::string text;
    std::string body;
    bool http11;
    bool head;
    // The field to add, not the connection's fate: none also stands for a 1.0 reply that the close
    // ends, as in the row with a big body.
    ConnectionField connection;
    std::string want;
    std::string note;
  };
  // Length rules the rows fix: a body that fits is counted, even for HEAD, where its bytes are
  // then left out. An empty body counts as 0 except for HEAD, since a handler may simply have
  // skipped writing it. A body over the buffer is chunked for 1.1 and runs to the close for 1.0.
  const Case cases[] = {
      {redirect, 302, "Found", "<a>", true, false, C::none,
       "HTTP/1.1 302 Found\r\n" + redirectFields + "Content-Length: 3\r\n\r\n<a>",
       "1.1, fields sorted by name"},
      {redirect, 302, "Found", "<a>", false, false, C::none,
       "HTTP/1.0 302 Found\r\n" + redirectFields + "Content-Length: 3\r\n\r\n<a>", "1.0"},
      {redirect, 302, "Found", "<a>", false, false, C::keepAlive,
       "HTTP/1.0 302 Found\r\n" + redirectFields +
           "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n<a>",
       "1.0 kept alive"},
      {redirect, 302, "Found", "<a>", true, false, C::close,
       "HTTP/1.1 302 Found\r\n" + redirectFields +
           "Content-Length: 3\r\nConnection: close\r\n\r\n<a>",
       "1.1 closing"},
      {redirect, 302, "Found", "", true, false, C::none,
       "HTTP/1.1 302 Found\r\n" + redirectFields + "Content-Length: 0\r\n\r\n",
       "empty body, not HEAD: length 0"},
      {redirect, 302, "Found", "", true, true, C::none,
       "HTTP/1.1 302 Found\r\n" + redirectFields + "\r\n", "empty body to HEAD: no length"},
      {errorFields, 400, "Bad Request", error26, true, true, C::none,
       errorHead + "Content-Length: 26\r\n\r\n", "error reply to HEAD: length, no body"},
      {errorFields, 400, "Bad Request", error26, true, false, C::close,
       errorHead + "Content-Length: 26\r\nConnection: close\r\n\r\n" + error26, "error reply"},
      {redirect, 302, "Found", full, true, false, C::none,
       "HTTP/1.1 302 Found\r\n" + redirectFields + "Content-Length: 2048\r\n\r\n" + full,
       "a full buffer still has a length"},
      {redirect, 302, "Found", big, true, false, C::none,
       "HTTP/1.1 302 Found\r\n" + redirectFields + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
           big + "\r\n0\r\n\r\n",
       "1.1 over the buffer: one chunk"},
      {redirect, 302, "Found", big, true, false, C::close,
       "HTTP/1.1 302 Found\r\n" + redirectFields +
           "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" + big + "\r\n0\r\n\r\n",
       "Connection before Transfer-Encoding"},
      {redirect, 302, "Found", big, false, false, C::none,
       "HTTP/1.0 302 Found\r\n" + redirectFields + "\r\n" + big,
       "1.0 over the buffer: ended by the close"},
      {redirect, 302, "Found", big, true, true, C::none,
       "HTTP/1.1 302 Found\r\n" + redirectFields + "\r\n", "HEAD over the buffer: nothing"},
      {{{{"Connection", "close"}}},
       417,
       "Expectation Failed",
       "",
       true,
       false,
       C::close,
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n",
       "a Connection of its own is not repeated"},
      {{{{"connection", "close"}}},
       417,
       "Expectation Failed",
       "",
       false,
       false,
       C::keepAlive,
       "HTTP/1.0 417 Expectation Failed\r\nconnection: close\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n",
       "nor one in lower case"},
      {{{{"Content-Length", "0"}}},
       200,
       "OK",
       "",
       true,
       false,
       C::none,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + std::string(kDate) + "\r\n\r\n",
       "a Content-Length of its own is not repeated"},
      {{{{"content-length", "0"}}},
       200,
       "OK",
       "",
       true,
       false,
       C::none,
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nDate: " + std::string(kDate) + "\r\n\r\n",
       "nor one in lower case"},
      {{{{"b", "1"}, {"X-B", "2"}, {"A", "3"}, {"X-A", "4"}}},
       204,
       "No Content",
       "",
       true,
       true,
       C::none,
       "HTTP/1.1 204 No Content\r\nA: 3\r\nX-A: 4\r\nX-B: 2\r\nb: 1\r\nDate: " +
           std::string(kDate) + "\r\n\r\n",
       "ascending byte order: upper case first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Framed twice below, so framing must leave the reply's fields and body as they were.
    Reply reply = makeReply(c.fields, c.code, c.text, c.body);
    std::string out = "kept|";
    appendFramedReply(out, reply, c.http11, c.head, kDate, c.connection);
    EXPECT_EQ(out, "kept|" + c.want);

    // A reply framed before the connection's fate is known gets its Connection field and the
    // date it leaves at later, at the offsets that framing returned.
    std::string held = "kept|";
    FramedFields at = appendFramedReply(held, reply, c.http11, c.head,
                                        "Xxx, 99 Xxx 9999 99:99:99 XXX", ConnectionField::none);
    // Offsets count from the start of the string, not of the reply. In the first 417 row the date
    // value is at 63: 5 for the prefix, 33 for the status line, 19 for the Connection line and 6
    // for the field name.
    held.replace(at.date, kDateLength, kDate);
    // The lookup has to ignore case: the row with a lower-case connection field asks for
    // keep-alive, and a second field inserted here would make the two strings differ.
    if (c.connection != ConnectionField::none && !reply.hasHeader("Connection")) {
      // The offset is not simply the end of the head: in a chunked reply the field goes before
      // Transfer-Encoding, otherwise after Content-Length.
      held.insert(at.connection, c.connection == ConnectionField::close
                                     ? "Connection: close\r\n"
                                     : "Connection: keep-alive\r\n");
    }
    EXPECT_EQ(held, out);
  }
}

TEST(ConnectionPlan, EveryRow) {
  using C = ConnectionField;
  using S = BodyState;
  struct Case {
    // Facts that a row leaves out keep the defaults of ConnectionFacts, so a changed default
    // changes what these rows test. Of the two body facts, body is about the request's and
    // bodyBuffered about the reply's.
    ConnectionFacts facts;
    // A true here can still end in a close, as for a 1.1 request whose body is too large. A false
    // is final: keepOpen is false in each such row.
    bool stays;  // before the body is looked at
    // What the client is told, which need not match keepOpen: a 1.0 connection closes by default,
    // so plain 1.0 gets no field although it closes, while 1.1 has to announce a close.
    ConnectionField field;
    bool keepOpen;
    std::string note;
  };
  // With 1.0 keep-alive and a reply over the buffer, the method decides: an ordinary reply has
  // neither length nor chunks, so only the close can end it, while a reply to HEAD carries no body
  // and the connection can stay.
  const Case cases[] = {
      {{.http11 = true}, true, C::none, true, "1.1"},
      {{.http11 = true, .keepAliveToken = true}, true, C::none, true, "1.1 keep-alive"},
      {{.http11 = true, .closeToken = true}, false, C::close, false, "1.1 close"},
      {{.http11 = true, .bodyBuffered = false}, true, C::none, true, "1.1 chunked reply"},
      {{.http11 = false}, false, C::none, false, "1.0"},
      {{.http11 = false, .keepAliveToken = true}, true, C::keepAlive, true, "1.0 keep-alive"},
      {{.http11 = false, .keepAliveToken = true, .head = true, .bodyBuffered = false},
       true,
       C::keepAlive,
       true,
       "1.0 keep-alive, HEAD"},
      {{.http11 = false, .keepAliveToken = true, .bodyBuffered = false},
       false,
       C::none,
       false,
       "1.0 keep-alive, body over the buffer"},
      {{.http11 = false, .closeToken = true, .keepAliveToken = true},
       true,
       C::keepAlive,
       true,
       "1.0 with keep-alive and close: a 1.0 connection stays on keep-alive alone"},
      {{.http11 = true, .body = S::tooLarge}, true, C::close, false, "1.1 body too large"},
      {{.http11 = false, .keepAliveToken = true, .body = S::tooLarge},
       true,
       C::close,
       false,
       "1.0 body too large: close in place of keep-alive"},
      {{.http11 = false, .body = S::tooLarge},
       false,
       C::none,
       false,
       "1.0 closing anyway, body too large"},
      {{.http11 = true, .closeToken = true, .body = S::tooLarge},
       false,
       C::close,
       false,
       "1.1 closing anyway, body too large"},
      {{.http11 = true, .body = S::unread}, true, C::close, false, "1.1 with 100-continue"},
      {{.http11 = true, .body = S::failed}, true, C::close, false, "1.1 body not readable"},
      {{.http11 = false, .keepAliveToken = true, .body = S::failed},
       true,
       C::none,
       false,
       "1.0 body not readable"},
      {{.http11 = true, .mustClose = true}, false, C::close, false, "1.1 closed by the service"},
      {{.http11 = false, .keepAliveToken = true, .mustClose = true},
       false,
       C::none,
       false,
       "1.0 closed by the service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Asked with the same facts as the full plan, so each row also ties the early answer to the
    // final one.
    EXPECT_EQ(wouldStayOpen(c.facts), c.stays);
    ConnectionPlan plan = planConnection(c.facts);
    EXPECT_EQ(static_cast<int>(plan.field), static_cast<int>(c.field));
    EXPECT_EQ(plan.keepOpen, c.keepOpen);
  }
}

}  // namespace
}  // namespace server::protocol
