// Giving up root on every thread of the process.
//
// The kernel keeps user, group and supplementary group IDs per thread; the C library hides that by
// broadcasting each change to all threads itself. Its broadcast does not fit here: it changes the
// other threads before it reports the calling thread's result, and it aborts when they disagree.
// So each change is carried to the threads by hand:
//
// 1. The raw system call runs on the calling thread. When it fails, its error is returned and no
//    other thread is touched.
// 2. A handler for the last real-time signal is installed and every other thread, as listed in
//    /proc/self/task, is sent that signal with tgkill. The handler makes the same raw call,
//    records the result and the IDs the thread then has, and parks on a futex with all signals
//    blocked until the calling thread releases every thread at once. No other code runs in a
//    parked thread.
// 3. The listing is repeated until it shows no thread that has not taken up the change: a parked
//    thread starts no threads, so a thread started meanwhile by one not yet reached shows up in the
//    next listing.
// 4. Each thread's result is compared with the calling thread's: what the call returned and the
//    IDs it sets (after the last change, every ID). A thread that failed, ended up with other IDs
//    or did not take up the signal in time ends the process with status 2 while the others are
//    still parked, so that nothing runs under a mixed identity.
//
// A /proc that belongs to another PID namespace lists thread IDs that tgkill cannot reach, as if
// every thread had ended, and some may even equal IDs of this namespace: the drop refuses such a
// listing before it starts (the process's status there shows more than one PID namespace).
// Where there is no usable listing, a process that runs a single thread (the daemon does, at this
// point) still drops: the kernel tells so without /proc, and each change is just the raw call.
//
// A parked thread may hold any lock of the process, malloc's included, so while threads are
// parked the calling thread makes system calls only: the slots live in mmap'd memory, /proc is
// read with getdents64 into a stack buffer and the diagnostic is put together in a fixed buffer.
#include "cmd/redirector/privileges.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "server/log.hpp"
#include "server/protocol/ascii.hpp"

namespace cmd {
namespace {

constexpr long targetId = 65534;

// How long another thread may take to run the handler. A thread that blocks the signal never
// does, and the process must not run on with that thread still privileged.
constexpr time_t takeUpSeconds = 5;

// What a change sets, and so what must come out alike on every thread.
enum class Sets : std::uint8_t {
  groupList,
  groupIds,
  everything,  // the last change: the process runs on with what the threads then have
};

struct Change {
  const char* name;  // for the diagnostic
  long number;
  long first;
  long second;
  Sets sets;
};

constexpr Change clearGroups{"setgroups", SYS_setgroups, 0, 0, Sets::groupList};
constexpr Change setGroupId{"setgid", SYS_setgid, targetId, 0, Sets::groupIds};
constexpr Change setUserId{"setuid", SYS_setuid, targetId, 0, Sets::everything};

long apply(const Change& change) {
  return syscall(change.number, change.first, change.second);
}

struct Identity {
  uid_t realUser = 0, effectiveUser = 0, savedUser = 0;
  gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
  long groupCount = 0;

