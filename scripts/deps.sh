#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
#   scripts/deps.sh [--build] [PACKAGE]...
# --build: only what building the daemon needs (the run command). Further arguments are more
# packages to install (the benchmark's tools, say).
#
# No service that these packages bring is started or enabled (nginx, for one, would otherwise
# serve port 80 from then on, and at every boot): while apt-get runs, a policy-rc.d forbids every
# start (invoke-rc.d and deb-systemd-invoke ask it), unless the machine has one of its own; and
# whatever the installation enabled (a systemd unit's links, an init script's start links) is
# disabled again at once. Nothing that ran or was enabled before is touched.
set -euo pipefail
packages=(g++ cmake ninja-build liburing-dev)
if [ "${1:-}" = --build ]; then
  shift
else
  packages+=(
    # The unit tests and the black-box tests that run the built binary: capabilities, network
    # namespaces, the process tools.
    libgtest-dev python3 curl util-linux libcap2-bin iproute2
    # The units and the package's files: hardening-check, the man page linters, systemd-analyze
    # and strace for the units, and the real clients (curl, openssl for their HTTPS peer,
    # chromium).
    devscripts binutils mandoc man-db systemd strace openssl chromium
    # Memcheck for the wire tests; clang and its runtime for the fuzz targets.
    valgrind clang libclang-rt-14-dev
    # The benchmark's peer, load generator and microbenchmarks (bench/run.py --smoke).
    nginx wrk libbenchmark-dev
    # The clean Debian 12 and 13 roots for the package and the Debian 13 build.
    mmdebstrap)
fi
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# What starts at boot: systemd's wants and requires links, and sysv-rc's start links.
bootLinks() {
  find /etc/systemd/system /etc/rc[2-5].d -mindepth 1 \
    \( -path '*.wants/*' -o -path '*.requires/*' -o -name 'S[0-9][0-9]*' \) 2>/dev/null | sort
}
before=$(bootLinks)
policy=/usr/sbin/policy-rc.d
ownPolicy=""
if [ ! -e "$policy" ]; then
  ownPolicy=yes
  trap '$sudo rm -f "$policy"' EXIT
  printf '#!/bin/sh\n# scripts/deps.sh: no service starts while it installs packages.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [ -n "$ownPolicy" ]; then
  $sudo rm -f "$policy"
  trap - EXIT
fi
# Each unit or init script that has a boot link now and had none before, once.
added=$(comm -13 <(printf '%s\n' "$before") <(bootLinks))
units=$(grep -v '^/etc/rc' <<<"$added" | sed 's|.*/||' | sort -u || true)
scripts=$(grep '^/etc/rc' <<<"$added" | sed 's|.*/S[0-9][0-9]||' | sort -u || true)
for unit in $units; do
  echo "deps.sh: disabling $unit, which the installation enabled"
  if command -v systemctl >/dev/null; then
    $sudo systemctl disable --quiet "$unit"
  else
    grep "/$unit\$" <<<"$added" | while read -r link; do $sudo rm -f "$link"; done
  fi
done
for script in $scripts; do
  echo "deps.sh: disabling the init script $script, which the installation enabled"
  $sudo update-rc.d "$script" disable >/dev/null
done
