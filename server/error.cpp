// Error-number texts for log lines.
#include "server/error.hpp"

#include <cstring>

#include "server/protocol/ascii.hpp"

namespace server {

std::string errnoText(int number) {
  // strerrordesc_np, unlike strerror, reports a number without a description as null instead of
  // making up "Unknown error N", and never depends on the locale.
  const char* description = number > 0 ? strerrordesc_np(number) : nullptr;
  if (description == nullptr) return "errno " + std::to_string(number);
  std::string text(description);
  for (char& c : text) c = protocol::asciiLower(c);
  return text;
}

}  // namespace server
