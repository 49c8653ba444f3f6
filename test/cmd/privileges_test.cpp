// dropPrivileges for real, each time in a forked child that has started threads of its own first.
#include "cmd/redirector/privileges.hpp"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/syscall_filter.hpp"

namespace {

// The Uid, Gid and Groups lines of one thread's status, each with its fields separated by one
// space: "Uid 0 0 0 0 / Gid 0 0 0 0 / Groups 4 27".
std::string threadIdentity(const std::string& statusPath) {
  std::ifstream status(statusPath);
  std::string line, identity;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key != "Uid:" && key != "Gid:" && key != "Groups:") continue;
    if (!identity.empty()) identity += " / ";
    identity += key.substr(0, key.size() - 1);
    for (std::string field; fields >> field;) identity += " " + field;
  }
  return identity;
}

// The number of threads of this process and each distinct identity among them, one a line.
std::string processIdentities() {
  std::set<std::string> identities;
  int threads = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return std::string("cannot list threads: ") + std::strerror(errno);
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string identity =
        threadIdentity(std::string("/proc/self/task/") + entry->d_name + "/status");
    // A thread that ended between the listing and the read has no status left to compare.
    if (identity.empty()) continue;
    ++threads;
    identities.insert(identity);
  }
  closedir(tasks);
  std::string text = "threads " + std::to_string(threads) + "\n";
  for (const std::string& identity : identities) text += identity + "\n";
  return text;
}

std::string resultText(const server::MaybeError& error) {
  return error ? "error: " + error->text + "\n" : "success\n";
}

// Removes one capability from the calling thread alone; capabilities, like IDs, are per thread.
bool dropOwnCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) == -1) return false;
  const unsigned bit = 1U << (capability % 32);
  data[capability / 32].effective &= ~bit;
  data[capability / 32].permitted &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

// Threads for a child to run across the drop, each kept busy in its own way.
class Workers {
 public:
  enum class Kind {
    blockedInRead,        // parked in a system call
    waitingOnCondition,   // parked on a futex
    spinning,             // running user code
    startingThreads,      // keeps starting and ending threads, so some are born during the drop
    startingLateThreads,  // holds the drop's signal off and starts a thread once it is pending
    blockingSignals,      // never takes a signal
    withoutSetuid,        // this thread alone cannot change its user ID
    fakingSetgid,         // this thread alone has its setgid turned into a no-op
    withOtherIds,         // this thread alone has another real user ID and effective group ID
  };

  explicit Workers(const std::vector<Kind>& kinds)
      : ready_(static_cast<std::ptrdiff_t>(kinds.size())) {
    if (pipe(wakeUp_) == -1) std::abort();
    for (Kind kind : kinds) threads_.emplace_back([this, kind] { run(kind); });
    ready_.wait();
  }

  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    condition_.notify_all();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (write(wakeUp_[1], "x", 1) != 1) std::abort();
    }
    for (std::thread& thread : threads_) thread.join();
    for (std::thread& thread : lateThreads_) thread.join();
    close(wakeUp_[0]);
    close(wakeUp_[1]);
  }

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

 private:
  void run(Kind kind) {
    switch (kind) {
      case Kind::blockedInRead: {
        ready_.count_down();
        char byte;
        if (read(wakeUp_[0], &byte, 1) != 1) std::abort();
        return;
      }
      case Kind::spinning:
        ready_.count_down();
        while (!stopped()) {
        }
        return;
      case Kind::startingThreads:
        ready_.count_down();
        while (!stopped()) std::thread([] {}).join();
        return;
      case Kind::startingLateThreads:
        startLateThreads();
        return;
      case Kind::blockingSignals: {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        break;
      }
      case Kind::withoutSetuid:
        if (!dropOwnCapability(CAP_SETUID)) std::abort();
        break;
      case Kind::fakingSetgid: {
        const support::FakedCall setgid[] = {{SYS_setgid, 0}};
        if (support::fakeSystemCalls(setgid) != 0) std::abort();
        break;
      }
      case Kind::withOtherIds:
        // Raw calls: the C library's would change every thread. The effective user ID stays 0,
        // so the thread keeps the capabilities to take part in the drop.
        if (syscall(SYS_setresuid, 1234, -1, -1) != 0) std::abort();
        if (syscall(SYS_setresgid, -1, 5, -1) != 0) std::abort();
        break;
      case Kind::waitingOnCondition:
        break;
    }
    ready_.count_down();
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return stop_.load(); });
  }

  // The drop signals a thread only after it has listed it. Started while this thread holds that
  // signal off, the new thread is missing from the listing that found this one.
  void startLateThreads() {
    sigset_t dropSignal;
    sigemptyset(&dropSignal);
    sigaddset(&dropSignal, SIGRTMAX);
    sigset_t letIn;
    pthread_sigmask(SIG_BLOCK, &dropSignal, &letIn);
    sigdelset(&letIn, SIGRTMAX);
    ready_.count_down();
    while (!stopped()) {
      sigset_t pending;
      sigemptyset(&pending);
      while (!stopped() && sigpending(&pending) == 0 && !sigismember(&pending, SIGRTMAX)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (!sigismember(&pending, SIGRTMAX)) break;
      lateThreads_.emplace_back([this, dropSignal] {
        pthread_sigmask(SIG_UNBLOCK, &dropSignal, nullptr);
        std::unique_lock waitLock(mutex_);
        condition_.wait(waitLock, [this] { return stop_.load(); });
      });
      // Lets the signal in for the handler alone: the mask is back in force before the next
      // change can signal this thread again.
      sigsuspend(&letIn);
    }
  }

  // Lock-free: a thread parked by the drop may hold the mutex.
  bool stopped() const { return stop_.load(); }

  std::latch ready_;
  int wakeUp_[2];
  std::mutex mutex_;
  std::condition_variable condition_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<std::thread> lateThreads_;  // only the thread that starts them touches it
};

