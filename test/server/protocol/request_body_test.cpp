// The chunked body skipper: what it counts and consumes, however the body arrives.
#include "server/protocol/request_body.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace server::protocol {
namespace {

using Status = ChunkedBodySkipper::Status;

// Holds what one run has come to so far. The same object goes into successive feeds, which makes
// consumed and data running totals, and the defaulted equality compares the status and both totals
// in one step.
struct Fed {
  Status status = Status::needMore;
  std::size_t consumed = 0;
  std::uint64_t data = 0;
  bool operator==(const Fed&) const = default;
};

// gtest finds this through the argument's namespace and prints the fields on a mismatch; without
// it a failed comparison would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Fed& f) {
  return os << "status=" << static_cast<int>(f.status) << " consumed=" << f.consumed
            << " data=" << f.data;
}

// Feeds bytes [from, to) of the body from a heap block of exactly that size.
Status feedRange(ChunkedBodySkipper& skipper, const std::string& body, std::size_t from,
                 std::size_t to, Fed& fed) {
  // An empty range, as a split at 0 gives, still gets a non-null pointer from the zero-length
  // array. With no slack behind the data, a read past the range is a heap overrun that a memory
  // checker can report.
  auto block = std::make_unique<char[]>(to - from);
  std::memcpy(block.get(), body.data() + from, to - from);
  // The callers use consumed as an offset into the whole body, so the skipper has to add to both
  // totals across calls, not set them anew.
  fed.status = skipper.feed({block.get(), to - from}, fed.consumed, fed.data);
  return fed.status;
}

Fed oneShot(const std::string& body) {
  ChunkedBodySkipper skipper;
  Fed fed;
  feedRange(skipper, body, 0, body.size(), fed);
  return fed;
}

// Like a connection: what the skipper did not consume is handed to it again with the next read.
Fed inPieces(const std::string& body, std::size_t split) {
  ChunkedBodySkipper skipper;
  Fed fed;
  // A verdict in the first piece ends the run, as happens when the body is complete before the
  // split and pipelined bytes follow it.
  if (feedRange(skipper, body, 0, split, fed) != Status::needMore) return fed;
  feedRange(skipper, body, fed.consumed, body.size(), fed);
  return fed;
}

Fed byteByByte(const std::string& body) {
  ChunkedBodySkipper skipper;
  Fed fed;
  // The range from consumed to end holds the new byte plus whatever the skipper left over from the
  // last call. Starting at 1 avoids an empty first feed.
  for (std::size_t end = 1; end <= body.size(); ++end) {
    if (feedRange(skipper, body, fed.consumed, end, fed) != Status::needMore) break;
  }
  return fed;
}

void expectSameInPieces(const std::string& body) {
  Fed whole = oneShot(body);
  // Both ends are included: split 0 feeds an empty piece first, and a split at the full size feeds
  // everything before the second call, if one is still needed.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    Fed got = inPieces(body, split);
    if (!(got == whole)) {
      ADD_FAILURE() << "split at " << split << ": " << got << " vs " << whole;
      break;
    }
  }
  EXPECT_EQ(byteByByte(body), whole) << "byte by byte";
}

