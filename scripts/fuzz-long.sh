#!/usr/bin/env bash
# Long fuzz run: every fuzz target of BUILD_DIR in libFuzzer's fork mode with JOBS worker
# processes, until it has run EXECUTIONS inputs in all (or HOURS have passed). The corpora
# grow in BUILD_DIR/fuzz-long/<target>-corpus and are kept for the next run; crashes land in
# <target>-artifacts. Prints the executions and crashes of every target; exits non-zero on
# a crash.
#
#   scripts/fuzz-long.sh BUILD_DIR [EXECUTIONS=10000000] [JOBS=4] [HOURS=3]
#
# FUZZ_TARGETS="parse_fuzz chunk_path_fuzz" limits the run to those targets.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [EXECUTIONS] [JOBS] [HOURS]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
executions=${2:-10000000}
jobs=${3:-4}
hours=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fuzz-common.sh
source "$here/fuzz-common.sh"

targets=$(fuzz_targets "$build")
if [ -n "${FUZZ_TARGETS:-}" ]; then
  wanted=""
  for target in $targets; do
    [[ " $FUZZ_TARGETS " == *" $(basename "$target") "* ]] && wanted="$wanted $target"
  done
  targets=$wanted
fi
[ -n "$targets" ] || { echo "fuzz-long: no fuzz targets in $build/fuzz" >&2; exit 1; }
fuzz_ffmpeg_seeds "$build"

work="$build/fuzz-long"
mkdir -p "$work"

# The total inputs run so far, from fork mode's status lines ("#1234: cov: ...").
executed() { grep -ao '^#[0-9]*:' "$1" 2>/dev/null | tail -n 1 | tr -dc '0-9' || true; }

declare -A pids
for target in $targets; do
  name=$(basename "$target")
  mkdir -p "$work/$name-corpus" "$work/$name-artifacts"
  (
    cd "$work/$name-artifacts"
    # A session of its own, so that the fork-mode parent and its jobs can be ended together.
    exec setsid unshare --net "$target" $(fuzz_options "$name") -fork="$jobs" -ignore_crashes=1 \
      -max_total_time=$((hours * 3600)) -artifact_prefix="$work/$name-artifacts/" \
      "$work/$name-corpus" $(fuzz_seed_dirs "$build" "$name")
  ) >"$work/$name.log" 2>&1 &
  pids[$name]=$!
  echo "fuzz-long: $name started (pid ${pids[$name]}, $jobs jobs)"
done

running=${#pids[@]}
while [ "$running" -gt 0 ]; do
  sleep 30
  running=0
  for name in "${!pids[@]}"; do
    pid=${pids[$name]}
    kill -0 "$pid" 2>/dev/null || continue
    count=$(executed "$work/$name.log")
    if [ -n "$count" ] && [ "$count" -ge "$executions" ]; then
      kill -TERM -- "-$pid" 2>/dev/null || true
    else
      running=$((running + 1))
    fi
  done
done
wait || true

failed=0
for name in "${!pids[@]}"; do
  crashes=$(find "$work/$name-artifacts" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "fuzz-long: $name executed $(executed "$work/$name.log") inputs, $crashes crash artifacts ($work/$name-artifacts)"
  [ "$crashes" -eq 0 ] || failed=1
done
exit $failed
