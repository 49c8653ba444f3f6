#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
#   scripts/deps.sh [--build] [PACKAGE]...
# --build: only what building the daemon needs (the run command). Further arguments are more
# packages to install (the benchmark's tools, say).
set -euo pipefail
packages=(g++ cmake ninja-build liburing-dev)
if [ "${1:-}" = --build ]; then
  shift
else
  packages+=(
    # The unit tests and the black-box tests that run the built binary: capabilities, network
    # namespaces, the process tools.
    libgtest-dev python3 curl util-linux libcap2-bin iproute2
    # The package and its checks: cpack's dependency list, lintian, hardening-check, the man
    # page linters, systemd-analyze and strace for the units, and the real clients (curl,
    # openssl for their HTTPS peer, chromium).
    dpkg-dev file lintian devscripts binutils mandoc man-db systemd strace openssl chromium
    # Memcheck for the wire tests; clang and its runtime for the fuzz targets.
    valgrind clang libclang-rt-14-dev
    # The Debian 13 root for the build and tests there.
    mmdebstrap)
fi
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
