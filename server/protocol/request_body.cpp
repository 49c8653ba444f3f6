// Skipping request bodies.
#include "server/protocol/request_body.hpp"

#include "server/protocol/ascii.hpp"

namespace server::protocol {

ChunkedBodySkipper::Status ChunkedBodySkipper::endSizeLine() {
  if (!sawDigit_) return Status::malformed;
  remaining_ = size_;
  state_ = size_ == 0 ? State::trailerLine : State::data;
  size_ = 0;
  sawDigit_ = false;
  inExtension_ = false;
  afterBlank_ = false;
  lineEmpty_ = true;
  sawCr_ = false;
  return Status::needMore;
}

ChunkedBodySkipper::Status ChunkedBodySkipper::feed(std::string_view input, std::size_t& consumed,
                                                    std::uint64_t& dataBytes) {
  std::size_t i = 0;
  auto finish = [&](Status status) {
    consumed += i;
    return status;
  };
  while (i < input.size()) {
    char c = input[i];
    switch (state_) {
      case State::sizeLine:
        ++i;
        if (c == '\n') {
          if (endSizeLine() == Status::malformed) return finish(Status::malformed);
          break;
        }
        if (inExtension_) {
          // Extensions are ignored, but they are still part of a line: no bare control bytes.
          if (c != '\t' && c != '\r' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
            return finish(Status::malformed);
          }
          break;
        }
        if (c == ';') {
          inExtension_ = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
          afterBlank_ = true;
        } else if (int v = hexValue(c); v >= 0 && !afterBlank_) {
          // Leading zeros add nothing; a size past 64 bits is more than any bound takes.
          sawDigit_ = true;
          if (size_ > UINT64_MAX >> 4) return finish(Status::tooLarge);
          size_ = size_ << 4 | static_cast<std::uint64_t>(v);
        } else {
          return finish(Status::malformed);
        }
        break;
      case State::data: {
        std::uint64_t available = input.size() - i;
        std::uint64_t take = available < remaining_ ? available : remaining_;
        i += static_cast<std::size_t>(take);
        remaining_ -= take;
        dataBytes += take;
        if (remaining_ == 0) {
          state_ = State::dataEnd;
          sawCr_ = false;
        }
        break;
      }
      case State::dataEnd:
        // Chunk data ends in exactly CR LF.
        ++i;
        if (!sawCr_) {
          if (c != '\r') return finish(Status::malformed);
          sawCr_ = true;
        } else {
          if (c != '\n') return finish(Status::malformed);
          state_ = State::sizeLine;
        }
        break;
      case State::trailerLine:
        ++i;
        if (c == '\n') {
          bool empty = lineEmpty_;
          lineEmpty_ = true;
          sawCr_ = false;
          if (empty) {
            state_ = State::done;
            return finish(Status::done);
          }
          break;
        }
        // The empty line that ends the trailer is a LF, or a CR and a LF.
        if (sawCr_ || c != '\r') lineEmpty_ = false;
        sawCr_ = c == '\r';
        break;
      case State::done:
        return finish(Status::done);
    }
  }
  return finish(state_ == State::done ? Status::done : Status::needMore);
}

}  // namespace server::protocol
