#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it as a user gets it:
#
# 1. cpack makes the .deb; it holds the binary, the man page, both units and the documents.
# 2. lintian finds no error and no warning.
# 3. The package is unpacked into a scratch root (dpkg -x): its copyright file carries the MIT
#    licence of LICENSE, and the installed binary runs there twice: once with -h, once serving
#    on a free port, where curl gets the redirect.
# 4. hardening-check finds every hardening feature that the toolchain can give.
# 5. The installed man page is lint-clean for mandoc and for man-db's groff.
# 6. The maintainer scripts, run against a scratch root: removal masks the units, a new
#    installation unmasks them, purge leaves nothing behind.
#
# usage: check_package.sh BUILD_DIR SOURCE_DIR [CPACK [HARDENED]]
# HARDENED is 1 (the default) when the build hardens the binary, 0 for Debug and sanitizer builds.
set -euo pipefail

build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
cpack=${3:-cpack}
hardened=${4:-1}

for tool in dpkg-deb curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/redirector-package.XXXXXX")
daemon_pid=""
cleanup() {
  if [[ -n $daemon_pid ]]; then
    kill -KILL "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

echo "== cpack"
if ! timeout 300 "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/package" \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
debs=("$work"/package/redirector_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || {
  echo "FAIL: no .deb in $work/package"
  exit 1
}
echo "built $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Architecture Depends Section

echo "== contents"
dpkg-deb --contents "$deb" | awk '{print $1, $6}' >"$work/contents"
for entry in "-rwxr-xr-x ./usr/sbin/redirector" \
  "-rw-r--r-- ./usr/share/man/man8/redirector.8.gz" \
  "-rw-r--r-- ./usr/lib/systemd/system/redirector.service" \
  "-rw-r--r-- ./usr/lib/systemd/system/redirector-dynamic.service" \
  "-rw-r--r-- ./usr/share/doc/redirector/copyright" \
  "-rw-r--r-- ./usr/share/doc/redirector/changelog.gz" \
  "-rw-r--r-- ./usr/share/doc/redirector/changelog.Debian.gz"; do
  grep -qxF -- "$entry" "$work/contents" || fail "package lacks $entry"
done
dpkg-deb --contents "$deb" | awk '$2 != "root/root" {bad = 1; print "owner:", $0} END {exit bad}' ||
  fail "files not owned by root"

echo "== lintian"
if command -v lintian >/dev/null; then
  # The package is not uploaded to Debian, so there is no bug for its first upload to close.
  if ! timeout 300 lintian --fail-on error,warning --display-info \
    --suppress-tags initial-upload-closes-no-bugs "$deb"; then
    fail "lintian reports errors or warnings"
  fi
else
  echo "skipped: lintian is not installed"
fi

echo "== scratch root"
root=$work/root
dpkg-deb -x "$deb" "$root"
installed=$root/usr/sbin/redirector
for unit in redirector.service redirector-dynamic.service; do
  cmp -s "$source_dir/packaging/systemd/$unit" "$root/usr/lib/systemd/system/$unit" ||
    fail "$unit in the package differs from the tree's"
done

copyright=$root/usr/share/doc/redirector/copyright
grep -qxF 'License: MIT' "$copyright" || fail "the copyright file does not name the MIT licence"
# Its last paragraph is the licence terms of LICENSE, from the permission notice on, each line
# indented by a space and an empty line written as " .".
terms=$(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | sed 's/^$/./; s/^/ /')
paragraph=$(tac "$copyright" | sed '/^License: MIT$/q' | tac | tail -n +2)
[[ $paragraph == "$terms" ]] || fail "the copyright file's licence text differs from LICENSE"

usage=$(timeout 10 "$installed" -h 2>&1) && status=0 || status=$?
[[ $status -eq 0 ]] || fail "-h ended with status $status"
want_usage="Usage of $installed:
  -listen-port int
    	HTTP redirect listen port (default 8799)
  -target-port int
    	HTTPS admin target port (default 8800)"
[[ $usage == "$want_usage" ]] || fail "-h printed: $usage"

# The port allocator of the black-box tests: no other test is given the same port.
port=$(python3 "$source_dir/test/e2e/support.py")
target=$(python3 "$source_dir/test/e2e/support.py")
: >"$work/stderr"
"$installed" -listen-port "$port" -target-port "$target" 2>"$work/stderr" &
daemon_pid=$!
served=""
for _ in $(seq 100); do
  if grep -q 'HTTP redirect listening' "$work/stderr"; then
    served=yes
    break
  fi
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $served ]]; then
  fail "the installed daemon did not start: $(cat "$work/stderr")"
