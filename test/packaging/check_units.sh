#!/usr/bin/env bash
# Checks the two systemd units as systemd itself reads them, and the daemon against them:
#
# 1. systemd-analyze verify: syntax, known settings, the binary and the man page they name.
# 2. systemd-analyze security --offline: the exposure score may not rise above what the units
#    reach today, so that a loosened sandbox fails here.
# 3. The settings that users rely on: started once the daemon reports ready (which takes an
#    AF_UNIX socket), restart on failure but not after exit status 2, explicit descriptor and task
#    limits, root with the identity capabilities in the first unit, a dynamic user with only the
#    bind capability in the second.
# 4. The daemon accepts the command line of each unit.
# 5. Every system call that the daemon makes while it starts, drops privileges, reports ready and
#    serves is one that the unit's system call filter allows (traced with strace, when it is
#    installed).
#
# usage: check_units.sh UNIT_DIR MAN_PAGE BINARY
set -euo pipefail

units_dir=$1
man_page=$2
binary=$(realpath "$3")

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed"
  exit 77
fi

# The exposure that each unit reaches, on systemd-analyze's scale of 0 to 100 (it prints a tenth
# of it). Lower it when a unit gets tighter; never raise it to make a check pass.
declare -A max_exposure=([redirector.service]=21 [redirector-dynamic.service]=14)