using Kind = Workers::Kind;

// Threads that a drop has to reach and leave running. Threads that start threads go in runs of
// their own: one parked inside thread creation can hold a lock of the C library that another
// needs to start a thread.
const std::vector<Kind> settledKinds = {Kind::blockedInRead, Kind::blockedInRead,
                                        Kind::waitingOnCondition, Kind::spinning};

struct ChildRun {
  std::string report;  // what the body returned; empty when the child ended before
  int status = 0;      // as from waitpid
  std::string errors;  // the child's standard error
};

// Runs body in a forked child, so that the test process keeps its identity.
ChildRun runInChild(const std::function<std::string()>& body) {
  int report[2], errors[2];
  if (pipe(report) == -1 || pipe(errors) == -1) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    close(errors[0]);
    dup2(errors[1], STDERR_FILENO);
    const std::string text = body();
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(report[1], text.data() + written, text.size() - written);
      if (n <= 0) _exit(3);
      written += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(report[1]);
  close(errors[1]);
  ChildRun run;
  if (child == -1) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(report[0]);
    close(errors[0]);
    return run;
  }

  // Bounded, so that a drop that hangs fails the test instead of the whole run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{report[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
  std::string* outputs[2] = {&run.report, &run.errors};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the child did not finish in time";
      kill(child, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        outputs[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(report[0]);
  close(errors[0]);
  waitpid(child, &run.status, 0);
  return run;
}

void expectExited(const ChildRun& run, int code) {
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == code)
      << "wait status " << run.status << ", standard error: " << run.errors;
}

// Sets all three user IDs (and groups) of the child before its threads start; the C library's
// calls reach every thread there is.
bool becomeUser(uid_t real, uid_t effective, uid_t saved, const std::vector<gid_t>& groups) {
  return setgroups(groups.size(), groups.data()) == 0 && setresuid(real, effective, saved) == 0;
}

const std::string dropped = "Uid 65534 65534 65534 65534 / Gid 65534 65534 65534 65534 / Groups\n";

#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
constexpr bool threadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool threadSanitizer = false;
#endif

class DropPrivilegesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing identities needs a test run as root";
  }
};

// Drops that have to reach other threads of the child.
class DropPrivilegesAcrossThreadsTest : public DropPrivilegesTest {
 protected:
  void SetUp() override {
    DropPrivilegesTest::SetUp();
    if (IsSkipped()) return;
    // Its runtime keeps a thread of its own with every signal blocked, which the drop rightly
    // refuses to leave behind as root.
    if (threadSanitizer) GTEST_SKIP() << "ThreadSanitizer's own thread never takes a signal";
  }
};

