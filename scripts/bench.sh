#!/usr/bin/env bash
# The benchmark in one command: builds quillcast-bench and quillcast (RelWithDebInfo), makes
# the input streams with ffmpeg once into a cache directory, states the machine's load and
# the commit, and runs the benchmark: the data path against libavformat and the ring copy in
# interleaved rounds (a program stream, a system stream, the program stream's streams in a
# transport stream, and an H.264 + AAC transport stream), then `quillcast receive` against
# ffmpeg's UDP input over loopback at 32768-, 2048- and 1316-byte datagrams, each at its
# default socket buffer and at a large one (about 30 minutes; --quick: about 2.5;
# --no-large-buffer: the defaults only).
#
#   scripts/bench.sh [quillcast-bench options...]   (quillcast-bench --help lists them)
#   QUILLCAST_BENCH_BUILD  build directory (default build/bench)
#   QUILLCAST_BENCH_CACHE  where the streams are kept (default <build>/bench-cache)
#
# Run as root, it runs in a network namespace of its own, so that its UDP ports meet no other
# program's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${QUILLCAST_BENCH_NETNS:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  export QUILLCAST_BENCH_NETNS=1
  exec unshare -n sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

build=${QUILLCAST_BENCH_BUILD:-$root/build/bench}
cache=${QUILLCAST_BENCH_CACHE:-$build/bench-cache}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6

command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is needed to make the input streams" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLCAST_TESTS=OFF -DQUILLCAST_BENCH=ON >/dev/null
ninja -C "$build" -j "$jobs" quillcast_bench quillcast_tool quillcast >/dev/null

mkdir -p "$cache"
mpeg2="$cache/mpeg2-program-stream.mpg"
mpeg1="$cache/mpeg1-system-stream.mpg"
long="$cache/long-program-stream.mpg"
# MPEG-2 video at 7 Mbit/s with MPEG audio and AC-3: 75 s, about 69 MiB.
if [ ! -s "$mpeg2" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -f lavfi -i "sine=frequency=660:sample_rate=48000" -t 75 -map 0:v -map 1:a -map 2:a \
    -c:v mpeg2video -b:v 7M -minrate 7M -maxrate 7M -bufsize 1835k \
    -c:a:0 mp2 -b:a:0 192k -ac:a:0 2 -c:a:1 ac3 -b:a:1 448k -ac:a:1 2 -f vob "$mpeg2.part"
  mv "$mpeg2.part" "$mpeg2"
fi
# The same streams in a transport stream (ffmpeg's mpegts muxer), for the transport section.
transport="$cache/mpeg2-transport-stream.ts"
if [ ! -s "$transport" ]; then
  ffmpeg -hide_banner -loglevel error -y -i "$mpeg2" -map 0 -c copy -f mpegts "$transport.part"
  mv "$transport.part" "$transport"
fi
# H.264 at 7 Mbit/s (720p, 25 frames/s, a key frame every 2 s) with AAC, as a broadcast
# carries them: 60 s, about 53 MiB. The noise keeps the encoder at its rate on a test picture.
h264="$cache/h264-aac-transport-stream.ts"
if [ ! -s "$h264" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25,noise=alls=12:allf=t" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 60 -map 0:v -map 1:a -c:v libx264 -preset veryfast -threads 4 -pix_fmt yuv420p -g 50 \
    -b:v 7M -maxrate 7M -bufsize 7M -c:a aac -b:a 128k -ac 2 -f mpegts "$h264.part"
  mv "$h264.part" "$h264"
fi
# MPEG-1 video at 3 Mbit/s with MPEG audio: 40 s, about 15 MiB.
if [ ! -s "$mpeg1" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=352x288:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 40 \
    -map 0:v -map 1:a -c:v mpeg1video -b:v 3M -minrate 3M -maxrate 3M -bufsize 1835k \
    -c:a mp2 -b:a 192k -f mpeg "$mpeg1.part"
  mv "$mpeg1.part" "$mpeg1"
fi
# For the receivers: 20 s at 100 Mbit/s are 250 MB, so 250 s of an 8 Mbit/s DVD-like
# stream (about 260 MiB), sent from its start at each rate.
if [ ! -s "$long" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -f lavfi -i "sine=frequency=660:sample_rate=48000" -t 250 -map 0:v -map 1:a -map 2:a \
    -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835k \
    -c:a:0 mp2 -b:a:0 192k -ac:a:0 2 -c:a:1 ac3 -b:a:1 448k -ac:a:1 2 -f vob "$long.part"
  mv "$long.part" "$long"
fi

echo "== machine: $(nproc) CPUs; $(uptime)"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  echo "== commit: $(git -C "$root" log -1 --format='%h %s')$(git -C "$root" diff --quiet HEAD -- src platform tools bench || echo ' (with changes not committed)')"
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
QUILLCAST_LOG_DIR="$logs" "$build/bench/quillcast-bench" --tool "$build/tools/quillcast/quillcast" \
  --loopback-stream "$long" --transport-stream "$transport" --h264-transport-stream "$h264" "$@" "$mpeg2" "$mpeg1"
echo "== machine at the end: $(uptime)"