else
  cat "$work/stderr"
  if [[ $(id -u) -eq 0 ]]; then want_ids="uid=65534 gid=65534"; else want_ids="uid=$(id -u) gid=$(id -g)"; fi
  grep -qE " HTTP redirect listening on :$port -> HTTPS :$target $want_ids\$" "$work/stderr" ||
    fail "unexpected start-up line"
  location=$(curl -q -s -o /dev/null --noproxy '*' --max-time 5 -w '%{http_code} %{redirect_url}' \
    "http://127.0.0.1:$port/login?x=1") || fail "curl could not reach the installed daemon"
  echo "curl: $location"
  [[ $location == "302 https://127.0.0.1:$target/login?x=1" ]] || fail "unexpected redirect"
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null && status=0 || status=$?
  daemon_pid=""
  # No handler of its own: SIGTERM ends it as the signal does, 128 + 15 in the shell's terms.
  [[ $status -eq 143 ]] || fail "SIGTERM ended the daemon with status $status"
fi

echo "== hardening-check"
if [[ $hardened != 1 ]]; then
  echo "skipped: this build is not hardened (Debug, a sanitizer or REDIRECTOR_HARDENING=OFF)"
elif command -v hardening-check >/dev/null; then
  # Control-flow protection is compiled in, but Debian 12's C start files carry no IBT/SHSTK
  # marks, so the linker cannot mark the program and the check cannot pass on this system.
  hardening-check --nocfprotection "$installed" || fail "hardening-check"
else
  echo "skipped: hardening-check is not installed (package devscripts)"
fi

echo "== man page"
man_page=$root/usr/share/man/man8/redirector.8.gz
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$man_page" || fail "mandoc -T lint"
else
  echo "skipped mandoc: not installed"
fi
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 timeout 60 man --warnings -l "$man_page" 2>&1 >/dev/null) ||
    fail "man could not format the page"
  [[ -z $warnings ]] || fail "man --warnings: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 timeout 60 man -l "$man_page" 2>/dev/null | grep -q 'PRIVILEGE DROP' ||
    fail "the formatted man page lacks its sections"
else
  echo "skipped man: not installed"
fi

echo "== maintainer scripts"
# The package's own scripts against a scratch root (DPKG_ROOT), with systemctl and
# deb-systemd-invoke replaced by stand-ins so that the machine's init is never touched: removal
# masks both units, installing again unmasks them, purge forgets them.
if command -v deb-systemd-helper >/dev/null; then
  maint=$work/maint
  dpkg-deb -x "$deb" "$maint"
  dpkg-deb -e "$deb" "$work/control"
  mkdir -p "$work/stand-ins"
  for tool in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\nexit 0\n' >"$work/stand-ins/$tool"
    chmod +x "$work/stand-ins/$tool"
  done
  run_script() {
    DPKG_ROOT=$maint DPKG_MAINTSCRIPT_PACKAGE=redirector PATH="$work/stand-ins:$PATH" \
      sh -e "$work/control/$1" "${@:2}" || fail "$1 $2 failed"
  }
  masked() { [[ -L $maint/etc/systemd/system/$1 ]]; }
  run_script postinst configure
  for unit in redirector.service redirector-dynamic.service; do
    masked "$unit" && fail "$unit is masked after the first installation"
  done
  run_script postrm remove
  for unit in redirector.service redirector-dynamic.service; do
    masked "$unit" || fail "$unit is not masked after removal"
  done
  run_script postinst configure
  for unit in redirector.service redirector-dynamic.service; do
    masked "$unit" && fail "$unit stays masked when the package is installed again"
  done
  run_script postrm remove
  run_script postrm purge
  for unit in redirector.service redirector-dynamic.service; do
    masked "$unit" && fail "$unit stays masked after purge"
  done
  leftovers=$(find "$maint/var/lib/systemd" -name 'redirector*' 2>/dev/null)
  [[ -z $leftovers ]] || fail "purge leaves state behind: $leftovers"
else
  echo "skipped: deb-systemd-helper is not installed"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
