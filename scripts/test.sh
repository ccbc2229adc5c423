#!/usr/bin/env bash
# The test command: installs what is missing, builds the Linux and the 32-bit Windows
# targets, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

bash scripts/install-deps.sh

echo "== Linux build"
cmake -S "$root" -B "$root/build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$root/build/linux" -j "$jobs"

echo "== Linux tests"
ctest --test-dir "$root/build/linux" --output-on-failure -j 2 --timeout 900

echo "== Windows build (i686-w64-mingw32)"
cmake -S "$root" -B "$root/build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
ninja -C "$root/build/windows" -j "$jobs"

echo "== all passed"