  bool operator==(const Identity&) const = default;
};

// Whether a change left two threads alike in what it sets. IDs that differed before the drop and
// that a change does not set may still differ after it: the last change sets them all.
bool alike(Sets sets, const Identity& a, const Identity& b) {
  switch (sets) {
    case Sets::groupList:
      return a.groupCount == b.groupCount;
    case Sets::groupIds:
      return a.realGroup == b.realGroup && a.effectiveGroup == b.effectiveGroup &&
             a.savedGroup == b.savedGroup;
    case Sets::everything:
      break;
  }
  return a == b;
}

// Raw calls, so that the signal handler may use it too.
Identity readIdentity() {
  Identity identity;
  syscall(SYS_getresuid, &identity.realUser, &identity.effectiveUser, &identity.savedUser);
  syscall(SYS_getresgid, &identity.realGroup, &identity.effectiveGroup, &identity.savedGroup);
  identity.groupCount = syscall(SYS_getgroups, 0, nullptr);
  return identity;
}

using FutexWord = std::atomic<std::uint32_t>;
static_assert(FutexWord::is_always_lock_free && sizeof(FutexWord) == sizeof(std::uint32_t));

void futexWait(FutexWord& word, std::uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWakeAll(FutexWord& word) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// One other thread's part in one change.
enum SlotState : std::uint32_t {
  signalled,  // sent the signal, handler not yet run
  taken,      // handler is making the call
  done,       // result recorded, parked
  left,       // released and out of the handler
  skipped,    // the thread ended before it ran the handler
};

struct Slot {
  FutexWord state{signalled};
  pid_t thread = 0;
  long result = 0;
  int error = 0;
  Identity identity;
};

// Slots in page-backed chunks that never move, since parked threads point into them.
struct Chunk {
  static constexpr std::size_t capacity = 128;
  std::atomic<Chunk*> next{nullptr};
  Slot slots[capacity];
};

// What the handler sees. A single instance, as one change is carried at a time.
struct Carrying {
  std::atomic<bool> active{false};
  const Change* change = nullptr;
  std::atomic<Chunk*> first{nullptr};
  std::atomic<std::size_t> published{0};  // slots the handler may look at
  FutexWord released{0};
};

Carrying carrying;

// The diagnostic for threads that disagree, built without allocation.
class Fatal {
 public:
  Fatal() { add("fatal error: privilege drop: "); }

  Fatal& add(const char* text) {
    while (*text != '\0' && length_ < sizeof(buffer_) - 1) buffer_[length_++] = *text++;
    return *this;
  }

  Fatal& number(long value) {
    char digits[24];
    std::size_t count = 0;
    const unsigned long bits = static_cast<unsigned long>(value);
    unsigned long magnitude = value < 0 ? 0UL - bits : bits;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) add("-");
    while (count > 0 && length_ < sizeof(buffer_) - 1) buffer_[length_++] = digits[--count];
    return *this;
  }

  // strerrordesc_np reads a static table: no locale, no allocation.
  Fatal& errorText(int error) {
    const char* description = strerrordesc_np(error);
    if (description == nullptr) return add("errno ").number(error);
    const std::size_t start = length_;
    add(description);
    for (std::size_t i = start; i < length_; ++i)
      buffer_[i] = server::protocol::asciiLower(buffer_[i]);
    return *this;
  }

  [[noreturn]] void exit() {
    buffer_[length_++] = '\n';
    server::writeAll(STDERR_FILENO, {buffer_, length_});
    _exit(2);
  }

 private:
  char buffer_[512];
  std::size_t length_ = 0;
};

Slot* findSignalledSlot(pid_t thread) {
  const std::size_t count = carrying.published.load(std::memory_order_acquire);
  Chunk* chunk = carrying.first.load(std::memory_order_acquire);
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0 && index % Chunk::capacity == 0) {
      chunk = chunk->next.load(std::memory_order_acquire);
    }
    Slot& slot = chunk->slots[index % Chunk::capacity];
    if (slot.thread == thread && slot.state.load(std::memory_order_acquire) == signalled) {
      return &slot;
    }
  }
  return nullptr;
}

// Only signals that the calling thread sent with tgkill count; the kernel fills in si_pid for
// those, so another process cannot pass one off as ours.
void takeUpChange(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (info->si_code == SI_TKILL && info->si_pid == getpid() &&
      carrying.active.load(std::memory_order_acquire)) {
    Slot* slot = findSignalledSlot(gettid());
    std::uint32_t expected = signalled;
    if (slot != nullptr && slot->state.compare_exchange_strong(expected, taken)) {
      const long result = apply(*carrying.change);
      slot->result = result;
      slot->error = result == -1 ? errno : 0;
      slot->identity = readIdentity();
      slot->state.store(done, std::memory_order_release);
      futexWakeAll(slot->state);
      while (carrying.released.load(std::memory_order_acquire) == 0) {
        futexWait(carrying.released, 0, nullptr);
      }
      slot->state.store(left, std::memory_order_release);
      futexWakeAll(slot->state);
    }
  }
  errno = savedErrno;
}

