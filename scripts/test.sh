#!/usr/bin/env bash
# The test command: installs what is missing, builds the Linux and the 32-bit Windows
# targets, and runs every test. Exits non-zero on any failure.
#
# Stages (all run by default; QUILLCAST_STAGES="linux windows" picks some):
#   linux     Linux build and the whole test suite
#   windows   the Windows build, and its test suite under Wine in a throw-away prefix
#   asan      the test suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      the test suite under ThreadSanitizer
#   fuzz      a short run of every fuzz target
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/builds.sh
source "$root/scripts/builds.sh"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
stages=${QUILLCAST_STAGES:-"linux windows asan tsan fuzz"}

want() { [[ " $stages " == *" $1 "* ]]; }
started=$(date +%s)
stamp() { echo "== $1 ($(( $(date +%s) - started )) s)"; }

bash scripts/install-deps.sh

if want linux; then
  stamp "Linux build"
  quillcast_configure "$root" linux
  ninja -C "$root/build/linux" -j "$jobs"
  stamp "Linux tests"
  ctest --test-dir "$root/build/linux" --output-on-failure -j 2 --timeout 900
fi

if want windows; then
  stamp "Windows build (i686-w64-mingw32)"
  quillcast_configure "$root" windows
  ninja -C "$root/build/windows" -j "$jobs"
  stamp "Windows tests under Wine"
  bash scripts/wine-tests.sh "$root/build/windows" "$root/build/linux"
fi

if want asan; then
  stamp "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  quillcast_configure "$root" asan
  ninja -C "$root/build/asan" -j "$jobs"
  quillcast_with_env asan ctest --test-dir "$root/build/asan" --output-on-failure -j 2 --timeout 900
fi

if want tsan; then
  stamp "ThreadSanitizer build and tests"
  quillcast_configure "$root" tsan
  ninja -C "$root/build/tsan" -j "$jobs"
  quillcast_with_env tsan ctest --test-dir "$root/build/tsan" --output-on-failure -j 2 --timeout 900
fi

if want fuzz && [ -f "$root/fuzz/CMakeLists.txt" ]; then
  stamp "fuzz targets (short runs)"
  quillcast_configure "$root" fuzz
  ninja -C "$root/build/fuzz" -j "$jobs" fuzzers
  bash scripts/fuzz.sh "$root/build/fuzz" 20
fi

stamp "all passed"