work=$(mktemp -d "${TMPDIR:-/tmp}/redirector-units.XXXXXX")
# strace and the daemon that it traces run in a process group of their own, so that both end
# together: a tracer that is killed alone lets its tracee run on.
trace_group=""
end_trace() {
  if [[ -n $trace_group ]]; then
    kill -KILL -- "-$trace_group" 2>/dev/null || true
    wait "$trace_group" 2>/dev/null || true
    trace_group=""
  fi
}
cleanup() {
  end_trace
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The units name /usr/sbin/redirector; the copies checked here name the binary under test and
# differ from the originals in nothing else.
mkdir -p "$work/units" "$work/man/man8"
cp "$man_page" "$work/man/man8/redirector.8"
units=()
for unit in redirector.service redirector-dynamic.service; do
  sed "s|^ExecStart=/usr/sbin/redirector |ExecStart=$binary |" "$units_dir/$unit" >"$work/units/$unit"
  changed=$(diff "$units_dir/$unit" "$work/units/$unit" | grep -c '^>' || true)
  if [[ $changed -ne 1 ]]; then
    fail "$unit: expected exactly one ExecStart=/usr/sbin/redirector line, rewrote $changed"
  fi
  units+=("$work/units/$unit")
done

echo "== systemd-analyze verify"
# Any message counts: systemd only warns about unknown or misspelt settings and ignores them.
if ! output=$(MANPATH="$work/man" timeout 60 systemd-analyze verify "${units[@]}" 2>&1); then
  fail "systemd-analyze verify failed"
fi
if [[ -n $output ]]; then
  echo "$output"
  fail "systemd-analyze verify reported problems"
fi

echo "== systemd-analyze security --offline=true"
for unit in "${!max_exposure[@]}"; do
  report=$(timeout 60 systemd-analyze security --offline=true --threshold="${max_exposure[$unit]}" \
    "$work/units/$unit" 2>&1) || fail "$unit: exposure above ${max_exposure[$unit]}"
  grep 'Overall exposure level' <<<"$report" || fail "$unit: no exposure level in: $report"
done

echo "== settings"
# The value that systemd ends up with for a setting: the last assignment wins.
setting() { grep -E "^$2=" "$work/units/$1" | tail -n 1 | cut -d= -f2-; }
expect() {
  local unit=$1 name=$2 want=$3 got
  got=$(setting "$unit" "$name")
  [[ $got == "$want" ]] || fail "$unit: $name is '$got', want '$want'"
}
for unit in redirector.service redirector-dynamic.service; do
  # Ready when the daemon says so, and only the daemon may say it; a unit that refused AF_UNIX
  # would never hear it and fail at its start time-out.
  expect "$unit" Type notify
  expect "$unit" NotifyAccess main
  [[ " $(setting "$unit" RestrictAddressFamilies) " == *" AF_UNIX "* ]] ||
    fail "$unit: RestrictAddressFamilies leaves out AF_UNIX, which the readiness datagram needs"
  expect "$unit" Restart on-failure
  expect "$unit" RestartPreventExitStatus 2
  [[ $(setting "$unit" LimitNOFILE) =~ ^[0-9]+$ ]] || fail "$unit: no explicit LimitNOFILE"
  [[ $(setting "$unit" TasksMax) =~ ^[0-9]+$ ]] || fail "$unit: no explicit TasksMax"
  expect "$unit" NoNewPrivileges yes
done
[[ -z $(setting redirector.service User)$(setting redirector.service DynamicUser) ]] ||
  fail "redirector.service must start as root, so that the daemon drops itself"
for cap in CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID; do
  [[ " $(setting redirector.service CapabilityBoundingSet) " == *" $cap "* ]] ||
    fail "redirector.service: $cap missing from CapabilityBoundingSet"
done
expect redirector-dynamic.service DynamicUser yes
expect redirector-dynamic.service CapabilityBoundingSet CAP_NET_BIND_SERVICE
expect redirector-dynamic.service AmbientCapabilities CAP_NET_BIND_SERVICE

echo "== command lines"
# Parsing stops at -h with the usage text and status 0, after the unit's own options have been
# read: a misspelt option would end with status 2, which the units never restart.
for unit in redirector.service redirector-dynamic.service; do
  read -r -a argv <<<"$(setting "$unit" ExecStart)"
  if ! timeout 10 "${argv[@]}" -h 2>/dev/null; then
    fail "$unit: the daemon refuses its command line: ${argv[*]}"
  fi
done

echo "== system calls against the filters"
# The port allocator of the black-box tests: no other test is given the same port.
allocator=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../e2e/support.py
free_port() {
  python3 "$allocator"
}
# Runs the daemon under strace, started through the given command (none: as this process is),
# sends it a few requests and writes the names of the system calls that it made, from its own
# execve on, to $work/calls.$1. NOTIFY_SOCKET names an abstract socket that nobody holds: the
# daemon makes every call of its readiness report, which then goes nowhere.
trace() {
  local name=$1
  shift
  local port target
  port=$(free_port)
  target=$(free_port)
  : >"$work/stderr.$name"
  NOTIFY_SOCKET="@redirector-units-$$-$name" setsid strace -f -qq -o "$work/trace.$name" "$@" \
    "$binary" -listen-port "$port" \
    -target-port "$target" 2>"$work/stderr.$name" &
  trace_group=$!
  for _ in $(seq 100); do
    grep -q 'HTTP redirect listening' "$work/stderr.$name" && break
    kill -0 "$trace_group" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q 'HTTP redirect listening' "$work/stderr.$name"; then
    fail "$name: the traced daemon did not start: $(cat "$work/stderr.$name")"
  else
    curl -q -s -o /dev/null -o /dev/null --noproxy '*' --max-time 5 \
      "http://127.0.0.1:$port/login?x=1" "http://127.0.0.1:$port/second" || fail "$name: no redirect from the traced daemon"
    curl -q -s -o /dev/null --noproxy '*' --max-time 5 -X OPTIONS --request-target '*' \
      "http://[::1]:$port/" || fail "$name: no reply to OPTIONS * from the traced daemon"
  fi
  end_trace
  # Lines look like "1234 openat(AT_FDCWD, ...) = 3"; strace writes "+++ killed" lines too.
  awk -v exec="execve(\"$binary\"" 'index($0, exec) { on = 1 } on' "$work/trace.$name" |
    sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' | sort -u >"$work/calls.$name"
  [[ -s $work/calls.$name ]] || fail "$name: no system calls traced"
}
# The calls that a unit's filter lets through: the groups it allows, less the ones it refuses,
# plus single calls allowed again, all expanded by systemd-analyze itself.
allowed() {
  python3 - "$@" <<'EOF'
import subprocess, sys

def expand(entry, seen={}):
    if not entry.startswith("@"):
        return {entry}
    if entry not in seen:
        listing = subprocess.run(["systemd-analyze", "syscall-filter", entry], check=True,
                                 capture_output=True, text=True, timeout=60).stdout
        names = set()
        for line in listing.splitlines()[1:]:
            line = line.strip()
            if line and not line.startswith("#"):
                names |= expand(line)
        seen[entry] = names
    return seen[entry]

allow, deny, again = (set().union(*map(expand, arg.split())) if arg else set() for arg in sys.argv[1:])
print("\n".join(sorted((allow - deny) | again)))
EOF
}
check_calls() {
  local unit=$1 name=$2 filters
  mapfile -t filters < <(grep -E '^SystemCallFilter=' "$work/units/$unit" | cut -d= -f2-)
  # The units use the form: an allow list, a deny list with ~, and calls allowed again.
  allowed "${filters[0]}" "${filters[1]#\~}" "${filters[2]:-}" >"$work/allowed.$unit"
  refused=$(comm -23 "$work/calls.$name" "$work/allowed.$unit" | tr '\n' ' ')
  if [[ -n $refused ]]; then
    fail "$unit: its filter refuses calls that the daemon makes: $refused"
  else
    echo "$unit: $(wc -l <"$work/calls.$name") distinct calls, all allowed"
  fi
}
if ! command -v strace >/dev/null || ! command -v curl >/dev/null; then
  echo "skipped: strace or curl is not installed"
elif [[ $(id -u) -ne 0 ]]; then
  # Without root the drop cannot be traced; the dynamic unit's case is this process's own.
  trace user
  check_calls redirector-dynamic.service user
else
  trace root
  check_calls redirector.service root
  trace dynamic setpriv --reuid=65534 --regid=65534 --clear-groups
  check_calls redirector-dynamic.service dynamic
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all unit checks passed"
