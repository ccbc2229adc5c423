#!/usr/bin/env bash
# Hunts tests that fail only now and then: every test program of the Linux, ASan+UBSan and
# TSan builds, each many times over in shuffled order, under two loads:
#   busy     a busy loop on every core beside the tests (the tests get a share of the CPU)
#   pinned   the tests confined to two cores with taskset (what a 2-core CI machine sees)
# Then it lists each test that failed at least once (name, build, mode, failures out of runs)
# and exits non-zero if any did. A tool to run before stopping work, not a CI stage; on a
# 15-core machine the defaults take about 25 minutes.
#
#   bash scripts/flake-hunt.sh [options]
#     -n, --repeat N    most runs of one test program in one build and mode (default 20)
#     -t, --budget S    seconds one test program may take in one build and mode: a slow one
#                       (the real-stream and end-to-end programs) gets fewer runs, at least
#                       one (default 60)
#     -b, --builds L    builds, e.g. "linux tsan" (default "linux asan tsan")
#     -m, --modes L     loads, e.g. "pinned" (default "busy pinned")
#     -c, --cores A,B   cores of the pinned mode (default the last two)
#     -j, --jobs N      test programs at once (default 2, as scripts/test.sh runs them)
#     -p, --programs RE only the test programs whose name matches the extended regex
#     --no-build        use the build trees as they are
#
# Logs and results go to build/flake-hunt/; each log holds gtest's shuffle seed, so a failing
# order can be run again with --gtest_shuffle --gtest_random_seed=SEED.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/builds.sh
source "$root/scripts/builds.sh"

repeat=20
budget=60
builds="linux asan tsan"
modes="busy pinned"
cores=""
jobs=2
programs=""
build_first=1

usage() { sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    -n|--repeat) repeat=$2; shift 2 ;;
    -t|--budget) budget=$2; shift 2 ;;
    -b|--builds) builds=$2; shift 2 ;;
    -m|--modes) modes=$2; shift 2 ;;
    -c|--cores) cores=$2; shift 2 ;;
    -j|--jobs) jobs=$2; shift 2 ;;
    -p|--programs) programs=$2; shift 2 ;;
    --no-build) build_first=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "flake-hunt: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

ncpu=$(nproc)
if [ -z "$cores" ]; then
  if [ "$ncpu" -ge 2 ]; then cores="$((ncpu - 2)),$((ncpu - 1))"; else cores=0; fi
fi
for mode in $modes; do
  case "$mode" in busy|pinned) ;; *) echo "flake-hunt: no mode named $mode" >&2; exit 2 ;; esac
done
if [[ " $modes " == *" pinned "* ]] && ! command -v taskset >/dev/null 2>&1; then
  echo "flake-hunt: taskset is missing (util-linux)" >&2
  exit 1
fi

out="$root/build/flake-hunt"
rm -rf "$out"
mkdir -p "$out"
results="$out/results.tsv"
: >"$results"
started=$(date +%s)
stamp() { echo "== $1 ($(( $(date +%s) - started )) s)"; }

busy_pids=()
stop_busy() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
trap stop_busy EXIT
start_busy() {
  for _ in $(seq "$ncpu"); do
    bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}

# The test programs of a build as ctest knows them, one a line, fields split by US (0x1f):
# name, 1 when it must run alone, its environment (split by RS, 0x1e), its directory and its
# command line (split by RS).
list_tests() {
  ctest --test-dir "$1" --show-only=json-v1 | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    print("\x1f".join([test["name"], "1" if props.get("RUN_SERIAL") else "0",
                       "\x1e".join(props.get("ENVIRONMENT", [])), props.get("WORKING_DIRECTORY", "."),
                       "\x1e".join(test["command"])]))
'
}

# One run of a test program: repeat count, then the fields of list_tests. Output appended to
# the log; the exit code is the program's.
run_program() {
  local build=$1 mode=$2 count=$3 log=$4 env=$5 dir=$6 command=$7
  local -a vars args prefix=()
  IFS=$'\x1e' read -r -a vars <<<"$env"
  IFS=$'\x1e' read -r -a args <<<"$command"
  [ "$mode" = pinned ] && prefix=(taskset -c "$cores")
  (cd "$dir" && env "${vars[@]}" bash -c 'source "$0"; quillcast_with_env "$@"' "$root/scripts/builds.sh" "$build" \
    "${prefix[@]}" timeout 3600 "${args[@]}" --gtest_shuffle --gtest_repeat="$count" --gtest_color=no) >>"$log" 2>&1
}

