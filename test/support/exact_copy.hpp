// Test input in a heap block of exactly its size, so that a sanitizer build catches any read past
// the end, which a std::string's terminator would hide.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace testing_support {

class ExactCopy {
 public:
  explicit ExactCopy(std::string_view text)
      : bytes_(std::make_unique<char[]>(text.size())), size_(text.size()) {
    text.copy(bytes_.get(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

}  // namespace testing_support
