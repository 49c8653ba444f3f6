// Test helper: a seccomp filter that answers chosen system calls itself, without running them.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <vector>

namespace support {

struct FakedCall {
  long number;  // x86-64 system call number
  int error;    // the errno to report; 0 reports success
};

// Installs the filter on the calling thread alone; threads it starts later and programs it execs
// keep it. Other system calls, and those of other architectures, run as usual. Returns 0, or the
// errno of the failing prctl.
inline int fakeSystemCalls(std::span<const FakedCall> calls) {
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const FakedCall& call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call.number), 0, 1));
    program.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(call.error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};

  // Without no_new_privs only a holder of CAP_SYS_ADMIN may install a filter; with it anyone may.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) return errno;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == -1) return errno;
  return 0;
}

}  // namespace support
