#!/usr/bin/env bash
# Builds and tests the daemon in a clean Debian root: Debian 12 (bookworm) or Debian 13 (trixie),
# made with mmdebstrap from the archive that this machine's own apt sources name (their Debian 12
# suites moved on to the release asked for) and entered with chroot. It starts as the set that
# Debian's build daemons use, build-essential and what it needs, and each step adds only what it
# uses.
#
#   scripts/debian.sh SUITE STEP...     (scripts/test.sh: bookworm package, trixie package tests)
#
# The steps run in the order given:
#
#   package  The Debian package as Debian builds it. apt-get build-dep installs the Build-Depends
#            of debian/control and nothing else, and dpkg-buildpackage -us -uc -b builds as a user
#            that is not root (Rules-Requires-Root: no), the unit tests included. lintian
#            --pedantic finds no error and no warning. A second build, of the same tree with a
#            higher version, under the nocheck profile and with GoogleTest removed, is the upgrade:
#            the package is installed, an administrator enables a unit, the upgrade keeps that
#            choice, removal and purge follow, and purge leaves no file, no unit and no unit state
#            behind (the file lists before installation and after purge are equal). autopkgtest
#            runs debian/tests against the first package with the null runner, and
#            test/packaging/check_package.sh checks that package's files from outside the root.
#   tests    The unit tests and the wire tests (both backends) built with the release's g++ and
#            liburing: newer compilers find warnings that Debian 12's does not.
#
# Needs root (mmdebstrap's root mode, the mounts, chroot). Everything lives in one scratch
# directory that is removed at the end, whatever happens: nothing is kept between runs. If the
# archive cannot be reached, mmdebstrap fails and so does this script.
set -euo pipefail