TEST_F(DropPrivilegesAcrossThreadsTest, RootDropsOnEveryThreadAndLeavesThemRunning) {
  std::vector<Kind> withLateThreads = settledKinds;
  withLateThreads.push_back(Kind::startingLateThreads);
  std::vector<Kind> withComingAndGoing = settledKinds;
  withComingAndGoing.insert(withComingAndGoing.end(), 2, Kind::startingThreads);

  struct Case {
    uid_t real, saved;
    std::vector<gid_t> groups;
    std::vector<Kind> kinds;
    std::string threads;  // empty where the count varies
    const char* note;
  };
  const Case cases[] = {
      // The calling thread, five workers and one late thread for each of the three changes.
      {0, 0, {}, withLateThreads, "threads 9\n", "plain root"},
      {0, 0, {4, 27, 100}, withLateThreads, "threads 9\n", "supplementary groups are cleared"},
      {1000,
       1000,
       {},
       withLateThreads,
       "threads 9\n",
       "effective root with other real and saved IDs ends with all three at 65534"},
      {0, 0, {4, 27}, withComingAndGoing, "", "threads that start and end during the drop"},
      {0,
       0,
       {},
       {Kind::waitingOnCondition, Kind::withOtherIds},
       "threads 3\n",
       "a thread whose IDs differed before the drop ends with the same IDs as the others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ChildRun run = runInChild([&] {
      if (!becomeUser(c.real, 0, c.saved, c.groups)) return std::string("cannot set up\n");
      std::string report;
      {
        Workers workers(c.kinds);
        report = resultText(cmd::dropPrivileges());
        report += processIdentities();
      }
      // The workers have been woken and joined: none was left parked.
      return report + "joined\n";
    });
    expectExited(run, 0);
    const auto count = run.report.find("threads ");
    const auto afterCount = run.report.find('\n', count);
    ASSERT_NE(afterCount, std::string::npos) << run.report;
    EXPECT_EQ(run.report.substr(0, count), "success\n");
    if (!c.threads.empty()) {
      EXPECT_EQ(run.report.substr(count, afterCount + 1 - count), c.threads);
    }
    EXPECT_EQ(run.report.substr(afterCount + 1), dropped + "joined\n");
    EXPECT_EQ(run.errors, "");
  }
}

// The IDs of the calling thread, read without /proc.
std::string ownIdentity() {
  uid_t user[3];
  gid_t group[3];
  getresuid(&user[0], &user[1], &user[2]);
  getresgid(&group[0], &group[1], &group[2]);
  std::ostringstream text;
  text << "uid " << user[0] << " " << user[1] << " " << user[2] << " / gid " << group[0] << " "
       << group[1] << " " << group[2] << " / groups " << getgroups(0, nullptr) << "\n";
  return text.str();
}

// Mounts a file system of `type` on /proc, in a mount namespace of the calling process's own and
// with /proc made private first, so that the mount reaches no other namespace (the root of a
// chroot need not be a mount point; /proc is). Returns what failed, or the empty text.
std::string mountOnProc(const char* type) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(type, "/proc", type, 0, nullptr) != 0) {
    return std::string("cannot mount ") + type + " on /proc: " + std::strerror(errno) + "\n";
  }
  return {};
}

// Without a listing of its threads a process can be dropped only when it runs a single thread.
TEST_F(DropPrivilegesTest, WithoutProcOnlyASingleThreadDrops) {
  if (threadSanitizer) GTEST_SKIP() << "ThreadSanitizer's own thread leaves no process single";
  struct Case {
    std::vector<Kind> kinds;
    std::vector<support::FakedCall> fakes;
    const char* want;
    const char* note;
  };
  const Case cases[] = {
      {{}, {}, "success\nuid 65534 65534 65534 / gid 65534 65534 65534 / groups 0\n", "one thread"},
      {{Kind::waitingOnCondition},
       {},
       "error: no such file or directory\nuid 0 0 0 / gid 0 0 0 / groups 2\n",
       "two threads: nothing is changed"},
      {{},
       {{SYS_unshare, EPERM}},
       "error: no such file or directory\nuid 0 0 0 / gid 0 0 0 / groups 2\n",
       "one thread that cannot have the kernel tell so: nothing is changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ChildRun run = runInChild([&] {
      if (!becomeUser(0, 0, 0, {4, 27})) return std::string("cannot set up\n");
      if (std::string failed = mountOnProc("tmpfs"); !failed.empty()) return failed;
      if (!c.fakes.empty() && support::fakeSystemCalls(c.fakes) != 0) {
        return std::string("cannot install filter\n");
      }
      std::optional<Workers> workers;
      if (!c.kinds.empty()) workers.emplace(c.kinds);
      const std::string result = resultText(cmd::dropPrivileges());
      return result + ownIdentity();
    });
    expectExited(run, 0);
    EXPECT_EQ(run.report, c.want) << run.errors;
  }
}