timespec monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Calls visit(thread ID) for each entry of /proc/self/task, read afresh. Returns 0, or the error
// number of a listing that failed.
template <typename Visit>
int listThreads(int tasks, Visit visit) {
  if (lseek(tasks, 0, SEEK_SET) == -1) return errno;
  alignas(8) char buffer[4096];
  for (;;) {
    const long length = syscall(SYS_getdents64, tasks, buffer, sizeof(buffer));
    if (length == 0) return 0;
    if (length < 0) return errno;
    // struct linux_dirent64: 8-byte inode, 8-byte offset, 2-byte record length, type, name.
    for (long offset = 0; offset < length;) {
      unsigned short recordLength = 0;
      std::memcpy(&recordLength, buffer + offset + 16, sizeof(recordLength));
      if (recordLength == 0) break;
      const char* name = buffer + offset + 19;
      offset += recordLength;
      pid_t thread = 0;
      for (; server::protocol::isDecimalDigit(*name); ++name) thread = thread * 10 + (*name - '0');
      if (*name == '\0' && thread > 0) visit(thread);
    }
  }
}

// A thread that has ended, or a zombie main thread, never runs the handler.
bool threadGone(int tasks, pid_t thread) {
  char path[32];
  std::size_t length = 0;
  char digits[12];
  std::size_t count = 0;
  for (pid_t rest = thread; rest != 0; rest /= 10)
    digits[count++] = static_cast<char>('0' + rest % 10);
  while (count > 0) path[length++] = digits[--count];
  for (const char* tail = "/stat"; *tail != '\0'; ++tail) path[length++] = *tail;
  path[length] = '\0';

  const int file = openat(tasks, path, O_RDONLY | O_CLOEXEC);
  if (file == -1) return errno == ENOENT || errno == ESRCH;
  char stat[512];
  const ssize_t got = read(file, stat, sizeof(stat) - 1);
  close(file);
  if (got <= 0) return got == 0;
  stat[got] = '\0';
  // The state follows the command name, which is in parentheses and may itself hold ") ".
  const char* state = std::strrchr(stat, ')');
  return state != nullptr && state[1] == ' ' && (state[2] == 'Z' || state[2] == 'X');
}