# Runs a test program as often as the budget allows and writes one results line per test
# that failed (test, build, mode, failures, runs) and one for a run that ended abnormally.
hunt_program() {
  local build=$1 mode=$2 name=$3 env=$4 dir=$5 command=$6
  local log="$out/$build-$mode/$name.log"
  mkdir -p "$out/$build-$mode"
  : >"$log"
  local rc=0 t0 elapsed runs
  t0=$(date +%s)
  run_program "$build" "$mode" 1 "$log" "$env" "$dir" "$command" || rc=$?
  elapsed=$(( $(date +%s) - t0 ))
  [ "$elapsed" -lt 1 ] && elapsed=1
  runs=$(( budget / elapsed ))
  [ "$runs" -gt "$repeat" ] && runs=$repeat
  [ "$runs" -lt 1 ] && runs=1
  if [ "$runs" -gt 1 ] && [ "$rc" -le 1 ]; then
    local rc2=0
    run_program "$build" "$mode" $((runs - 1)) "$log" "$env" "$dir" "$command" || rc2=$?
    [ "$rc2" -gt "$rc" ] && rc=$rc2
  fi
  # gtest's line for each failed test: "[  FAILED  ] Suite.Name (12 ms)", with ", where ..."
  # for a parameterised one; the summary repeats the names without the time.
  local failed
  failed=$(sed -n -E 's/^\[  FAILED  \] ([^ ,]+)(, where .*)? \([0-9]+ ms\)$/\1/p' "$log" | sort | uniq -c || true)
  while read -r n test; do
    [ -n "$test" ] && printf '%s\t%s\t%s\t%s\t%s\n' "$test" "$build" "$mode" "$n" "$runs" >>"$results"
  done <<<"$failed"
  if [ "$rc" -gt 1 ] || { [ "$rc" -eq 1 ] && [ -z "$failed" ]; }; then
    local last
    last=$(sed -n -E 's/^\[ RUN      \] (.*)$/\1/p' "$log" | tail -1)
    printf '%s\t%s\t%s\t%s\t%s\n' "$name: ended with status $rc${last:+ in $last}" "$build" "$mode" 1 "$runs" >>"$results"
  fi
  printf '   %-28s %-6s %-6s %3d runs, %ss for the first\n' "$name" "$build" "$mode" "$runs" "$elapsed"
}

for build in $builds; do
  dir="$root/build/$build"
  if [ "$build_first" -eq 1 ]; then
    stamp "build $build"
    [ -f "$dir/build.ninja" ] || quillcast_configure "$root" "$build" >/dev/null
    ninja -C "$dir" -j 4 >/dev/null
  elif [ ! -f "$dir/build.ninja" ]; then
    echo "flake-hunt: no build tree $dir (drop --no-build)" >&2
    exit 1
  fi
  mapfile -t tests < <(list_tests "$dir")
  for mode in $modes; do
    stamp "$build, $mode"
    [ "$mode" = busy ] && start_busy
    serial=()
    for line in "${tests[@]}"; do
      IFS=$'\x1f' read -r name alone env wd command <<<"$line"
      if [ -n "$programs" ] && ! [[ "$name" =~ $programs ]]; then continue; fi
      if [ "$alone" = 1 ]; then
        serial+=("$line")
        continue
      fi
      while [ "$(jobs -rp | wc -l)" -ge "$((jobs + ${#busy_pids[@]}))" ]; do wait -n || true; done
      hunt_program "$build" "$mode" "$name" "$env" "$wd" "$command" &
    done
    # Everything but the busy loops.
    for pid in $(jobs -rp); do
      [[ " ${busy_pids[*]} " == *" $pid "* ]] || wait "$pid" || true
    done
    for line in "${serial[@]}"; do
      IFS=$'\x1f' read -r name alone env wd command <<<"$line"
      hunt_program "$build" "$mode" "$name" "$env" "$wd" "$command"
    done
    stop_busy
  done
done

stamp "done"
if [ ! -s "$results" ]; then
  echo "flake-hunt: no test failed"
  exit 0
fi
echo "flake-hunt: tests that failed at least once (logs in $out/BUILD-MODE/PROGRAM.log):"
printf '%-70s %-6s %-6s %s\n' "test" "build" "mode" "failed/runs"
sort "$results" | while IFS=$'\t' read -r test build mode n runs; do
  printf '%-70s %-6s %-6s %s/%s\n' "$test" "$build" "$mode" "$n" "$runs"
done
exit 1