# The part that runs in a mount namespace of its own (see below): the kernel's file systems are
# mounted into the root, the steps run in it, and everything is unmounted on the way out. Mounts
# made here are private to the namespace, so none of them can show up on the host, nor under the
# scratch directory that the outer part deletes.
if [ "${1:-}" = "--inside" ]; then
  root="$2"
  shift 2
  mounted=()
  # shellcheck disable=SC2317  # run by the trap
  unmountAll() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount -R "${mounted[i]}" || umount -l "${mounted[i]}" || true
    done
  }
  trap unmountAll EXIT
  # /proc for the tests' look at the daemon's descriptors and threads, /dev for /dev/null and the
  # like, /sys read-only for whatever asks about the machine.
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mounted+=("$root/proc")
  mount --rbind /dev "$root/dev"
  mounted+=("$root/dev")
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mounted+=("$root/sys")

  # A clean environment: the root's own PATH, no host settings (proxies, compilers, flags).
  inRoot() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      TMPDIR=/tmp DEBIAN_FRONTEND=noninteractive "$@"
  }
  # The same as the build user, in a directory of the root.
  asBuilder() {
    local dir=$1
    shift
    chroot "$root" /usr/sbin/runuser -u builder -- /usr/bin/env -i \
      PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/home/builder LANG=C.UTF-8 TMPDIR=/tmp \
      /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$dir" "$@"
  }
  # A command whose output matters only when it fails (apt's, mostly).
  quietly() {
    if ! "$@" >"$root/build/quiet.log" 2>&1; then
      cat "$root/build/quiet.log"
      echo "debian.sh: failed: $*" >&2
      return 1
    fi
  }
  installInRoot() {
    quietly inRoot apt-get install -y -qq --no-install-recommends "$@"
  }
  jobs=$(nproc)
  ((jobs <= 4)) || jobs=4
  echo "Debian root: $(cat "$root/etc/debian_version"), kernel $(uname -r)"

  # The package step (see the top of this file).
  packageStep() {
    local version arch deb next nextDeb status unitDir unit
    # Built as a user of its own, as Debian's build daemons do: nothing in the build may need root.
    inRoot useradd --create-home builder
    inRoot chown -R builder:builder /build
    version=$(asBuilder /build/redirector dpkg-parsechangelog -S Version)
    arch=$(inRoot dpkg --print-architecture)
    deb=redirector_${version}_${arch}.deb

    echo "== build dependencies (apt-get build-dep)"
    inRoot dpkg-query -W -f '${Package}\n' | sort >"$root/build/packages.before"
    quietly inRoot sh -c 'cd /build/redirector && apt-get build-dep -y -qq ./'
    inRoot dpkg-query -W -f '${Package}\n' | sort >"$root/build/packages.after"
    echo "installed: $(comm -13 "$root/build/packages.before" "$root/build/packages.after" | wc -l)" \
      "packages for $(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$root/build/redirector/debian/control" |
        grep '^ ' | tr -s ' \n' ' ' | sed 's/^ //; s/, *$//')"

    echo "== dpkg-buildpackage -us -uc -b ($version)"
    if ! asBuilder /build/redirector env DEB_BUILD_OPTIONS="parallel=$jobs" \
      dpkg-buildpackage -us -uc -b >"$root/build/build.log" 2>&1; then
      tail -n 100 "$root/build/build.log"
      echo "debian.sh: dpkg-buildpackage failed" >&2
      return 1
    fi
    # What ctest ran at build time, and what came out.
    grep -E 'tests passed|tests failed|Label Time Summary|^unit +=|dpkg-deb: building' "$root/build/build.log"

    echo "== lintian --pedantic"
    installInRoot lintian
    inRoot lintian --version
    # Every tag it has to say, overridden ones included; errors and warnings fail the step. As
    # the build user: lintian does not want root.
    status=0
    asBuilder /build lintian --pedantic --display-info --show-overrides --fail-on error,warning \
      "redirector_${version}_${arch}.changes" >"$root/build/lintian.log" 2>&1 || status=$?
    if [ -s "$root/build/lintian.log" ]; then cat "$root/build/lintian.log"; else echo "(no tags)"; fi
    if ((status)); then
      echo "debian.sh: lintian found errors or warnings (status $status)" >&2
      return 1
    fi

    echo "== the upgrade: a build with a higher version, nocheck, without GoogleTest"
    # The nocheck profile must leave the build without the test dependencies: they are removed
    # first, and dpkg-buildpackage checks the profile's build dependencies itself.
    quietly inRoot apt-get purge -y -qq --autoremove libgtest-dev
    next=$version+rebuild1
    nextDeb=redirector_${next}_${arch}.deb
    asBuilder /build cp -a redirector next
    {
      printf 'redirector (%s) unstable; urgency=medium\n\n' "$next"
      printf '  * The same tree again, to upgrade to.\n\n'
      printf ' -- Redirector Developers <redirector-devel@example.org>  %s\n\n' "$(date -R)"
      cat "$root/build/redirector/debian/changelog"
    } >"$root/build/next/debian/changelog"
    if ! asBuilder /build/next env DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
      DEB_BUILD_PROFILES=nocheck dpkg-buildpackage -us -uc -b >"$root/build/build-next.log" 2>&1; then
      tail -n 100 "$root/build/build-next.log"
      echo "debian.sh: the nocheck build failed" >&2
      return 1
    fi
    grep -E 'dpkg-deb: building' "$root/build/build-next.log"
    if grep -E 'tests passed|tests failed' "$root/build/build-next.log"; then
      echo "debian.sh: the nocheck build ran tests" >&2
      return 1
    fi

    echo "== install, upgrade, remove, purge"
    # systemctl for the administrator's enable; the package's dependencies beforehand, so that
    # the two file lists differ by the package alone.
    installInRoot systemd
    quietly inRoot apt-get satisfy -y -qq "$(inRoot dpkg-deb -f "/build/$deb" Depends)"
    # Every path of the root with its type and link target, less the kernel's file systems, the
    # build tree, logs, caches and the package managers' own records (dpkg's maintainer scripts
    # and file lists, in /var/lib/dpkg/info, are kept).
    rootFiles() {
      inRoot find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path /build -o -path /home -o -path /root -o -path /var/log -o -path /var/cache \
        -o -path /var/lib/apt \) -prune -o -printf '%p %y %l\n' |
        grep -Ev '^/var/lib/dpkg/(status|available|lock|triggers|updates|diversions|statoverride)' |
        sort
    }
    isEnabled() {
      inRoot systemctl is-enabled "$1" 2>/dev/null || true
    }
    expectState() {
      local got
      got=$(inRoot dpkg-query -W -f '${db:Status-Abbrev}${Version}' redirector 2>/dev/null || true)
      got=${got// /}
      if [ "$got" != "$1" ]; then
        echo "debian.sh: dpkg reports '$got' for redirector, want '$1'" >&2
        return 1
      fi
    }
    expectEnabled() {
      local got
      got=$(isEnabled "$1")
      if [ "$got" != "$2" ]; then
        echo "debian.sh: $1 is '$got', want '$2'" >&2
        return 1
      fi
    }
    rootFiles >"$root/build/files.before"

    quietly inRoot sh -c "cd /build && apt-get install -y -qq ./$deb"
    expectState "ii$version"
    unitDir=$(inRoot dpkg -L redirector | sed -n 's|/redirector\.service$||p')
    echo "installed $version: $(inRoot dpkg -L redirector | grep -c .) paths, the units in $unitDir"
    for unit in redirector.service redirector-dynamic.service; do
      expectEnabled "$unit" disabled
    done
    echo "neither unit enabled: redirector.service $(isEnabled redirector.service)," \
      "redirector-dynamic.service $(isEnabled redirector-dynamic.service)"

    inRoot systemctl enable redirector.service 2>&1 | sed 's/^/administrator: /'
    quietly inRoot sh -c "cd /build && apt-get install -y -qq ./$nextDeb"
    expectState "ii$next"
    expectEnabled redirector.service enabled
    expectEnabled redirector-dynamic.service disabled
    echo "upgraded to $next: redirector.service $(isEnabled redirector.service)," \
      "redirector-dynamic.service $(isEnabled redirector-dynamic.service)"

    quietly inRoot apt-get remove -y -qq redirector
    expectState "rc$next"
    if inRoot test -e /usr/sbin/redirector -o -e "$unitDir/redirector.service"; then
      echo "debian.sh: removal left the binary or a unit" >&2
      return 1
    fi
    # Removal keeps the administrator's choice (the enablement link) for a later installation;
    # purge forgets it.
    echo "removed: dpkg state $(inRoot dpkg-query -W -f '${db:Status-Abbrev}' redirector| tr -d ' ')," \
      "no binary, no unit; kept until purge:" \
      "$(find "$root/etc/systemd" -name 'redirector*' -printf '/etc/systemd/%P ' | sed 's/ $//')"

    quietly inRoot apt-get purge -y -qq redirector
    if inRoot dpkg-query -W redirector >/dev/null 2>&1; then
      echo "debian.sh: dpkg still knows redirector after purge" >&2
      return 1
    fi
    rootFiles >"$root/build/files.after"
    if ! diff -u "$root/build/files.before" "$root/build/files.after"; then
      echo "debian.sh: purge left the root different from before the installation" >&2
      return 1
    fi
    if grep -E '/redirector[^/ ]*( |/)' "$root/build/files.after"; then
      echo "debian.sh: paths that name redirector after purge" >&2
      return 1
    fi
    echo "purged: dpkg knows no redirector, and the root's $(grep -c . "$root/build/files.after")" \
      "paths are those of before the installation: none names redirector, in $unitDir," \
      "/etc/systemd, /var/lib/systemd or anywhere else"

    echo "== autopkgtest (null runner)"
    installInRoot autopkgtest
    status=0
    inRoot sh -c "cd /build && autopkgtest ./$deb ./redirector -- null" >"$root/build/autopkgtest.log" 2>&1 ||
      status=$?
    if ((status)); then
      cat "$root/build/autopkgtest.log"
      echo "debian.sh: autopkgtest failed (status $status)" >&2
      return 1
    fi
    # The test's own lines, then autopkgtest's summary.
    grep -E '^(daemon|threads|curl): ' "$root/build/autopkgtest.log"
    sed -n '/@@@@@@ summary/,/^autopkgtest \[/{/@@@@@@ summary/p;/^autopkgtest \[/!p}' "$root/build/autopkgtest.log"
  }

  # The tests step (see the top of this file).
  testsStep() {
    # What the build and the tests need: the compiler, CMake and Ninja, liburing, GoogleTest,
    # Python for the wire tests, curl for their client checks and iproute2 for the network
    # namespace and the socket listing of theirs (they would skip those without them).
    installInRoot g++ cmake ninja-build liburing-dev libgtest-dev python3 curl iproute2
    # shellcheck disable=SC2016  # dpkg-query's own fields
    inRoot dpkg-query -W -f '  ${Package} ${Version}\n' g++ cmake ninja-build liburing-dev \
      libgtest-dev python3 curl
    inRoot g++ --version | head -n 1
    inRoot cmake -S /build/redirector -B /build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DREDIRECTOR_WERROR=ON
    inRoot cmake --build /build/tests --parallel "$jobs"
    # A test that skips itself here lacks something that the root should have had (curl, say):
    # that fails the step instead of passing it with less tested.
    noSkips() {
      if grep -E '\.\.\. skipped|\[  SKIPPED \]' "$root/build/tests/Testing/Temporary/LastTest.log"; then
        echo "debian.sh: tests skipped in the Debian root" >&2
        return 1
      fi
    }
    # Both runs end with ctest's own summary; a failure or a missing suite ends the script.
    inRoot ctest --test-dir /build/tests --output-on-failure -j2 --timeout 600 --no-tests=error -L unit
    noSkips
    inRoot ctest --test-dir /build/tests --output-on-failure -j2 --timeout 600 --no-tests=error \
      -R '^e2e\.(wire|smuggling)(\.epoll)?$'
    noSkips
  }

  for step; do
    "${step}Step"
  done
  exit 0
