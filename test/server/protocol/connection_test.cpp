// The protocol core of one connection, driven from memory: requests in order however they
// arrive, partial sends, the time-outs on a clock of the test's own, the linger, and a client that
// never reads its replies.
#include "server/protocol/connection.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test/support/connection_driver.hpp"

namespace server::protocol {
namespace {

using support::ClientOutcome;
using support::ClientScript;
using support::Millis;
using support::Piece;

// Answers every request with a body of the size its path asks for: "/n" gives n bytes of "x".
void sizedHandler(Reply& reply, const Request& request) {
  std::size_t size = 0;
  for (char c :
       request.target.rawPath.substr(std::min<std::size_t>(1, request.target.rawPath.size()))) {
    if (c < '0' || c > '9') break;
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  reply.setHeader("Content-Type", "text/plain");
  reply.writeStatus(302, "Found");
  if (request.method != "HEAD") reply.writeBody(std::string(size, 'x'));
}

const ConnectionSettings& settings() {
  static const ConnectionSettings s{sizedHandler, kHeadSizeLimit};
  return s;
}

// Every run holds the core to the whole step contract, whatever else the test judges.
ClientOutcome play(ClientScript script) {
  ClientOutcome out = support::playClient(settings(), script);
  EXPECT_EQ(out.breach, "");
  return out;
}

ClientScript script(std::vector<std::string> pieces, bool end = true) {
  ClientScript s;
  for (std::string& p : pieces) s.pieces.push_back({std::move(p), Millis(0)});
  s.endAfterPieces = end;
  return s;
}

std::string found(std::size_t size, std::string_view version = "HTTP/1.1",
                  std::string_view extra = "") {
  std::string r = std::string(version) +
                  " 302 Found\r\nContent-Type: text/plain\r\nDate: Thu, 01 Jan 1970 00:00:00 "
                  "GMT\r\nContent-Length: " +
                  std::to_string(size) + "\r\n" + std::string(extra) + "\r\n";
  return r + std::string(size, 'x');
}

const std::string kGet = "GET /3 HTTP/1.1\r\nHost: portal\r\n\r\n";
const std::string kPlain400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
const std::string kClose = "Connection: close\r\n";

struct ServeCase {
  std::string note;
  std::vector<std::string> pieces;
  std::string want;
  bool lingers = false;  // shuts down its sending side before the close
};

// Every case whole, then its input split in two at every offset and, for the short ones, byte
// by byte: the client sees the same bytes.
TEST(Connection, ServesRequestsInOrderHoweverTheyArrive) {
  const ServeCase cases[] = {
      {"pipelined in one piece",
       {kGet + "GET /1 HTTP/1.1\r\nHost: p\r\n\r\n"},
       found(3) + found(1)},
      {"head split in three", {"GET /3 HT", "TP/1.1\r\nHo", "st: portal\r\n\r\n"}, found(3)},
      {"a POST body skipped in pieces, then the next request",
       {"POST /2 HTTP/1.1\r\nHost: p\r\nContent-Length: 10\r\n\r\n0123", "456789\r\n", kGet},
       found(2) + found(3)},
      {"a chunked body skipped",
       {"POST /0 HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
        kGet},
       found(0) + found(3)},
      {"a malformed chunked body closes",
       {"POST /0 HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kGet},
       found(0, "HTTP/1.1", kClose),
       true},
      {"the client ends in the middle of a body",
       {"POST /0 HTTP/1.1\r\nHost: p\r\nContent-Length: 10\r\n\r\n0123"},
       found(0, "HTTP/1.1", kClose)},
      {"1.0 closes after its reply, lingering over what follows",
       {"GET /1 HTTP/1.0\r\n\r\n" + kGet},
       found(1, "HTTP/1.0"),
       true},
      {"1.0 closes at once with nothing after it",
       {"GET /1 HTTP/1.0\r\n\r\n"},
       found(1, "HTTP/1.0")},
      {"1.0 keep-alive stays",
       {"GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGet},
       found(1, "HTTP/1.0", "Connection: keep-alive\r\n") + found(3)},
      {"1.1 with a close token",
       {"GET /1 HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n" + kGet},
       found(1, "HTTP/1.1", kClose),
       true},
      {"a declared body too large to skip closes, lingering",
       {"POST /1 HTTP/1.1\r\nHost: p\r\nContent-Length: 262144\r\n\r\n"},
       found(1, "HTTP/1.1", kClose),
       true},
      {"a declared length beyond 64 bits is a body too large, not a malformed head",
       {"POST /1 HTTP/1.1\r\nHost: p\r\nContent-Length: 123456789012345678901234567890\r\n\r\n"},
       found(1, "HTTP/1.1", kClose),
       true},
      {"an empty length beside a real one declares that one",
       {"POST /1 HTTP/1.1\r\nHost: p\r\nContent-Length: \r\nContent-Length: 5\r\n\r\nhello" + kGet},
       found(1) + found(3)},
      {"a chunk size beyond 64 bits is a body too large",
       {"POST /1 HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n"
        "10000000000000000\r\n"},
       found(1, "HTTP/1.1", kClose),
       true},
      {"a chunk size with many leading zeros",
       {"POST /1 HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n"
        "00000000000000005\r\nhello\r\n0\r\n\r\n" +
        kGet},
       found(1) + found(3)},
      {"a body announced with 100-continue is never read",
       {"POST /1 HTTP/1.1\r\nHost: p\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"},
       found(1, "HTTP/1.1", kClose),
       true},
      {"a refused expectation",
       {"GET /1 HTTP/1.1\r\nHost: p\r\nExpect: x-custom\r\n\r\n" + kGet},
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: Thu, 01 Jan 1970 00:00:00 "
       "GMT\r\nContent-Length: 0\r\n\r\n",
       true},
      {"OPTIONS * with a small body stays open",
       {"OPTIONS * HTTP/1.1\r\nHost: p\r\nContent-Length: 3\r\n\r\nabc" + kGet},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n" +
           found(3)},
      {"CR LF after a POST is skipped",
       {"POST /1 HTTP/1.1\r\nHost: p\r\n\r\n", "\r\n" + kGet},
       found(1) + found(3)},
      {"a head cut short by the client", {"GET / HTTP/1.1\r\nHost:"}, kPlain400},
      {"a malformed head after a good one, lingering over the rest of it",
       {kGet + "GET  / HTTP/1.1\r\n\r\n"},
       found(3) + kPlain400,
       true},
      {"fewer than four bytes of a later request, then the end", {kGet, "GE"}, found(3)},
      {"the HTTP/2 preface is answered once",
       {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
       found(0, "HTTP/1.1", kClose),
       true},
      {"a long body leaves chunked",
       {"GET /3000 HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n"},
       "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nDate: Thu, 01 Jan 1970 00:00:00 "
       "GMT\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           std::string(3000, 'x') + "\r\n0\r\n\r\n"},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.note);
    ClientOutcome whole = play(script(c.pieces));
    EXPECT_TRUE(whole.closed);
    EXPECT_EQ(whole.received, c.want);
    EXPECT_EQ(whole.shutdownBeforeClose, c.lingers);
    EXPECT_FALSE(whole.announcementBroken);
    EXPECT_FALSE(whole.closeAnnounced && c.lingers) << "a lingering reply is no last send";
    std::string all;
    for (const std::string& p : c.pieces) all += p;
    for (std::size_t split = 1; split < all.size(); ++split) {
      ClientOutcome two = play(script({all.substr(0, split), all.substr(split)}));
      ASSERT_EQ(two.received, c.want) << "split at " << split;
      ASSERT_FALSE(two.announcementBroken) << "split at " << split;
    }
    if (all.size() <= 512) {
      std::vector<std::string> bytes;
      for (char b : all) bytes.emplace_back(1, b);
      EXPECT_EQ(play(script(bytes)).received, c.want) << "byte by byte";
    }
  }
}

TEST(Connection, RepliesSurvivePartialSends) {
  std::string pipelined;
  std::string want;
  for (int i = 0; i < 20; ++i) {
    pipelined += "GET /3000 HTTP/1.1\r\nHost: p\r\n\r\n";
    want +=
        "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
        "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
        std::string(3000, 'x') + "\r\n0\r\n\r\n";
  }
  for (std::size_t limit : {1, 7, 1000, 4096}) {
    SCOPED_TRACE(limit);
    ClientScript s = script({pipelined});
    s.sendLimit = limit;
    EXPECT_EQ(play(s).received, want);
  }
}

// A reply after which the connection simply closes announces itself as the last bytes, however
// the socket takes them, so that a backend can send it with the FIN; one after which the
// connection stays open or lingers does not.
TEST(Connection, TheLastBytesBeforeACloseAreAnnounced) {
  struct Case {
    std::string note;
    std::vector<std::string> pieces;
    bool end;
    bool announced;
  };
  const Case cases[] = {
      {"1.0, nothing after it", {"GET /1 HTTP/1.0\r\n\r\n"}, false, true},
      {"1.1 with a close token", {"GET /1 HTTP/1.1\r\nHost: p\r\n" + kClose + "\r\n"}, false, true},
      {"a long body, chunked, then the close",
       {"GET /3000 HTTP/1.1\r\nHost: p\r\n" + kClose + "\r\n"},
       false,
       true},
      {"the 400 for a head that the client's end cut short",
       {"GET / HTTP/1.1\r\nHost:"},
       true,
       true},
      {"a reply on a connection that stays open, then the client's end", {kGet}, true, false},
      {"a close token with a request after it: the close lingers",
       {"GET /1 HTTP/1.1\r\nHost: p\r\n" + kClose + "\r\n" + kGet},
       false,
       false},
      {"a refused head lingers", {"GET  / HTTP/1.1\r\n\r\n"}, false, false},
  };
  for (const Case& c : cases) {
    for (std::size_t limit : {std::size_t(-1), std::size_t(7)}) {
      SCOPED_TRACE(c.note + (limit == 7 ? ", 7 bytes per send" : ""));
      ClientScript s = script(c.pieces, c.end);
      s.sendLimit = limit;
      ClientOutcome out = play(s);
      EXPECT_TRUE(out.closed);
      EXPECT_FALSE(out.received.empty());
      EXPECT_EQ(out.closeAnnounced, c.announced);
      EXPECT_FALSE(out.announcementBroken);
    }
  }
}

// A chunked body is read only so far: its data and its overhead (size lines, extensions, trailer
// lines) each count against the drain limit, so a body of endless trailers or extensions is too
// large like one of too much data: the reply closes, lingering.
TEST(Connection, ChunkedBodyOverheadCountsAgainstTheDrainLimit) {
  const std::string head = "POST /1 HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto repeated = [](const std::string& unit, std::size_t beyond) {
    std::string out;
    while (out.size() <= beyond) out += unit;
    return out;
  };
  const struct {
    std::string note;
    std::string body;
    bool tooLarge;
  } cases[] = {
      {"endless trailer lines",
       "0\r\n" + repeated("X-T: " + std::string(1000, 'y') + "\r\n", 262144), true},
      {"endless extensions", repeated("1;" + std::string(4000, 'e') + "\r\nZ\r\n", 262144), true},
      {"small chunks within the limits", repeated("1\r\nZ\r\n", 100000) + "0\r\n\r\n", false},
      {"one long extension and one long trailer line",
       "1;" + std::string(5000, 'e') + "\r\nZ\r\n0\r\nX-T: " + std::string(5000, 't') + "\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    ClientScript s = script({head, c.body, kGet}, false);
    ClientOutcome out = play(s);
    if (c.tooLarge) {
      EXPECT_EQ(out.received, found(1, "HTTP/1.1", kClose));
      EXPECT_TRUE(out.closed);
      EXPECT_TRUE(out.shutdownBeforeClose);
    } else {
      EXPECT_EQ(out.received, found(1) + found(3));
    }
  }
}

// A reply that waits for the rest of its request's body is dated when it leaves, however long
// the body took: a body has no time limit.
TEST(Connection, AReplyThatWaitsForItsBodyIsDatedWhenItLeaves) {
  ClientScript s;
  s.pieces = {{"POST /3 HTTP/1.1\r\nHost: p\r\nContent-Length: 3\r\n\r\na", Millis(0)},
              {"bc", Millis(61000)},
              {kGet, Millis(2000)}};
  std::string want = found(3) + found(3);
  want.replace(want.find("00:00:00"), 8, "00:01:01");
  want.replace(want.find("00:00:00"), 8, "00:01:03");
  EXPECT_EQ(play(s).received, want);
}

struct TimeCase {
  std::string note;
  std::vector<Piece> pieces;
  bool end;
  std::string want;
  Millis closedAt;
};

// The header read time-out runs from the start, or from the first four bytes of a later request,
// to the end of the head; the idle time-out from the end of a reply to those four bytes.
TEST(Connection, TimeOutsCloseWithoutReply) {
  const TimeCase cases[] = {
      {"nothing sent", {}, false, "", Millis(5000)},
      {"a head that never ends", {{"GET / HTTP/1.1\r\n", Millis(100)}}, false, "", Millis(5000)},
      {"a head that ends too late",
       {{"GET / HTTP/1.1\r\n", Millis(0)}, {"Host: p\r\n\r\n", Millis(5001)}},
       false,
       "",
       Millis(5000)},
      {"a head just in time, then idle",
       {{"GET /1 HTTP/1.1\r\n", Millis(0)}, {"Host: p\r\n\r\n", Millis(4999)}},
       false,
       found(1),
       Millis(4999 + 30000)},
      {"a second request 29 s later",
       {{kGet, Millis(0)},
        {"GET /1 HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n", Millis(29000)}},
       false,
       found(3) + found(1, "HTTP/1.1", kClose),
       Millis(29000)},
      {"a second request 31 s later",
       {{kGet, Millis(0)}, {kGet, Millis(31000)}},
       false,
       found(3),
       Millis(30000)},
      {"three bytes keep the idle time-out running",
       {{kGet, Millis(0)},
        {"GET", Millis(20000)},
        {" /1 HTTP/1.1\r\nHost: p\r\n\r\n", Millis(9000)}},
       false,
       found(3) + found(1),
       Millis(29000 + 30000)},
      {"the fourth byte starts the header time-out",
       {{kGet, Millis(0)},
        {"GET ", Millis(20000)},
        {"/1 HTTP/1.1\r\nHost: p\r\n\r\n", Millis(5001)}},
       false,
       found(3),
       Millis(25000)},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.note);
    ClientScript s;
    s.pieces = c.pieces;
    s.endAfterPieces = c.end;
    ClientOutcome o = play(s);
    EXPECT_TRUE(o.closed);
    // The replies' dates follow the clock; what is judged here is which replies came.
    static const std::regex kClock("\\d\\d:\\d\\d:\\d\\d GMT");
    EXPECT_EQ(std::regex_replace(o.received, kClock, "00:00:00 GMT"), c.want);
    EXPECT_EQ(o.closedAt.count(), c.closedAt.count());
    EXPECT_FALSE(o.shutdownBeforeClose);
  }
}

TEST(Connection, TooLargeHeadGetsTheRawReplyThenLingers) {
  ClientScript s = script({"GET / HTTP/1.1\r\nX: " + std::string(kHeadSizeLimit, 'a')}, false);
  ClientOutcome o = play(s);
  EXPECT_EQ(o.received.size(), 143u);
  EXPECT_EQ(o.received.substr(0, 44), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(o.shutdownBeforeClose);
  EXPECT_EQ(o.closedAt.count(), 500);  // the linger
  // A head just below the limit is served.
  std::string head = "GET /1 HTTP/1.1\r\nHost: p\r\nX: ";
  head += std::string(kHeadSizeLimit - head.size() - 4, 'a') + "\r\n\r\n";
  EXPECT_EQ(play(script({head})).received, found(1));
}

// A client that pipelines and never reads: the core stops framing once its output waits, and
// what it holds stays bounded however much the client sends.
TEST(Connection, StalledReaderHoldsABoundedAmount) {
  // A reply is framed whole, so the bound is the rest of one reply, however large a reply the
  // head asks for (the largest the redirect gives is about 120 KiB): no second one follows it.
  const struct {
    std::string target;
    int requests;
    std::size_t bound;
  } cases[] = {{"/100", 5000, 8192}, {"/100000", 50, 100000 + 8192}};
  for (const auto& c : cases) {
    std::string pipelined;
    for (int i = 0; i < c.requests; ++i)
      pipelined += "GET " + c.target + " HTTP/1.1\r\nHost: p\r\n\r\n";
    for (std::size_t capacity : {0, 1000, 100000}) {
      SCOPED_TRACE(c.target + ", the socket takes " + std::to_string(capacity));
      ClientScript s = script({pipelined}, false);
      s.sendCapacity = capacity;
      ClientOutcome o = play(s);
      EXPECT_TRUE(o.stalled);
      EXPECT_LE(o.mostHeld, c.bound);
      EXPECT_EQ(o.received.size(), capacity);
    }
  }
}

// While a reply waits for the socket, a backend whose sends complete later may still report
// what was under way when the connection stopped reading, or a deadline armed before the reply:
// the reply is offered again, unchanged, and what came is dealt with once it is out.
TEST(Connection, EventsWhileAReplyWaitsOnlyOfferItAgain) {
  enum class Event { received, endOfInput, deadlinePassed };
  const struct {
    std::string note;
    std::string request;
    Event event;
    std::string bytes;  // received()
    std::string next;   // offered once the first reply is out
    Deadline deadline;  // armed then; none for the close
    bool shutdown = false;
  } cases[] = {
      {"bytes kept for after the reply", kGet, Event::received, kGet, found(3), Deadline::idle},
      {"bytes dropped after a last reply", "GET /3 HTTP/1.1\r\nHost: p\r\n" + kClose + "\r\n",
       Event::received, kGet, "", Deadline::none},
      {"bytes dropped while a reply lingers over a request after it",
       "GET /3 HTTP/1.1\r\nHost: p\r\n" + kClose + "\r\n" + kGet, Event::received, kGet, "",
       Deadline::linger, true},
      {"the end of the input: the close follows the reply", kGet, Event::endOfInput, "", "",
       Deadline::none},
      {"a deadline: writing has no time limit", kGet, Event::deadlinePassed, "", "",
       Deadline::idle},
  };
  char date[kDateLength + 1];
  formatHttpDate(0, date);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    ConnectionScratch scratch;
    scratch.setDate({date, kDateLength});
    Connection connection(settings(), {});
    connection.start();
    ConnectionStep step = connection.received(c.request, scratch);
    std::string offered(step.send);
    ASSERT_FALSE(offered.empty());
    step = connection.keepOutput(scratch);  // kept, as for a send that completes later
    ASSERT_EQ(step.send, offered);
    switch (c.event) {
      case Event::received:
        step = connection.received(c.bytes, scratch);
        break;
      case Event::endOfInput:
        step = connection.endOfInput(scratch);
        break;
      case Event::deadlinePassed:
        step = connection.deadlinePassed(scratch);
        break;
    }
    EXPECT_EQ(step.send, offered);
    EXPECT_FALSE(step.receive || step.close || step.shutdownSending);
    EXPECT_EQ(step.deadline, Deadline::none);
    step = connection.sent(offered.size(), scratch);
    EXPECT_EQ(step.send, c.next);
    if (!c.next.empty()) step = connection.sent(c.next.size(), scratch);
    EXPECT_EQ(step.close, c.deadline == Deadline::none);
    EXPECT_EQ(step.shutdownSending, c.shutdown);
    EXPECT_EQ(step.deadline, c.deadline);
    EXPECT_TRUE(step.send.empty());
  }
}

}  // namespace
}  // namespace server::protocol
