#!/usr/bin/env bash
# The Windows tests under Wine, in a throw-away Wine prefix of their own (never the user's):
#   1. the unit suite of the Windows build, with ctest (the test programs run under wine),
#      which includes the Windows-only programs: registration through regsvr32, the filter in
#      the system's filter graph manager, the logs on drive C:;
#   2. quillcast.exe under Wine against the Linux quillcast on the same ffmpeg streams;
#   3. a player under Wine that opens a udp:// address through the registered protocol, and
#      the system's decoders on what its pins delivered (the MPEG Audio Decoder in the graph,
#      the Media Foundation H.264 and AAC decoders on the samples).
#
#   bash scripts/wine-tests.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR]
#
# Defaults: build/windows and build/linux. A build directory that does not exist yet is
# configured and built. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

windows_build=$(realpath -m "${1:-$root/build/windows}")
linux_build=$(realpath -m "${2:-$root/build/linux}")

for tool in wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "wine-tests: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

started=$(date +%s)
stamp() { echo "== $1 ($(( $(date +%s) - started )) s)"; }

if [ ! -f "$windows_build/build.ninja" ]; then
  cmake -S "$root" -B "$windows_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
fi
stamp "Windows build (i686-w64-mingw32): $windows_build"
ninja -C "$windows_build" -j "$jobs"

if [ ! -f "$linux_build/build.ninja" ]; then
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
stamp "Linux side of the comparison: $linux_build"
ninja -C "$linux_build" -j "$jobs" wine_demux_tests wine_player_tests quillcast_tool quillcast

# The prefix and its wineserver belong to this run alone.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quillcast-wine.XXXXXX")
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No display: console programs only, and no installer prompts for Mono or Gecko.
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

stamp "Wine prefix $WINEPREFIX"
WINEDLLOVERRIDES="mscoree=d;mshtml=d" wineboot -i >/dev/null 2>&1
wineserver -w

# One program at a time: every test program writes the same two logs on drive C:, and some
# read back the lines they caused.
stamp "Windows unit suite and Windows-only tests (ctest under wine)"
ctest --test-dir "$windows_build" --output-on-failure -j 1 --timeout 900

stamp "quillcast.exe under Wine against the Linux build"
QUILLCAST_WINDOWS_BUILD_DIR="$windows_build" "$linux_build/tests/windows/wine_demux_tests"

stamp "a player under Wine opens a udp:// address (Sample Grabber, Null Renderer, Run only; the system's decoders)"
QUILLCAST_WINDOWS_BUILD_DIR="$windows_build" "$linux_build/tests/windows/wine_player_tests"

stamp "Wine tests passed"
