// Runs a program where changing identity, or what serving needs from the system, fails in a chosen
// way, for the black-box tests.
//
//   identity_sandbox [--fake CALL=ERRNO]... [--unmapped-user-namespace] -- PROGRAM [ARG]...
//
// --fake answers the system call CALL (setgroups, setgid, setuid, epoll_create1, epoll_create,
// clone, clone3, io_uring_setup or accept4) with ERRNO without running it;
// ERRNO 0 reports success. --unmapped-user-namespace runs PROGRAM as root of a new user namespace
// in which only ID 0 is mapped and setgroups is allowed, so that any other ID is invalid there.
// PROGRAM replaces this process, so its exit status and signals are the caller's to see.
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test/support/syscall_filter.hpp"

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "identity_sandbox: %s\n", message.c_str());
  std::exit(125);
}

long callNumber(std::string_view name) {
  struct Known {
    std::string_view name;
    long number;
  };
  // The identity calls, and what serving needs from the system once the start-up line is out:
  // an epoll instance per event loop and a thread per further loop.
  static constexpr Known known[] = {
      {"setgroups", SYS_setgroups},
      {"setgid", SYS_setgid},
      {"setuid", SYS_setuid},
      {"epoll_create1", SYS_epoll_create1},
      {"epoll_create", SYS_epoll_create},
      {"clone", SYS_clone},
      {"clone3", SYS_clone3},
      {"io_uring_setup", SYS_io_uring_setup},
      {"accept4", SYS_accept4},
  };
  for (const Known& call : known) {
    if (call.name == name) return call.number;
  }
  fail("unknown call: " + std::string(name));
}

support::FakedCall parseFake(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) fail("--fake wants CALL=ERRNO: " + std::string(text));
  const std::string error(text.substr(equals + 1));
  char* end = nullptr;
  const long number = std::strtol(error.c_str(), &end, 10);
  if (error.empty() || *end != '\0' || number < 0 || number > 4095) fail("bad errno: " + error);
  return {callNumber(text.substr(0, equals)), static_cast<int>(number)};
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path);
  file << content;
  file.flush();
  return static_cast<bool>(file);
}

// Only a process that holds CAP_SETUID and CAP_SETGID in the parent namespace may map IDs freely
// and leave setgroups allowed. Once this process has entered the new namespace it no longer does,
// so a child that stayed behind writes the maps for it.
void enterUnmappedUserNamespace() {
  int ready[2];
  if (pipe(ready) == -1) fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == -1) fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) _exit(1);
    const std::string proc = "/proc/" + std::to_string(parent);
    const bool mapped =
        writeFile(proc + "/uid_map", "0 0 1\n") && writeFile(proc + "/gid_map", "0 0 1\n");
    _exit(mapped ? 0 : 1);
  }
  close(ready[0]);
  if (unshare(CLONE_NEWUSER) == -1) fail(std::string("unshare: ") + std::strerror(errno));
  if (write(ready[1], "x", 1) != 1) fail(std::string("write: ") + std::strerror(errno));
  close(ready[1]);
  int status = 0;
  if (waitpid(child, &status, 0) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("cannot write the ID maps of the new user namespace");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<support::FakedCall> fakes;
  bool unmapped = false;
  int index = 1;
  for (; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--") {
      ++index;
      break;
    }
    if (argument == "--fake" && index + 1 < argc) {
      fakes.push_back(parseFake(argv[++index]));
    } else if (argument == "--unmapped-user-namespace") {
      unmapped = true;
    } else {
      fail("unknown argument: " + std::string(argument));
    }
  }
  if (index >= argc) fail("no program given");

  if (unmapped) enterUnmappedUserNamespace();
  if (!fakes.empty()) {
    if (const int error = support::fakeSystemCalls(fakes); error != 0) {
      fail(std::string("seccomp: ") + std::strerror(error));
    }
  }
  execvp(argv[index], argv + index);
  fail(std::string("exec ") + argv[index] + ": " + std::strerror(errno));
}