fi

self="$(readlink -f "$0")"
cd "$(dirname "$self")/.."
started=$SECONDS
usage="usage: scripts/debian.sh bookworm|trixie package|tests..."
suite=${1:-}
case $suite in
  bookworm | trixie) ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
shift
(($#)) || { echo "$usage" >&2; exit 2; }
steps="$*"
for step; do
  case $step in
    package | tests) ;;
    *)
      echo "debian.sh: no such step: $step" >&2
      exit 2
      ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "debian.sh: needs root (mmdebstrap's root mode, mounts, chroot)" >&2
  exit 1
fi
# scripts/deps.sh installs it; without it the stage fails rather than being left out.
command -v mmdebstrap >/dev/null || { echo "debian.sh: mmdebstrap is not installed" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/redirector-$suite.XXXXXX")"
# apt's download user must reach the root's lists and archives under it.
chmod 755 "$scratch"
cleanup() {
  local status=$? mount
  # The mounts belong to the inner part's namespace and are gone with it; should one still be
  # seen here, it is unmounted first, and the removal never crosses into another file system.
  while read -r mount; do
    umount -R "$mount" 2>/dev/null || umount -l "$mount" || true
  done < <(awk -v top="$scratch/" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  rm -rf --one-file-system "$scratch"
  printf '%s root, %s: %d s, %s\n' "$suite" "$steps" "$((SECONDS - started))" \
    "$([ "$status" -eq 0 ] && echo passed || echo "FAILED (status $status)")"
  exit "$status"
}
trap cleanup EXIT
root="$scratch/root"
mkdir -p "$scratch/sources"

# This machine's apt sources, each file as it is, with every Debian 12 suite moved on to its
# counterpart in the release asked for (bookworm -> trixie, bookworm-updates -> trixie-updates,
# bookworm-security -> trixie-security and so on; for bookworm itself, unchanged) and the same
# mirrors. Entries that name no Debian 12 suite (other vendors' repositories, say) are left out,
# and so are source entries: only binaries are needed. One-line files stay one-line files and
# deb822 files stay deb822, since mmdebstrap takes both.
python3 - "$scratch/sources" /etc/apt "$suite" <<'EOF'
import glob
import os
import re
import sys

OLD = "bookworm"
out, apt, NEW = sys.argv[1:4]


def moved(suite):
    """The suite of the release wanted for a Debian 12 one (exact names only), else None."""
    if suite == OLD or suite.startswith(OLD + "-"):
        return NEW + suite[len(OLD):]
    return None


def oneLine(text):
    kept = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        # deb [ options ] uri suite [components...]
        m = re.match(r"^(deb|deb-src)\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)(.*)$", line)
        if not m or m.group(1) != "deb" or moved(m.group(4)) is None:
            continue
        kept.append(f"deb {m.group(2) or ''}{m.group(3)} {moved(m.group(4))}{m.group(5)}")
    return "".join(line + "\n" for line in kept)


def deb822(text):
    kept = []
    for stanza in re.split(r"\n[ \t]*\n", text):
        # Fields with their continuation lines; comment lines are dropped.
        fields = []
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and fields:
                fields[-1][1] += "\n" + line
            elif ":" in line:
                name, value = line.split(":", 1)
                fields.append([name.strip(), value.strip()])
        values = {name.lower(): value for name, value in fields}
        if not fields or values.get("enabled", "yes").lower() == "no":
            continue
        if "deb" not in values.get("types", "").split():
            continue
        suites = [moved(s) for s in values.get("suites", "").split()]
        suites = [s for s in suites if s]
        if not suites:
            continue
        lines = []
        for name, value in fields:
            if name.lower() == "types":
                value = "deb"
            elif name.lower() == "suites":
                value = " ".join(suites)
            lines.append(f"{name}: {value}")
        kept.append("\n".join(lines) + "\n")
    return "\n".join(kept)


files = glob.glob(f"{apt}/sources.list") + sorted(glob.glob(f"{apt}/sources.list.d/*.list"))
files += sorted(glob.glob(f"{apt}/sources.list.d/*.sources"))
written = 0
for path in files:
    with open(path) as f:
        text = f.read()
    rewritten = deb822(text) if path.endswith(".sources") else oneLine(text)
    if not rewritten:
        continue
    with open(os.path.join(out, os.path.basename(path)), "w") as f:
        f.write(rewritten)
    written += 1
if not written:
    sys.exit(f"no apt source of this machine names a {OLD} suite: nothing to move to {NEW}")
EOF
sources=("$scratch"/sources/*)
echo "apt sources for the $suite root:"
for f in "${sources[@]}"; do
  sed 's/^/  /' "$f"
done

# The set of Debian's build daemons (essential, build-essential, apt), with the package lists
# kept for the steps' own installations.
stepStarted=$SECONDS
mmdebstrap --mode=root --variant=buildd --skip=cleanup/apt/lists --aptopt='Acquire::Retries "3"' \
  "$suite" "$root" "${sources[@]}"
echo "$suite root made in $((SECONDS - stepStarted)) s"

# A clean export of the tree: the files that git tracks, as they are in the work tree (no build
# directories, no products of an earlier package build). Outside a git checkout, the tree less
# what a build leaves.
mkdir -p "$root/build/redirector"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - | tar -C "$root/build/redirector" -xf -
else
  tar --exclude='./build*' --exclude=./.git --exclude=__pycache__ --exclude=./Testing \
    --exclude=./out --exclude=./debian/.debhelper --exclude=./debian/tmp \
    --exclude=./debian/redirector --exclude=./debian/files --exclude='./debian/*.substvars' \
    --exclude=./debian/debhelper-build-stamp -cf - . | tar -C "$root/build/redirector" -xf -
fi

stepStarted=$SECONDS
unshare --mount --propagation private -- "$self" --inside "$root" "$@"
echo "steps in the $suite root: $((SECONDS - stepStarted)) s"

# The package's files as a user gets them, checked from outside the root.
if [[ " $* " == *" package "* ]]; then
  version=$(sed -n '1s/^redirector (\([^)]*\)).*/\1/p' debian/changelog)
  bash test/packaging/check_package.sh "$root/build/redirector_${version}_$(dpkg --print-architecture).deb" .
fi
