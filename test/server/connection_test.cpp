// One whole connection driven from memory: pipelining, skipped bodies, partial writes, time-outs.
#include <gtest/gtest.h>

#include <regex>

#include "server/connection.hpp"
#include "server/memory_transport.hpp"

namespace server {
namespace {

// Answers every request with a body of the size its path asks for: "/n" gives n bytes of "x".
void sizedHandler(Reply& reply, const Request& request) {
  std::size_t size = 0;
  for (char c : request.target.rawPath.substr(1)) {
    if (c < '0' || c > '9') break;
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  reply.setHeader("Content-Type", "text/plain");
  reply.writeStatus(302, "Found");
  if (request.method != "HEAD") reply.writeBody(std::string(size, 'x'));
}

// A client that ends its stream after its pieces is answered without any deadline passing: its
// connection gets deadlines that no stall of a busy machine reaches, so that none can cut in
// while it waits for its next piece (a failing case still ends, after a minute). One that never
// ends is closed by a deadline, and gets short ones.
ServiceSettings settingsFor(bool endAfterPieces) {
  ServiceSettings s;
  s.handler = sizedHandler;
  if (endAfterPieces) {
    s.headerTimeout = s.idleTimeout = s.lingerTime = std::chrono::minutes(1);
  } else {
    s.headerTimeout = std::chrono::milliseconds(150);
    s.idleTimeout = std::chrono::milliseconds(300);
    s.lingerTime = std::chrono::milliseconds(50);
  }
  return s;
}

struct Outcome {
  std::string received;  // Date values replaced by "DATE"
  bool shutdownFirst = false;
};

Outcome serve(std::vector<std::string> pieces, bool endAfterPieces = true,
              std::size_t sendLimit = static_cast<std::size_t>(-1)) {
  ServiceSettings settings = settingsFor(endAfterPieces);
  EventLoop loop(settings);
  auto peer = std::make_shared<MemoryPeer>();
  peer->pieces = std::move(pieces);
  peer->endAfterPieces = endAfterPieces;
  peer->sendLimit = sendLimit;
  serveConnection(loop, MemoryTransport(loop, peer), ConnectionContext{});
  runUntilIdle(loop, [&] { return peer->closed; });
  EXPECT_TRUE(peer->closed) << "the connection never ended";
  static const std::regex date(
      "Date: [A-Za-z]{3}, \\d\\d [A-Za-z]{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
  return {std::regex_replace(peer->received, date, "Date: DATE"), peer->shutdownByServer};
}

std::string found(std::size_t size, std::string_view version = "HTTP/1.1",
                  std::string_view extra = "") {
  std::string r = std::string(version) +
                  " 302 Found\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: " +
                  std::to_string(size) + "\r\n" + std::string(extra) + "\r\n";
  return r + std::string(size, 'x');
}

const std::string kGet = "GET /3 HTTP/1.1\r\nHost: portal\r\n\r\n";

TEST(Connection, ServesRequestsInOrderHoweverTheyArrive) {
  struct Case {
    std::string note;
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {"pipelined in one piece",
       {kGet + "GET /1 HTTP/1.1\r\nHost: p\r\n\r\n"},
       found(3) + found(1)},
      {"head split in three", {"GET /3 HT", "TP/1.1\r\nHo", "st: portal\r\n\r\n"}, found(3)},
      {"a POST body skipped in pieces, then the next request",
       {"POST /2 HTTP/1.1\r\nHost: p\r\nContent-Length: 10\r\n\r\n0123", "456789\r\n", kGet},
       found(2) + found(3)},
      {"a chunked body skipped",
       {"POST /0 HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n" +
        kGet},
       found(0) + found(3)},
      {"a malformed chunked body closes",
       {"POST /0 HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kGet},
       found(0, "HTTP/1.1", "Connection: close\r\n")},
      {"1.0 closes after its reply", {"GET /1 HTTP/1.0\r\n\r\n" + kGet}, found(1, "HTTP/1.0")},
      {"1.0 keep-alive stays",
       {"GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGet},
       found(1, "HTTP/1.0", "Connection: keep-alive\r\n") + found(3)},
      {"a body too large to skip closes",
       {"POST /1 HTTP/1.1\r\nHost: p\r\nContent-Length: 262144\r\n\r\n"},
       found(1, "HTTP/1.1", "Connection: close\r\n")},
      {"a body of 262143 bytes is skipped",
       {"POST /1 HTTP/1.1\r\nHost: p\r\nContent-Length: 262143\r\n\r\n", std::string(262143, 'b'),
        kGet},
       found(1) + found(3)},
      {"CR LF after a POST is skipped",
       {"POST /1 HTTP/1.1\r\nHost: p\r\n\r\n", "\r\n" + kGet},
       found(1) + found(3)},
      {"a head cut short by the client",
       {"GET / HTTP/1.1\r\nHost:"},
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {"fewer than four bytes of a later request", {kGet, "GE"}, found(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(serve(c.pieces).received, c.want);
  }
}

TEST(Connection, RepliesSurvivePartialWrites) {
  std::string pipelined;
  std::string want;
  for (int i = 0; i < 20; ++i) {
    pipelined += "GET /3000 HTTP/1.1\r\nHost: p\r\n\r\n";
    want +=
        "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nDate: DATE\r\n"
        "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
        std::string(3000, 'x') + "\r\n0\r\n\r\n";
  }
  EXPECT_EQ(serve({pipelined}, true, 7).received, want);
}

TEST(Connection, TimeOutsCloseWithoutReply) {
  // Nothing sent, a head that never ends, and an idle keep-alive connection.
  EXPECT_EQ(serve({}, false).received, "");
  EXPECT_EQ(serve({"GET / HTTP/1.1\r\n"}, false).received, "");
  EXPECT_EQ(serve({kGet}, false).received, found(3));
}

TEST(Connection, TooLargeHeadGetsTheRawReplyThenLingers) {
  Outcome o = serve({"GET / HTTP/1.1\r\nX: " + std::string(kHeadSizeLimit, 'a')}, false);
  EXPECT_EQ(o.received.size(), 143u);
  EXPECT_TRUE(o.shutdownFirst);
}

}  // namespace
}  // namespace server
