// The accept retry policy, and the listen backlog taken from the kernel's setting.
#include "server/io/accept_retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "server/io/listener.hpp"

namespace server::io {
namespace {

using std::chrono::milliseconds;

// Checks the decisions around accepting connections as plain functions, without a socket or any
// waiting. An error number is first classed as retried at once, retried after a delay or final; a
// delayed retry takes its wait from the previous one, and the log line joins error text and delay.
// The last test covers how the kernel's setting text becomes a listen backlog.
TEST(AcceptRetry, DelayDoublesUpToOneSecond) {
  const std::vector<std::string> want = {"5ms",   "10ms",  "20ms", "40ms", "80ms", "160ms",
                                         "320ms", "640ms", "1s",   "1s",   "1s"};
  // Zero means that no failure came before.
  milliseconds delay{0};
  for (const std::string& text : want) {
    // Each result is the next input: 5 ms doubles seven times to 640 ms, and the following 1280 ms
    // is cut to 1000 ms, where it stays.
    delay = nextAcceptDelay(delay);
    EXPECT_EQ(formatAcceptDelay(delay), text);
  }
  EXPECT_EQ(delay, milliseconds(1000));
  // A success resets the delay to zero; the next failure waits 5 ms again.
  EXPECT_EQ(nextAcceptDelay(milliseconds(0)), milliseconds(5));
}

TEST(AcceptRetry, TemporaryErrors) {
  struct Case {
    int error;
    bool want;
    std::string note;
  };
  const Case cases[] = {
      {EMFILE, true, "process descriptor limit"},
      {ENFILE, true, "system descriptor limit"},
      {ETIMEDOUT, true, "time-out"},
      {ECONNRESET, true, "reset by the peer"},
      {EBADF, false, "listening socket gone"},
      {EINVAL, false, "socket not listening"},
      {ENOTSOCK, false, "not a socket"},
      {EFAULT, false, "bad address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(isTemporaryAcceptError(c.error), c.want);
  }
}

// Every error falls in exactly one class: retried at once, retried after a delay, or the end of
// serving. The network errors that accept(2) mentions for other protocols are not retried.
TEST(AcceptRetry, EveryErrorInOneClass) {
  // The two predicates give only yes or no, so "ends" is the class where both say no.
  enum Class { atOnce, delayed, ends };
  struct Case {
    int error;
    Class want;
  };
  const Case cases[] = {
      {EINTR, atOnce},      {ECONNABORTED, atOnce}, {EMFILE, delayed}, {ENFILE, delayed},
      {ETIMEDOUT, delayed}, {ECONNRESET, delayed},  {EPROTO, ends},    {ENETDOWN, ends},
      {ENOPROTOOPT, ends},  {EHOSTDOWN, ends},      {ENONET, ends},    {EHOSTUNREACH, ends},
      {EOPNOTSUPP, ends},   {ENETUNREACH, ends},    {ENOBUFS, ends},   {ENOMEM, ends},
      {EPERM, ends},        {EBADF, ends},          {EINVAL, ends},    {ENOTSOCK, ends},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // For EMFILE the first predicate must be false and the second true; for EPROTO both must be
    // false. An error for which both were true would fail in any class.
    EXPECT_EQ(isRetriedAtOnce(c.error), c.want == atOnce);
    EXPECT_EQ(isTemporaryAcceptError(c.error), c.want == delayed);
  }
}

TEST(AcceptRetry, ErrorText) {
  EXPECT_EQ(acceptErrorText("[::]:8799", EMFILE),
            "accept tcp [::]:8799: accept4: too many open files");
  EXPECT_EQ(acceptErrorText("0.0.0.0:8799", ENFILE),
            "accept tcp 0.0.0.0:8799: accept4: too many open files in system");
  // Joins the parts as a log line would, to show that they fit without extra spaces or
  // punctuation.
  EXPECT_EQ("http: Accept error: " + acceptErrorText("[::]:8799", EMFILE) + "; retrying in " +
                formatAcceptDelay(nextAcceptDelay(milliseconds(0))),
            "http: Accept error: accept tcp [::]:8799: accept4: too many open files; retrying in "
            "5ms");
}

TEST(ListenBacklog, FromSomaxconn) {
  struct Case {
    std::string text;
    // True stands for the old kernels in the notes, where a larger backlog is cut to 65535.
    bool before41;
    int want;
    std::string note;
  };
  // The number is the run of digits that opens the first field of the first line. Zero, no digits,
  // or 16777215 and above give 128. That bound is tested before the cut for old kernels: 16777215
  // gives 128 there, not 65535.
  const Case cases[] = {
      {"4096\n", false, 4096, "usual"},
      {"4096", false, 4096, "no line feed"},
      {"  \t300 7\n", false, 300, "first field after blanks"},
      {"300x\n", false, 300, "digits at the start of the field"},
      {"0012\n", false, 12, "leading zeros"},
      {"1\n", false, 1, "smallest"},
      {"0\n", false, 128, "zero"},
      {"", false, 128, "empty file"},
      {"\n4096\n", false, 128, "empty first line"},
      {"abc\n", false, 128, "no digits"},
      {"-5\n", false, 128, "sign"},
      {"x4096\n", false, 128, "digits not at the start"},
      {"65535\n", true, 65535, "largest for old kernels"},
      {"65536\n", true, 65535, "cut on old kernels"},
      {"65536\n", false, 65536, "kept on newer kernels"},
      {"16777214\n", false, 16777214, "just below the bound"},
      {"16777215\n", false, 128, "the bound"},
      {"16777215\n", true, 128, "the bound, old kernel"},
      {"99999999999999999999999\n", false, 128, "far beyond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(backlogFromSomaxconn(c.text, c.before41), c.want);
  }
}

}  // namespace
}  // namespace server::io
