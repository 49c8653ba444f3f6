// The value of a hexadecimal digit, for the escapes and chunk sizes that the service reads.
#pragma once

namespace server {

// 0 to 15, or -1 for a byte that is no hexadecimal digit (either case).
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace server
