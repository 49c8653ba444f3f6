// Error-number texts: the standard Linux descriptions in lower case.
#include "server/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace server {
namespace {

// Compares errnoText with fixed strings, so a change in wording, which would also alter the
// messages built from it, shows up here.
TEST(ErrnoText, LowerCaseDescriptions) {
  struct Case {
    int number;
    std::string want;
    std::string note;
  };
  // A number without a description still gives a usable text, "errno" and the number in decimal
  // with its sign. Zero is treated this way too, not as a success message.
  const Case cases[] = {
      {EADDRINUSE, "address already in use", "port taken"},
      {EACCES, "permission denied", "privileged port"},
      {EMFILE, "too many open files", "process descriptor limit"},
      {ENFILE, "too many open files in system", "system descriptor limit"},
      {EPERM, "operation not permitted", "identity change"},
      {EINVAL, "invalid argument", "bad argument"},
      {ENOSYS, "function not implemented", "missing system call"},
      {ECONNRESET, "connection reset by peer", "reset"},
      {0, "errno 0", "no error"},
      {-1, "errno -1", "negative"},
      {4000, "errno 4000", "no such number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(errnoText(c.number), c.want);
  }
}

}  // namespace
}  // namespace server
