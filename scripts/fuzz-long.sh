#!/usr/bin/env bash
# Long fuzz run: every fuzz target of BUILD_DIR, all at once, each with JOBS libFuzzer
# workers that share one growing corpus (BUILD_DIR/fuzz-long/<target>-corpus, kept for the
# next run) for MINUTES minutes. Crashes land in <target>-artifacts. At the end it prints,
# per target, the inputs executed by all its workers and the crash artifacts; it exits
# non-zero when there is one. Ten million executions of a target take roughly
# 10000000 / (JOBS * its rate per worker) seconds; the rates are in the workers' logs.
#
#   scripts/fuzz-long.sh BUILD_DIR [MINUTES=30] [JOBS=4]
#
# FUZZ_TARGETS="parse_fuzz chunk_path_fuzz" limits the run to those targets.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [MINUTES] [JOBS]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
minutes=${2:-30}
jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../fuzz/fuzz-common.sh
source "$here/../fuzz/fuzz-common.sh"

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
stamp=$(date +%Y%m%d-%H%M%S)
pids=()
names=()
for target in $targets; do
  name=$(basename "$target")
  corpus="$work/$name-corpus"
  artifacts="$work/$name-artifacts"
  logs="$work/$name-logs-$stamp"
  mkdir -p "$corpus" "$artifacts" "$logs"
  touch "$logs/started"  # tells this run's artifacts from those of earlier runs
  (
    # The workers write their logs (fuzz-N.log) into the current directory.
    cd "$logs"
    exec unshare --net "$target" $(fuzz_options "$name") -jobs="$jobs" -workers="$jobs" \
      -max_total_time=$((minutes * 60)) -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" $(fuzz_seed_dirs "$build" "$name")
  ) >"$logs/main.log" 2>&1 &
  pids+=($!)
  names+=("$name")
  echo "fuzz-long: $name: $jobs workers for $minutes min, logs in $logs"
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

failed=0
for name in "${names[@]}"; do
  logs="$work/$name-logs-$stamp"
  executed=$(cat "$logs"/fuzz-*.log 2>/dev/null | grep -ao 'stat::number_of_executed_units: [0-9]*' | awk '{s += $2} END {print s + 0}')
  crashes=$(find "$work/$name-artifacts" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$logs/started" | wc -l)
  echo "fuzz-long: $name executed $executed inputs; $crashes new crash artifacts in $work/$name-artifacts"
  [ "$crashes" -eq 0 ] || failed=1
done
exit $failed