// Runs body as the first process of a new PID namespace, which keeps the /proc it had; returns
// what body returned, then its wait status.
std::string inNewPidNamespace(const std::function<std::string()>& body) {
  if (unshare(CLONE_NEWPID) != 0) return std::string("cannot unshare: ") + std::strerror(errno);
  int report[2];
  if (pipe(report) != 0) return std::string("cannot make a pipe\n");
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    const std::string text = body();
    if (write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return text + "status " + std::to_string(status) + "\n";
}

// The drop and what it left, with workers of the given kinds running; made on the calling thread
// or on a thread of its own.
std::string dropAndReport(const std::vector<Kind>& kinds, bool fromAnotherThread) {
  std::string text;
  const auto drop = [&] {
    text = resultText(cmd::dropPrivileges());
    text += processIdentities();
  };
  std::optional<Workers> workers;
  if (!kinds.empty()) workers.emplace(kinds);
  if (fromAnotherThread) {
    std::thread(drop).join();
  } else {
    drop();
  }
  return text;
}

// A /proc of an ancestor PID namespace names threads by IDs that this process cannot signal: the
// drop must not take them for threads that have ended and leave them as root. Some of those IDs
// may even equal IDs of this namespace.
TEST_F(DropPrivilegesAcrossThreadsTest, AThreadListOfAnotherPidNamespaceIsNotTrusted) {
  const std::string unchanged = "threads 2\nUid 0 0 0 0 / Gid 0 0 0 0 / Groups\n";
  struct Case {
    std::function<std::string()> body;
    std::string want;
    const char* note;
  };
  const Case cases[] = {
      {[] { return inNewPidNamespace([] { return dropAndReport({}, false); }); },
       "success\nthreads 1\n" + dropped + "status 0\n",
       "a single thread drops: it has no other thread to reach"},
      {[] {
         return inNewPidNamespace([] { return dropAndReport({Kind::waitingOnCondition}, false); });
       },
       "error: no such process\n" + unchanged + "status 0\n",
       "two threads: refused before any change"},
      {[] {
         // The namespace in between gets a /proc of its own, and the drop runs one namespace
         // further down, on a second thread: its ID there (2) is the main thread's ID in that
         // /proc, so the listing seems to hold the calling thread.
         return inNewPidNamespace([] {
           if (std::string failed = mountOnProc("proc"); !failed.empty()) return failed;
           return inNewPidNamespace([] { return dropAndReport({}, true); });
         });
       },
       "error: no such process\n" + unchanged + "status 0\nstatus 0\n",
       "an ID of the listing that is also the calling thread's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ChildRun run = runInChild(c.body);
    expectExited(run, 0);
    EXPECT_EQ(run.report, c.want) << run.errors;
  }
}

TEST_F(DropPrivilegesTest, NonRootSucceedsWithoutChangingAnything) {
  struct Case {
    uid_t real, effective, saved;
    const char* note;
  };
  const Case cases[] = {
      {1000, 1000, 1000, "an ordinary user"},
      {0, 1000, 0, "real and saved root do not count, only the effective user ID does"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ChildRun run = runInChild([&] {
      if (!becomeUser(c.real, c.effective, c.saved, {4, 27})) return std::string("cannot set up\n");
      Workers workers({Kind::waitingOnCondition, Kind::spinning});
      const std::string before = processIdentities();
      const std::string result = resultText(cmd::dropPrivileges());
      return result + (processIdentities() == before ? "unchanged\n" : "changed:\n" + before);
    });
    expectExited(run, 0);
    EXPECT_EQ(run.report, "success\nunchanged\n");
  }
}

// The calling thread lacks a capability that the other threads hold.
TEST_F(DropPrivilegesAcrossThreadsTest, FailureOnTheCallingThreadIsReturnedAndKeepsEarlierSteps) {
  struct Case {
    int missing;
    const char* want;
    const char* note;
  };
  const Case cases[] = {
      {CAP_SETGID,
       "error: operation not permitted\nthreads 3\nUid 0 0 0 0 / Gid 0 0 0 0 / Groups 4 27\n",
       "setgroups fails first: no thread is touched"},
      {CAP_SETUID,
       "error: operation not permitted\nthreads 3\n"
       "Uid 0 0 0 0 / Gid 65534 65534 65534 65534 / Groups\n",
       "setuid fails last: groups and group ID stay changed on every thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ChildRun run = runInChild([&] {
      if (!becomeUser(0, 0, 0, {4, 27})) return std::string("cannot set up\n");
      Workers workers({Kind::waitingOnCondition, Kind::blockedInRead});
      if (!dropOwnCapability(c.missing)) return std::string("cannot drop the capability\n");
      const std::string result = resultText(cmd::dropPrivileges());
      return result + processIdentities();
    });
    expectExited(run, 0);
    EXPECT_EQ(run.report, c.want) << run.errors;
  }
}

// Calls that report success without effect: caught by reading the IDs back.
TEST_F(DropPrivilegesAcrossThreadsTest, CallsWithoutEffectGiveUnexpectedIdentity) {
  struct Case {
    std::vector<support::FakedCall> fakes;
    const char* want;
    const char* note;
  };
  const Case cases[] = {
      {{{SYS_setgroups, 0}, {SYS_setgid, 0}, {SYS_setuid, 0}},
       "error: unexpected identity uid=0 gid=0\n",
       "every call a no-op"},
      {{{SYS_setgid, 0}}, "error: unexpected identity uid=65534 gid=0\n", "only setgid a no-op"},
      {{{SYS_setuid, 0}}, "error: unexpected identity uid=0 gid=65534\n", "only setuid a no-op"},
      {{{SYS_setgid, ENOSYS}}, "error: function not implemented\n", "a sandbox refusing setgid"},
      {{{SYS_setgroups, ENOMEM}}, "error: cannot allocate memory\n", "setgroups out of memory"},
      {{{SYS_setuid, EAGAIN}}, "error: resource temporarily unavailable\n", "setuid later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ChildRun run = runInChild([&] {
      // Installed before the threads start, so that they all share the filter.
      if (support::fakeSystemCalls(c.fakes) != 0) return std::string("cannot install filter\n");
      Workers workers({Kind::waitingOnCondition});
      return resultText(cmd::dropPrivileges());
    });
    expectExited(run, 0);
    EXPECT_EQ(run.report, c.want);
  }
}

// A change that holds on the calling thread but not on another one ends the process at once.
TEST_F(DropPrivilegesAcrossThreadsTest, ThreadThatDisagreesEndsTheProcessWithStatusTwo) {
  struct Case {
    Kind odd;
    const char* diagnostic;  // a regular expression
    const char* note;
  };
  const Case cases[] = {
      {Kind::withoutSetuid,
       "fatal error: privilege drop: setuid on thread [0-9]+ failed with operation not permitted",
       "the call fails there"},
      {Kind::fakingSetgid,
       "fatal error: privilege drop: setgid on thread [0-9]+ left it with other IDs",
       "the call reports success there without effect"},
      {Kind::blockingSignals,
       "fatal error: privilege drop: setgroups on thread [0-9]+: the thread did not take up",
       "the thread never runs the handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ChildRun run = runInChild([&] {
      Workers workers({Kind::waitingOnCondition, c.odd, Kind::spinning});
      // Not reached: the process has ended inside the call.
      return resultText(cmd::dropPrivileges());
    });
    expectExited(run, 2);
    EXPECT_EQ(run.report, "");
    EXPECT_TRUE(std::regex_search(run.errors, std::regex(c.diagnostic))) << run.errors;
  }
}

}  // namespace
