#!/usr/bin/env bash
# Checks a .deb of the daemon, as dpkg-buildpackage made it from debian/, without installing it
# (scripts/debian.sh installs, upgrades, removes and purges it in its Debian root):
#
# 1. Its fields: the version of debian/changelog, which is the CMake project's, and a Depends
#    that names the packages of the shared libraries the binary links (dpkg-shlibdeps found them).
# 2. Its files: exactly the binary, the man page, the two units (the tree's own files), the
#    copyright file, the documents and the lintian overrides, owned by root with the usual modes.
# 3. The copyright file carries the licence terms of LICENSE.
# 4. hardening-check finds every hardening feature that the toolchain can give.
# 5. The man page is lint-clean for mandoc and for man-db's groff.
# 6. The maintainer scripts stop a running unit when the package is removed.
#
# usage: check_package.sh DEB SOURCE_DIR
set -euo pipefail

deb=$(realpath "$1")
source_dir=$(realpath "$2")

work=$(mktemp -d "${TMPDIR:-/tmp}/redirector-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

echo "== $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Architecture Depends Section Priority

echo "== fields"
version=$(sed -n '1s/^redirector (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
project=$(sed -n 's/^project(redirector VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[[ $(dpkg-deb --field "$deb" Version) == "$version" ]] || fail "the version is not $version"
[[ ${version%%[+~-]*} == "$project" ]] ||
  fail "debian/changelog's version $version is not the CMake project's $project"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 liburing2 libstdc++6; do
  [[ ", $depends" == *", $library "* ]] || fail "Depends lacks $library: $depends"
done

echo "== files"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
unit_dir=$(cd "$work/root" && find . -name redirector.service -printf '%h\n')
case $unit_dir in
  ./lib/systemd/system | ./usr/lib/systemd/system) ;;
  *) fail "redirector.service is in '$unit_dir', not where systemd looks for packaged units" ;;
esac
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k 3 >"$work/files"
sort -k 3 >"$work/want" <<EOF
-rwxr-xr-x root/root ./usr/sbin/redirector
-rw-r--r-- root/root ./usr/share/man/man8/redirector.8.gz
-rw-r--r-- root/root $unit_dir/redirector.service
-rw-r--r-- root/root $unit_dir/redirector-dynamic.service
-rw-r--r-- root/root ./usr/share/doc/redirector/copyright
-rw-r--r-- root/root ./usr/share/doc/redirector/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/redirector/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/redirector/CHANGELOG.md.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/redirector
EOF
diff -u "$work/want" "$work/files" || fail "the package's files are not the expected ones"
dpkg-deb --contents "$deb" | awk '$2 != "root/root" { bad = 1; print "owner:", $0 } END { exit bad }' ||
  fail "entries not owned by root"
for unit in redirector.service redirector-dynamic.service; do
  cmp -s "$source_dir/packaging/systemd/$unit" "$work/root/$unit_dir/$unit" ||
    fail "$unit in the package differs from the tree's"
done
zcat "$work/root/usr/share/doc/redirector/changelog.gz" | head -n 1 | grep -q "^redirector ($version) " ||
  fail "changelog.gz is not debian/changelog"

echo "== copyright"
copyright=$work/root/usr/share/doc/redirector/copyright
# The last paragraph is the licence terms of LICENSE, from the permission notice on, each line
# indented by a space and an empty line written as " .".
terms=$(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | sed 's/^$/./; s/^/ /')
paragraph=$(tac "$copyright" | sed '/^License: /q' | tac | tail -n +2)
[[ $paragraph == "$terms" ]] || fail "the copyright file's licence text differs from LICENSE"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
  fail "the copyright file is not in the machine-readable format"

echo "== hardening-check"
if command -v hardening-check >/dev/null; then
  # Control-flow protection is compiled in, but Debian 12's C start files carry no IBT/SHSTK
  # marks, so the linker cannot mark the program there and the check cannot pass.
  hardening-check --nocfprotection "$work/root/usr/sbin/redirector" || fail "hardening-check"
else
  fail "hardening-check is not installed (package devscripts)"
fi

echo "== man page"
man_page=$work/root/usr/share/man/man8/redirector.8.gz
mandoc -T lint -W warning "$man_page" || fail "mandoc -T lint"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 timeout 60 man --warnings -l "$man_page" 2>&1 >/dev/null) ||
  fail "man could not format the page"
[[ -z $warnings ]] || fail "man --warnings: $warnings"
LC_ALL=C.UTF-8 MANWIDTH=80 timeout 60 man -l "$man_page" 2>/dev/null | grep -q 'PRIVILEGE DROP' ||
  fail "the formatted man page lacks its sections"

echo "== maintainer scripts"
# Neither unit is enabled or started on installation (the Debian root shows that for real); a
# removal must stop the one that runs, which debhelper leaves out of prerm under --no-start.
for unit in redirector.service redirector-dynamic.service; do
  grep -q "deb-systemd-invoke stop '$unit'" "$work/control/prerm" 2>/dev/null ||
    fail "prerm does not stop $unit on removal"
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
