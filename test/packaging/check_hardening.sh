#!/usr/bin/env bash
# hardening-check on a binary built in this tree: every hardening feature that the toolchain can
# give is there. Debug, sanitizer and fuzzing builds are not hardened, and the check is skipped.
#
# usage: check_hardening.sh BINARY HARDENED     (HARDENED: 1 when the build hardens, else 0)
set -euo pipefail
binary=$1
hardened=$2
if [[ $hardened != 1 ]]; then
  echo "SKIP: this build is not hardened (Debug, a sanitizer or REDIRECTOR_HARDENING=OFF)"
  exit 77
fi
if ! command -v hardening-check >/dev/null; then
  echo "SKIP: hardening-check is not installed (package devscripts)"
  exit 77
fi
# Control-flow protection is compiled in, but Debian 12's C start files carry no IBT/SHSTK marks,
# so the linker cannot mark the program and the check cannot pass on this system.
hardening-check --nocfprotection "$binary"
