#!/usr/bin/env bash
# Builds the daemon in Release mode and runs it with its defaults (listen 8799, target 8800).
# Extra arguments go to the daemon, e.g. scripts/run.sh -listen-port 80 -target-port 443.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DREDIRECTOR_TESTS=OFF >/dev/null
cmake --build build-release --target redirector
exec build-release/cmd/redirector/redirector "$@"
