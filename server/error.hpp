// Failures as values: an error carries the text that a log line shows.
#pragma once

#include <optional>
#include <string>

namespace server {

struct Error {
  std::string text;
};

// Absent on success.
using MaybeError = std::optional<Error>;

// The standard Linux description of an error number in lower case ("address already in use"),
// or "errno N" for a number that has none.
std::string errnoText(int number);

}  // namespace server
