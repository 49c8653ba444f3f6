#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a number of seconds on
# its seed corpus (and any saved regressions), with the HTTP dictionary where it helps. New inputs
# go to a scratch directory, never into the repository. Exits non-zero on any finding: a crash, a
# sanitizer report, a leak, a time-out or running out of memory.
#
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
#
# Targets: connection redirect_host target_url command_line (default: all, one after another).
# FUZZ_SCRATCH=dir keeps the new corpus entries, logs and findings there. Without it they go to a
# new temporary directory, which is removed at the end unless a target found something: then it
# stays, and its name is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if [[ $# -gt 0 ]]; then shift; fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(connection redirect_host target_url command_line)
fi

# Inputs long enough for several pipelined heads; heads beyond the size limit and long bodies
# come from the connection fuzzer's repeated pieces, not from long inputs.
declare -A maxLen=([connection]=8192 [redirect_host]=512 [target_url]=4096 [command_line]=1024)
declare -A dict=([connection]=1 [redirect_host]=1 [target_url]=1 [command_line]=0)

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DREDIRECTOR_FUZZ=ON \
  -DREDIRECTOR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}" -j2

scratch=${FUZZ_SCRATCH:-}
if [[ -z $scratch ]]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/redirector-fuzz.XXXXXX")
  # Kept only after a finding (status 1); gone after a clean run, a bad argument or an interrupt.
  trap 'status=$?; [[ $status -eq 1 ]] || rm -rf "$scratch"; exit $status' EXIT
fi
status=0
for t in "${targets[@]}"; do
  if [[ -z ${maxLen[$t]:-} ]]; then
    echo "fuzz.sh: no such target: $t" >&2
    exit 2
  fi
  work="$scratch/$t"
  mkdir -p "$work/corpus" "$work/findings"
  dirs=("$work/corpus" "test/fuzz/corpus/$t")
  if [[ -d "test/fuzz/regressions/$t" ]]; then dirs+=("test/fuzz/regressions/$t"); fi
  args=(-max_total_time="$seconds" -max_len="${maxLen[$t]}" -timeout=10 -rss_limit_mb=2048
    -artifact_prefix="$work/findings/" -print_final_stats=1)
  if [[ ${dict[$t]} == 1 ]]; then args+=(-dict=test/fuzz/http.dict); fi

  echo "== $t: ${seconds}s"
  rc=0
  "$build/test/fuzz/${t}_fuzz" "${args[@]}" "${dirs[@]}" >"$work/log" 2>&1 || rc=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$work/log" || true
  echo "   new corpus entries: $(find "$work/corpus" -type f | wc -l)"
  if [[ $rc -ne 0 || -n $(ls -A "$work/findings") ]]; then
    echo "   FINDING (exit status $rc): see $work/log and $work/findings/" >&2
    grep -E 'ERROR|runtime error|_fuzz: |SUMMARY' "$work/log" | head -5 >&2 || true
    status=1
  fi
done
if [[ -n ${FUZZ_SCRATCH:-} || $status -ne 0 ]]; then echo "scratch: $scratch"; fi
exit $status
