// The standard logger: "YYYY/MM/DD HH:MM:SS message" lines on standard error, in local time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace server {

// The wall clock's current second, for log lines and the Date field. Not time(): that reads the
// clock as of the kernel's last tick, which can still show the second before for a few
// milliseconds after a new one has begun.
std::time_t wallClockSecond();

// The line for a message at the given local time, ending in one line feed.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Writes one line with a single write under the logger's lock, so that lines never interleave.
void logLine(std::string_view message);

// Writes all of `bytes` to the descriptor, resuming after interruptions and partial writes and
// waiting for room on a non-blocking descriptor that is full; gives up silently on any other
// failure (there is nowhere left to report it). Async-signal-safe: it allocates nothing and takes
// no lock.
void writeAll(int descriptor, std::string_view bytes);

// Writes the line, then ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace server
