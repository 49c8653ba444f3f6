// Reading past a request body that nobody reads: its length is declared, or it comes in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace server::protocol {

// An incremental decoder of chunked transfer coding that only counts the data: chunk-size lines
// (hexadecimal, optional extensions after ";"), each chunk's data and its CR LF, the last chunk and
// the trailer section up to its empty line. It keeps nothing of a line but where it stands in it,
// so lines of any length cost no memory: what bounds a body is the caller's count of the bytes
// it took.
class ChunkedBodySkipper {
 public:
  // tooLarge: a chunk size beyond 64 bits, a body no bound admits.
  enum class Status : std::uint8_t { needMore, done, malformed, tooLarge };

  // Consumes as much of input as belongs to the body; `consumed` and `dataBytes` grow by what was
  // used and by how many of those bytes were chunk data.
  Status feed(std::string_view input, std::size_t& consumed, std::uint64_t& dataBytes);

 private:
  enum class State : std::uint8_t { sizeLine, data, dataEnd, trailerLine, done };

  Status endSizeLine();

  State state_ = State::sizeLine;
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
  std::uint64_t size_ = 0;       // the chunk size read so far
  bool sawDigit_ = false;        // the size line has a digit (leading zeros count)
  bool lineEmpty_ = true;        // a trailer line has no byte yet but a CR
  bool inExtension_ = false;
  bool afterBlank_ = false;  // blanks after the size: only an extension or the line end may follow
  bool sawCr_ = false;
};

}  // namespace server::protocol