// Carries one change, already made on the calling thread, to every other thread.
class Carrier {
 public:
  explicit Carrier(const Change& change) : change_(change) {
    carrying.change = &change;
    carrying.first.store(nullptr, std::memory_order_relaxed);
    carrying.published.store(0, std::memory_order_relaxed);
    carrying.released.store(0, std::memory_order_relaxed);
    carrying.active.store(true, std::memory_order_release);

    struct sigaction action {};
    action.sa_sigaction = takeUpChange;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);  // a parked thread runs no other handler either
    if (sigaction(signal_, &action, &previous_) == -1) {
      const int error = errno;
      Fatal()
          .add("cannot install the signal handler for ")
          .add(change.name)
          .add(": ")
          .errorText(error)
          .exit();
    }
  }

  ~Carrier() {
    sigaction(signal_, &previous_, nullptr);
    carrying.active.store(false, std::memory_order_release);
    for (Chunk* chunk = first_; chunk != nullptr;) {
      Chunk* next = chunk->next.load(std::memory_order_relaxed);
      chunk->~Chunk();
      munmap(chunk, sizeof(Chunk));
      chunk = next;
    }
  }

  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  void run(int tasks) {
    const pid_t process = getpid();
    const pid_t self = gettid();
    for (;;) {
      const std::size_t begin = count_;
      const int listing = listThreads(tasks, [&](pid_t thread) {
        if (thread != self && !reached(thread)) append(thread);
      });
      if (listing != 0) {
        Fatal()
            .add("cannot list the threads for ")
            .add(change_.name)
            .add(": ")
            .errorText(listing)
            .exit();
      }
      if (count_ == begin) break;
      carrying.published.store(count_, std::memory_order_release);

      for (std::size_t index = begin; index < count_; ++index) {
        Slot& slot = at(index);
        if (syscall(SYS_tgkill, process, slot.thread, signal_) == -1) {
          const int error = errno;
          // Ended already: no signal is pending, so no handler can claim the slot.
          if (error == ESRCH) {
            slot.state.store(skipped, std::memory_order_release);
            continue;
          }
          fatal(slot).add(": cannot signal it: ").errorText(error).exit();
        }
      }
      timespec deadline = monotonicNow();
      deadline.tv_sec += takeUpSeconds;
      for (std::size_t index = begin; index < count_; ++index)
        awaitTakeUp(tasks, at(index), deadline);
    }

    // Every reached thread is parked now; compare before any of them runs again.
    bool haveOwn = false;
    Identity own;
    for (std::size_t index = 0; index < count_; ++index) {
      const Slot& slot = at(index);
      if (slot.state.load(std::memory_order_acquire) != done) continue;
      if (slot.result != 0) {
        fatal(slot)
            .add(" failed with ")
            .errorText(slot.error)
            .add(" after it succeeded on the calling thread")
            .exit();
      }
      if (!haveOwn) {
        own = readIdentity();
        haveOwn = true;
      }
      if (!alike(change_.sets, slot.identity, own)) {
        fatal(slot).add(" left it with other IDs than the calling thread").exit();
      }
    }

    carrying.released.store(1, std::memory_order_release);
    futexWakeAll(carrying.released);
    for (std::size_t index = 0; index < count_; ++index) {
      Slot& slot = at(index);
      for (std::uint32_t state = slot.state.load(std::memory_order_acquire); state == done;
           state = slot.state.load(std::memory_order_acquire)) {
        futexWait(slot.state, done, nullptr);
      }
    }
  }

 private:
  Slot& at(std::size_t index) {
    Chunk* chunk = first_;
    for (std::size_t skip = index / Chunk::capacity; skip > 0; --skip) {
      chunk = chunk->next.load(std::memory_order_relaxed);
    }
    return chunk->slots[index % Chunk::capacity];
  }

  // Skipped threads count as reached too: a zombie main thread stays listed, and a thread ID is
  // not handed out again within the few milliseconds that a change takes.
  bool reached(pid_t thread) {
    for (std::size_t index = 0; index < count_; ++index) {
      if (at(index).thread == thread) return true;
    }
    return false;
  }

  void append(pid_t thread) {
    if (count_ % Chunk::capacity == 0) {
      void* memory =
          mmap(nullptr, sizeof(Chunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) {
        const int error = errno;
        Fatal()
            .add("cannot make room for thread ")
            .number(thread)
            .add(": ")
            .errorText(error)
            .exit();
      }
      Chunk* chunk = new (memory) Chunk;
      if (last_ == nullptr) {
        first_ = chunk;
        carrying.first.store(chunk, std::memory_order_release);
      } else {
        last_->next.store(chunk, std::memory_order_release);
      }
      last_ = chunk;
    }
    last_->slots[count_ % Chunk::capacity].thread = thread;
    ++count_;
  }

  void awaitTakeUp(int tasks, Slot& slot, const timespec& deadline) {
    for (bool first = true;; first = false) {
      std::uint32_t state = slot.state.load(std::memory_order_acquire);
      if (state == done || state == skipped) return;
      if (state == signalled && !first && threadGone(tasks, slot.thread)) {
        if (slot.state.compare_exchange_strong(state, skipped)) return;
        continue;
      }
      const timespec now = monotonicNow();
      if (!before(now, deadline)) {
        fatal(slot)
            .add(": the thread did not take up the change within ")
            .number(takeUpSeconds)
            .add(" s")
            .exit();
      }
      // Short waits, so that a thread that ends meanwhile is noticed.
      const timespec slice{0, 20'000'000};
      futexWait(slot.state, state, &slice);
    }
  }

  Fatal fatal(const Slot& slot) const {
    Fatal message;
    message.add(change_.name).add(" on thread ").number(slot.thread);
    return message;
  }

  const Change& change_;
  const int signal_ = SIGRTMAX;
  struct sigaction previous_ {};
  Chunk* first_ = nullptr;
  Chunk* last_ = nullptr;
  std::size_t count_ = 0;
};

