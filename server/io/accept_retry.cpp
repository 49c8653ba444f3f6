// Accept retry policy.
#include "server/io/accept_retry.hpp"

#include <cerrno>

#include "server/error.hpp"

namespace server::io {

// Doubles the pause with each failure in a row: 5, 10, 20 and so on to 640 ms, then 1280 is cut to
// 1000. The caller keeps the last delay and passes it back.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds last) {
  using std::chrono::milliseconds;
  if (last <= milliseconds(0)) return milliseconds(5);
  return std::min(last * 2, milliseconds(1000));
}

std::string formatAcceptDelay(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  // 1000 gives "1s" but 1500 stays "1500ms"; without the first test, 0 would print as "0s".
  if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

bool isRetriedAtOnce(int error) {
  return error == EINTR || error == ECONNABORTED;
}

bool isTemporaryAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ETIMEDOUT || error == ECONNRESET;
}

std::string acceptErrorText(std::string_view listenAddress, int error) {
  std::string text = "accept tcp ";
  text.append(listenAddress);
  text.append(": accept4: ");
  text.append(errnoText(error));
  return text;
}

}  // namespace server::io
