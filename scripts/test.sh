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
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
stages=${QUILLCAST_STAGES:-"linux windows asan tsan fuzz"}

want() { [[ " $stages " == *" $1 "* ]]; }
started=$(date +%s)
stamp() { echo "== $1 ($(( $(date +%s) - started )) s)"; }

bash scripts/install-deps.sh

if want linux; then
  stamp "Linux build"
  cmake -S "$root" -B "$root/build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ninja -C "$root/build/linux" -j "$jobs"
  stamp "Linux tests"
  ctest --test-dir "$root/build/linux" --output-on-failure -j 2 --timeout 900
fi

if want windows; then
  stamp "Windows build (i686-w64-mingw32)"
  cmake -S "$root" -B "$root/build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
  ninja -C "$root/build/windows" -j "$jobs"
  stamp "Windows tests under Wine"
  bash scripts/wine-tests.sh "$root/build/windows" "$root/build/linux"
fi

if want asan; then
  stamp "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUILLCAST_SANITIZE=address,undefined -DQUILLCAST_BENCH=OFF
  ninja -C "$root/build/asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/asan" --output-on-failure -j 2 --timeout 900
fi

if want tsan; then
  stamp "ThreadSanitizer build and tests"
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUILLCAST_SANITIZE=thread -DQUILLCAST_BENCH=OFF
  ninja -C "$root/build/tsan" -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$root/build/tsan" --output-on-failure -j 2 --timeout 900
fi

if want fuzz && [ -f "$root/fuzz/CMakeLists.txt" ]; then
  stamp "fuzz targets (short runs)"
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLCAST_FUZZ=ON -DQUILLCAST_TESTS=OFF -DQUILLCAST_BENCH=OFF
  ninja -C "$root/build/fuzz" -j "$jobs"
  bash scripts/fuzz.sh "$root/build/fuzz" 20
fi

stamp "all passed"
