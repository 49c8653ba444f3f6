// Reference forms that more than one fuzz target checks the code against, written from their
// definitions rather than from the code.
#pragma once

#include <string>
#include <string_view>

namespace fuzz_reference {

// The Location field's form of a URL: every byte of 0x80 and above as "%" and two lower-case
// hexadecimal digits, every other byte unchanged.
inline std::string locationEscaped(std::string_view url) {
  std::string out;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
      continue;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

}  // namespace fuzz_reference
