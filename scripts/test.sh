#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: unit tests, wire tests against
# the real binary (IPv4 and IPv6 on loopback), the privilege tests (as root), the slow time-out
# tests and the fault and load tests. Then the unit and wire tests once more under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer, the wire tests with
# the daemon under valgrind's memcheck, a short run of every fuzz target, the benchmark driver
# in its smoke mode, the Debian package built, checked by lintian, installed, upgraded, purged and
# tested by autopkgtest in clean Debian 12 and Debian 13 roots, and the unit and wire tests built
# with Debian 13's compiler and liburing. Every suite that starts the daemon runs on both
# backends. What the run makes in the temporary directory goes when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# The port allocator's files (test/e2e/support.py) are shared by every test process of this user,
# of this run and of any other at the same time: they are removed at the end only when an
# exclusive lock on their users file shows that no test process is left.
removePortFiles() {
  local base
  base="${TMPDIR:-/tmp}/redirector-test-ports.$(id -u)"
  [[ -e $base.users ]] || return 0
  (flock -n -x 9 && rm -f "$base" "$base.8799" "$base.users") 9<"$base.users" || true
}
valgrindCopy=""
finish() {
  [[ -z $valgrindCopy ]] || rm -rf "$valgrindCopy"
  removePortFiles
}
trap finish EXIT

stage() {
  printf '\n== %s (%d s so far)\n' "$1" "$SECONDS"
}

# The sanitizer variants skip the slow time-out tests (their waits show nothing new there) and the
# fault and load tests, whose figures are those of the plain build. The packaging tests are about
# the release binary, so they stay out too.
SANITIZED_TESTS=(-L 'unit|e2e' -LE slow)

stage "plain build, every test"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREDIRECTOR_WERROR=ON
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j2 --timeout 600
# What the fault and load tests measured.
grep -ho 'figures: .*' build-test/Testing/Temporary/LastTest.log || true

# Debug builds: no optimiser false positives of -Wmaybe-uninitialized under the instrumentation,
# and exact stacks in reports.
stage "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DREDIRECTOR_WERROR=ON \
  -DREDIRECTOR_SANITIZE=address,undefined
cmake --build build-asan
# The first finding ends the process that made it: a daemon that dies fails its test, and a unit
# test binary with a leak fails at its exit. The daemon itself never exits in the wire tests (they
# kill it), so its leaks are memcheck's part below.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 "${SANITIZED_TESTS[@]}"
# The fault and load tests once more on the instrumented daemon, on both backends: every reply,
# descriptor and time-out as in the plain build; their memory figures are the sanitizer's, so
# they are reported and not asserted (REDIRECTOR_INSTRUMENTED).
REDIRECTOR_INSTRUMENTED=1 ctest --test-dir build-asan --output-on-failure --timeout 900 -L load
unset ASAN_OPTIONS UBSAN_OPTIONS

stage "ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DREDIRECTOR_WERROR=ON \
  -DREDIRECTOR_SANITIZE=thread
cmake --build build-tsan
# e2e.privileges is left out: ThreadSanitizer's own runtime thread blocks every signal, so the
# privilege drop cannot reach it and, as it must when a thread cannot follow, ends the process
# with status 2. Those tests are about that drop alone; the sanitizer has nothing to add there.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j2 --timeout 600 "${SANITIZED_TESTS[@]}" \
  -E '^e2e\.privileges(\.epoll)?$'

stage "valgrind memcheck of the wire tests"
# The daemon of the plain build under memcheck: every invalid read or write, every use of an
# uninitialised value and every block definitely lost when the daemon ends is an error. The tests
# end the daemon with SIGTERM; the daemon runs no exit handlers, but memcheck does its leak check
# as it carries out the signal's default action, and support.py reads the error summary from the
# log ({log}) that memcheck writes for each daemon.
memcheck="valgrind --log-file={log} --error-exitcode=99 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=yes"
daemon="$PWD/build-test/cmd/redirector/redirector"
sandbox="$PWD/build-test/test/support/identity_sandbox"
runAs=""
if [ "$(id -u)" -eq 0 ]; then
  # The privilege drop signals every thread with the last real-time signal, which valgrind keeps
  # for itself, so as root the drop would fail: the daemon runs as the user it would drop to, from
  # a copy that this user can reach wherever the tree lies.
  valgrindCopy="$(mktemp -d "${TMPDIR:-/tmp}/redirector-valgrind.XXXXXX")"
  chmod 755 "$valgrindCopy"
  cp "$daemon" "$valgrindCopy/redirector"
  cp "$sandbox" "$valgrindCopy/identity_sandbox"
  daemon="$valgrindCopy/redirector"
  sandbox="$valgrindCopy/identity_sandbox"
  runAs="setpriv --reuid=65534 --regid=65534 --clear-groups --"
fi
# On epoll, with io_uring refused by the sandbox. Memcheck cannot check the io_uring backend:
# it does not see into the rings the kernel shares with the process, and this valgrind runs
# io_uring_enter without letting other threads go on, so a loop's wait stops every thread.
(cd test/e2e && REDIRECTOR_BIN="$daemon" \
  REDIRECTOR_WRAPPER="$runAs $sandbox --fake io_uring_setup=38 -- $memcheck" \
  REDIRECTOR_EXPECT_BACKEND=epoll PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_wire test_smuggling)
# Two rounds of 10,000 keep-alive connections under memcheck: every connection's memory given
# back when the daemon ends (no block definitely lost), on top of the RSS figures of the plain
# build.
(cd test/e2e && REDIRECTOR_BIN="$daemon" \
  REDIRECTOR_WRAPPER="$runAs $sandbox --fake io_uring_setup=38 -- $memcheck" \
  REDIRECTOR_EXPECT_BACKEND=epoll REDIRECTOR_INSTRUMENTED=1 PYTHONDONTWRITEBYTECODE=1 \
  python3 -m unittest -v test_faults.ManyConnectionsTest)

stage "fuzzing, a short run of every target"
# The seed corpus and twenty seconds per target: the longer runs are done by hand with the same
# script (scripts/fuzz.sh 600).
scripts/fuzz.sh 20

stage "benchmark driver, smoke mode"
# A second per figure, to keep the driver working; it asserts nothing about the figures.
python3 bench/run.py --smoke

# Each in a root made afresh from the archive (about a minute) and removed afterwards.
stage "Debian 12: the package, built with only its build dependencies, lintian, autopkgtest"
scripts/debian.sh bookworm package
stage "Debian 13: the package as in Debian 12, then the unit and wire tests with its g++ 14"
scripts/debian.sh trixie package tests

stage "done"