// tasks is -1 for a process that runs a single thread.
server::MaybeError applyEverywhere(const Change& change, int tasks) {
  if (apply(change) == -1) return server::Error{server::errnoText(errno)};
  if (tasks == -1) return std::nullopt;
  Carrier carrier(change);
  carrier.run(tasks);
  return std::nullopt;
}

// Succeeds, doing nothing, only for a process that runs a single thread.
bool singleThreaded() {
  return syscall(SYS_unshare, CLONE_THREAD) == 0;
}

// 0 when the /proc that `tasks` lies in belongs to the process's own PID namespace, so that its
// thread IDs are the ones tgkill takes; else ESRCH, or the error of reading it. A process's
// status lists its ID in every PID namespace from the one that /proc belongs to down to its own:
// one entry means the same namespace. (Before Linux 4.1 there is no such line; the listing must
// then at least hold the calling thread, which the caller checks as well.)
int ownPidNamespace(int tasks) {
  const int file = openat(tasks, "../status", O_RDONLY | O_CLOEXEC);
  if (file == -1) return errno;
  std::string status;
  char buffer[1024];
  for (;;) {
    const ssize_t got = read(file, buffer, sizeof buffer);
    if (got > 0) {
      status.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      const int error = got == 0 ? 0 : errno;
      close(file);
      if (error != 0) return error;
      break;
    }
  }
  const std::size_t line = status.find("\nNSpid:");
  if (line == std::string::npos) return 0;
  const std::size_t end = std::min(status.find('\n', line + 1), status.size());
  int entries = 0;
  bool inEntry = false;
  for (std::size_t i = line + 7; i < end; ++i) {
    const bool digit = server::protocol::isDecimalDigit(status[i]);
    if (digit && !inEntry) ++entries;
    inEntry = digit;
  }
  return entries == 1 ? 0 : ESRCH;
}

// /proc/self/task, opened and checked before the first change so that a drop that cannot reach
// every thread fails cleanly, with nothing changed; -1 for a process that runs a single thread
// and so needs no listing.
std::variant<int, server::Error> openThreadList() {
  int error = 0;
  const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks == -1) {
    error = errno;
  } else {
    // The IDs of another PID namespace: its threads could be neither signalled nor checked.
    error = ownPidNamespace(tasks);
    const pid_t self = gettid();
    bool listed = false;
    if (error == 0) {
      error = listThreads(tasks, [&](pid_t thread) { listed = listed || thread == self; });
    }
    if (error == 0 && !listed) error = ESRCH;
    if (error == 0) return tasks;
    close(tasks);
  }
  // Without a usable listing only a single thread can go on: there is no other to reach.
  if (singleThreaded()) return -1;
  return server::Error{server::errnoText(error)};
}

}  // namespace

server::MaybeError dropPrivileges() {
  if (geteuid() != 0) return std::nullopt;

  std::variant<int, server::Error> list = openThreadList();
  if (server::Error* failed = std::get_if<server::Error>(&list)) return std::move(*failed);
  const int tasks = std::get<int>(list);
  server::MaybeError error;
  for (const Change* change : {&clearGroups, &setGroupId, &setUserId}) {
    error = applyEverywhere(*change, tasks);
    if (error) break;
  }
  if (tasks != -1) close(tasks);
  if (error) return error;

  // The calls may report success without effect, say under a sandbox that turns them into no-ops.
  if (geteuid() != targetId || getegid() != targetId) {
    const uid_t user = geteuid();
    const gid_t group = getegid();
    return server::Error{"unexpected identity uid=" + std::to_string(user) +
                         " gid=" + std::to_string(group)};
  }
  return std::nullopt;
}

}  // namespace cmd
