#!/usr/bin/env bash
# Short fuzz run: every fuzz target of BUILD_DIR for SECONDS_PER_TARGET seconds, starting
# from its seed corpus (written by the build into BUILD_DIR/fuzz-corpus) plus streams that
# ffmpeg makes when it is installed. Exits non-zero when a target crashes or cannot run.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS_PER_TARGET" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../fuzz/fuzz-common.sh
source "$here/../fuzz/fuzz-common.sh"

targets=$(fuzz_targets "$build")
if [ -z "$targets" ]; then
  echo "fuzz: no fuzz targets in $build/fuzz" >&2
  exit 1
fi
fuzz_ffmpeg_seeds "$build"

work="$build/fuzz-run"
mkdir -p "$work"
failed=0
for target in $targets; do
  name=$(basename "$target")
  corpus="$work/$name-corpus"
  artifacts="$work/$name-artifacts"
  mkdir -p "$corpus" "$artifacts"
  log="$work/$name.log"
  mark="$work/$name.started"
  touch "$mark"  # tells this run's artifacts from those of earlier runs
  echo "fuzz: $name for $seconds s"
  set +e
  fuzz_isolated "$target" $(fuzz_options "$name") -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" $(fuzz_seed_dirs "$build" "$name") >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' || true)
  found=$(find "$artifacts" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$mark" | wc -l)
  if [ $rc -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "fuzz: $name FAILED (exit $rc); the end of its log ($log):" >&2
    tail -n 60 "$log" >&2
    failed=1
  else
    echo "fuzz: $name ran ${runs:-?} inputs, no crash"
  fi
done
exit $failed
