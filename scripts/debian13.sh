#!/usr/bin/env bash
# Builds the daemon with Debian 13's compiler and libraries and runs the unit tests and the wire
# tests (on both backends) there: a Debian 13 root made from the archive that this machine's own
# apt sources name, with the suites moved on to trixie, entered with chroot. Newer g++ finds
# warnings that Debian 12's does not, and a newer liburing is what a Debian 13 build links.
#
# Needs root (mmdebstrap's root mode, the mounts, chroot). Everything lives in one scratch
# directory that is removed at the end, whatever happens: nothing is kept between runs. If the
# archive cannot be reached, mmdebstrap fails and so does this script.
#
#   scripts/debian13.sh            (scripts/test.sh runs it)
set -euo pipefail

# The part that runs in a mount namespace of its own (see below): the kernel's file systems are
# mounted into the root, the build and the tests run in it, and everything is unmounted on the way
# out. Mounts made here are private to the namespace, so none of them can show up on the host,
# nor under the scratch directory that the outer part deletes.
if [ "${1:-}" = "--inside" ]; then
  root="$2"
  mounted=()
  # shellcheck disable=SC2317  # run by the trap
  unmountAll() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount -R "${mounted[i]}" || umount -l "${mounted[i]}" || true
    done
  }
  trap unmountAll EXIT
  # /proc for the tests' look at the daemon's descriptors (which backend it runs on), /dev for
  # /dev/null and the like, /sys read-only for whatever asks about the machine.
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mounted+=("$root/proc")
  mount --rbind /dev "$root/dev"
  mounted+=("$root/dev")
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mounted+=("$root/sys")

  # A clean environment: the root's own PATH, no host settings (proxies, compilers, flags).
  inRoot() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      TMPDIR=/tmp "$@"
  }
  echo "Debian 13 root: $(cat "$root/etc/debian_version"), kernel $(uname -r)"
  # shellcheck disable=SC2016  # dpkg-query's own fields
  inRoot dpkg-query -W -f '  ${Package} ${Version}\n' g++ cmake ninja-build liburing-dev \
    libgtest-dev python3 curl
  inRoot g++ --version | head -n 1
  inRoot cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DREDIRECTOR_WERROR=ON
  inRoot cmake --build /build --parallel 2
  # A test that skips itself here lacks something that the root should have had (curl, say):
  # that fails the stage instead of passing it with less tested.
  noSkips() {
    if grep -E '\.\.\. skipped|\[  SKIPPED \]' "$root/build/Testing/Temporary/LastTest.log"; then
      echo "debian13.sh: tests skipped in the Debian 13 root" >&2
      return 1
    fi
  }
  # Both runs end with ctest's own summary; a failure or a missing suite ends the script.
  inRoot ctest --test-dir /build --output-on-failure -j2 --timeout 600 --no-tests=error -L unit
  noSkips
  inRoot ctest --test-dir /build --output-on-failure -j2 --timeout 600 --no-tests=error \
    -R '^e2e\.(wire|smuggling)(\.epoll)?$'
  noSkips
  exit 0
fi

self="$(readlink -f "$0")"
cd "$(dirname "$self")/.."
started=$SECONDS
if [ "$(id -u)" -ne 0 ]; then
  echo "debian13.sh: needs root (mmdebstrap's root mode, mounts, chroot)" >&2
  exit 1
fi
# scripts/deps.sh installs it; without it the stage fails rather than being left out.
command -v mmdebstrap >/dev/null || { echo "debian13.sh: mmdebstrap is not installed" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/redirector-debian13.XXXXXX")"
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
  printf 'Debian 13 stage: %d s, %s\n' "$((SECONDS - started))" \
    "$([ "$status" -eq 0 ] && echo passed || echo "FAILED (status $status)")"
  exit "$status"
}
trap cleanup EXIT
root="$scratch/root"
mkdir -p "$scratch/sources"

# This machine's apt sources, each file as it is, with every Debian 12 suite moved on to its
# Debian 13 counterpart (bookworm -> trixie, bookworm-updates -> trixie-updates, bookworm-security
# -> trixie-security and so on) and the same mirrors. Entries that name no Debian 12 suite (other
# vendors' repositories, say) are left out, and so are source entries: only binaries are needed.
# One-line files stay one-line files and deb822 files stay deb822, since mmdebstrap takes both.
python3 - "$scratch/sources" /etc/apt <<'EOF'
import glob
import os
import re
import sys

OLD, NEW = "bookworm", "trixie"
out, apt = sys.argv[1:3]


def moved(suite):
    """The Debian 13 suite for a Debian 12 one (exact names only), else None."""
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
echo "apt sources for the Debian 13 root:"
for f in "${sources[@]}"; do
  sed 's/^/  /' "$f"
done

# What the build and the tests need: the compiler, CMake and Ninja, liburing, GoogleTest, Python
# for the wire tests, curl for their client checks and iproute2 for the network namespace and
# the socket listing of theirs (they would skip those without them). No recommended packages, no
# documentation: only what a build uses.
packages=(g++ cmake ninja-build liburing-dev libgtest-dev libgmock-dev python3 curl iproute2)
stepStarted=$SECONDS
mmdebstrap --mode=root --variant=apt --include="$(IFS=,; echo "${packages[*]}")" \
  --aptopt='Acquire::Retries "3"' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
  trixie "$root" "${sources[@]}"
echo "Debian 13 root made in $((SECONDS - stepStarted)) s"

# The tree as it is here, without build directories or the repository itself.
mkdir "$root/src"
tar -C . --exclude='./build*' --exclude=./.git --exclude=__pycache__ --exclude=./Testing \
  --exclude=./out -cf - . | tar -C "$root/src" -xf -

stepStarted=$SECONDS
unshare --mount --propagation private -- "$self" --inside "$root"
echo "build and tests in the Debian 13 root: $((SECONDS - stepStarted)) s"
