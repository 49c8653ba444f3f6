// The delay before retrying a temporary accept failure.
#pragma once

#include <chrono>
#include <string>

namespace server::io {

// 5 ms after a success (last == 0), else twice the last delay, at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds last);

// The delay as the retry line prints it: "5ms" ... "640ms", "1s".
std::string formatAcceptDelay(std::chrono::milliseconds delay);

// Whether accept4 is simply called again, without a delay or a log line: an interrupted call, or
// a connection aborted before it was accepted. One client's broken connection must never end
// serving. Linux's TCP accept reports no other error of a queued connection: a network error
// such as EPROTO or ENETDOWN comes from something else gone wrong, and retrying it at once would
// spin the loop, silently, for as long as it lasts, so it ends serving like any other failure.
bool isRetriedAtOnce(int error);

// Whether an accept4 error number is worth a retry after a delay: the descriptor limits of the
// process or the system, a time-out, a reset by the peer.
bool isTemporaryAcceptError(int error);

// The retry line's error text: "accept tcp [::]:8799: accept4: too many open files".
std::string acceptErrorText(std::string_view listenAddress, int error);

}  // namespace server::io