TEST(ChunkedBodySkipper, ValidBodies) {
  struct Case {
    std::string body;
    std::uint64_t data;
    std::string note;
  };
  // The data count covers chunk contents, while consumed spans the framing too. The two-chunk case
  // has 3 + 2 = 5 data bytes, but consumes 8 + 7 + 5 = 20.
  const Case cases[] = {
      {"0\r\n\r\n", 0, "last chunk only"},
      {"5\r\nhello\r\n0\r\n\r\n", 5, "one chunk"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5, "two chunks"},
      {"A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", 20, "hex in either case"},
      {"5;name=value;x\r\nhello\r\n0;last\r\n\r\n", 5, "extensions"},
      {"5 ;x\r\nhello\r\n0\t\r\n\r\n", 5, "blanks after the size"},
      {"5;q=\"a\tb\"\r\nhello\r\n0\r\n\r\n", 5, "tab in an extension"},
      {"5\nhello\r\n0\n\n", 5, "bare LF size lines and end"},
      {"0\r\nTrailer: x\r\nOther: y\n\r\n", 0, "trailers"},
      {"0000000000000010\r\n" + std::string(16, 'd') + "\r\n0\r\n\r\n", 16, "sixteen digits"},
      {"2\r\n\r\n\r\n0\r\n\r\n", 2, "data that looks like line ends"},
      {"00000000000000005\r\nhello\r\n0\r\n\r\n", 5, "leading zeros beyond sixteen digits"},
      {std::string(300, '0') + "\r\n\r\n", 0, "a last chunk of many zeros"},
      {"1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", 1, "a long extension"},
      {"0\r\nX: " + std::string(5000, 't') + "\r\n\r\n", 0, "a long trailer line"},
      {"0\r\n\rX: y\r\n\r\n", 0, "a trailer line that begins with CR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    Fed fed = oneShot(c.body);
    EXPECT_EQ(fed, (Fed{Status::done, c.body.size(), c.data}));
    expectSameInPieces(c.body);

    // Bytes after the body belong to the next request and are left alone.
    std::string pipelined = c.body + "GET / HTTP/1.1\r\n";
    EXPECT_EQ(oneShot(pipelined), (Fed{Status::done, c.body.size(), c.data}));
    expectSameInPieces(pipelined);
  }
}

TEST(ChunkedBodySkipper, MalformedBodies) {
  struct Case {
    std::string body;
    std::string note;
  };
  const Case cases[] = {
      {"5\r\nhelloX\r\n0\r\n\r\n", "data not followed by CR LF"},
      {"5\r\nhello\n0\r\n\r\n", "data followed by a bare LF"},
      {"5\r\nhello\rX", "CR without LF after data"},
      {"\r\n", "empty size line"},
      {"\n", "empty bare size line"},
      {";x\r\n", "extension without a size"},
      {"g\r\n", "not hex"},
      {"0x5\r\n", "prefix"},
      {"-1\r\n", "sign"},
      {" 5\r\n", "blank before the size"},
      {"5 5\r\n", "blank between digits"},
      {"5\x01\r\n", "control byte after the size"},
      {"5;a\x01\r\n", "control byte in an extension"},
      {"1;" + std::string(5000, 'e') + "\x01\r\n", "control byte late in a long extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Pins no consumed count for a malformed body, but the check after it still demands that the
    // count be the same for every way of splitting.
    EXPECT_EQ(static_cast<int>(oneShot(c.body).status), static_cast<int>(Status::malformed));
    expectSameInPieces(c.body);
  }
}

TEST(ChunkedBodySkipper, SizesBeyondSixtyFourBitsAreTooLarge) {
  struct Case {
    std::string body;
    std::size_t consumed;  // up to and including the digit that overflows
    std::string note;
  };
  // After sixteen digits "1000000000000000" is 2^60 and still fits; the next digit multiplies by
  // 16 and reaches 2^64, so 17 bytes are consumed. Two leading zeros move that to 19. Sixteen f
  // digits are already the largest 64-bit value, so the seventeenth overflows.
  const Case cases[] = {
      {"10000000000000000\r\n", 17, "2^64"},
      {"0010000000000000000\r\n", 19, "2^64 after leading zeros"},
      {std::string(30, 'f') + "\r\n", 17, "thirty digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(oneShot(c.body), (Fed{Status::tooLarge, c.consumed, 0}));
    expectSameInPieces(c.body);
  }
  // The largest size that fits is a size like any other.
  EXPECT_EQ(static_cast<int>(oneShot("ffffffffffffffff\r\n").status),
            static_cast<int>(Status::needMore));
}

TEST(ChunkedBodySkipper, CountsDataBeforeTheEnd) {
  // The caller stops reading once the data passes its limit, long before a huge chunk ends.
  ChunkedBodySkipper skipper;
  std::string start = "ffffffffffffffff\r\n" + std::string(1000, 'x');
  std::size_t consumed = 0;
  std::uint64_t data = 0;
  EXPECT_EQ(static_cast<int>(skipper.feed(start, consumed, data)),
            static_cast<int>(Status::needMore));
  // The size line takes 16 + 2 = 18 bytes, so 1018 are consumed, of which 1000 are data.
  EXPECT_EQ(consumed, start.size());
  EXPECT_EQ(data, 1000u);

  // Once done, more input is not consumed.
  ChunkedBodySkipper ended;
  consumed = 0;
  data = 0;
  ASSERT_EQ(static_cast<int>(ended.feed("0\r\n\r\n", consumed, data)),
            static_cast<int>(Status::done));
  EXPECT_EQ(static_cast<int>(ended.feed("1\r\nx\r\n", consumed, data)),
            static_cast<int>(Status::done));
  // Still the 5 bytes of the first body: the second call left the running total as it was.
  EXPECT_EQ(consumed, 5u);
}

}  // namespace
}  // namespace server::protocol
