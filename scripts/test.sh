#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: unit tests, wire tests against
# the real binary (IPv4 and IPv6 on loopback), the privilege tests (as root) and the slow
# time-out tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREDIRECTOR_WERROR=ON
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j2 --timeout 600
