#!/usr/bin/env bash
# The benchmark in one command: builds quillcast-bench and quillcast (Release), makes the
# input streams with ffmpeg once into a cache directory, runs the benchmark (data path
# against libavformat and memcpy, then the loopback road), and measures the end-to-end
# figure through `quillcast demux` over loopback UDP with 32768-byte datagrams.
#
#   scripts/bench.sh [quillcast-bench options...]
#   QUILLCAST_BENCH_BUILD  build directory (default build/bench)
#   QUILLCAST_BENCH_CACHE  where the streams are kept (default <build>/bench-cache)
#   QUILLCAST_BENCH_RATES  --rate values for `quillcast demux` (default "150 190 200 250")
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QUILLCAST_BENCH_BUILD:-$root/build/bench}
cache=${QUILLCAST_BENCH_CACHE:-$build/bench-cache}
rates=${QUILLCAST_BENCH_RATES:-"150 190 200 250"}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is needed to make the input streams" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLCAST_TESTS=OFF -DQUILLCAST_BENCH=ON >/dev/null
ninja -C "$build" -j "$jobs" quillcast_bench quillcast_tool quillcast >/dev/null

mkdir -p "$cache"
mpeg2="$cache/mpeg2-program-stream.mpg"
mpeg1="$cache/mpeg1-system-stream.mpg"
# MPEG-2 video at 7 Mbit/s with MPEG audio and AC-3: 75 s, about 69 MiB.
if [ ! -s "$mpeg2" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -f lavfi -i "sine=frequency=660:sample_rate=48000" -t 75 -map 0:v -map 1:a -map 2:a \
    -c:v mpeg2video -b:v 7M -minrate 7M -maxrate 7M -bufsize 1835k \
    -c:a:0 mp2 -b:a:0 192k -ac:a:0 2 -c:a:1 ac3 -b:a:1 448k -ac:a:1 2 -f vob "$mpeg2.part"
  mv "$mpeg2.part" "$mpeg2"
fi
# MPEG-1 video at 3 Mbit/s with MPEG audio: 40 s, about 15 MiB.
if [ ! -s "$mpeg1" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=352x288:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 40 \
    -map 0:v -map 1:a -c:v mpeg1video -b:v 3M -minrate 3M -maxrate 3M -bufsize 1835k \
    -c:a mp2 -b:a 192k -f mpeg "$mpeg1.part"
  mv "$mpeg1.part" "$mpeg1"
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
QUILLCAST_LOG_DIR="$logs" "$build/bench/quillcast-bench" "$@" "$mpeg2" "$mpeg1"

# End to end through the host tool: the first 16 MiB of the program stream, sent at each
# rate; "no loss" when every pin's payload equals that of a slow reference run.
echo "== quillcast demux over loopback: 32768-byte datagrams"
slice="$cache/mpeg2-first-16MiB.mpg"
[ -s "$slice" ] || head -c $((16 * 1024 * 1024)) "$mpeg2" > "$slice"
mib=16
tool="$build/tools/quillcast/quillcast"
run_demux() {  # rate outdir -> "wall user sys" seconds on stdout, the tool's summary in outdir/summary.txt
  local rate=$1 out=$2
  rm -rf "$out"
  local TIMEFORMAT="%R %U %S"
  { time QUILLCAST_LOG_DIR="$logs" "$tool" demux "$slice" --out "$out" --datagram 32768 --rate "$rate" \
      >"$out.summary" 2>"$out.stderr" ; } 2>&1
}
reference="$logs/reference"
run_demux 100 "$reference" >/dev/null
held=0
for rate in $rates; do
  out="$logs/rate-$rate"
  read -r wall user sys < <(run_demux "$rate" "$out")
  loss="no loss"
  for es in "$reference"/*.es; do
    cmp -s "$es" "$out/$(basename "$es")" || loss="LOSS"
  done
  datagrams=$(sed -n 's/^datagrams sent: //p' "$out.summary")
  pauses=$(sed -n 's/^pause requests: \([0-9]*\).*/\1/p' "$out.summary")
  cpu=$(awk -v u="$user" -v s="$sys" -v m="$mib" 'BEGIN { printf "%.1f", (u + s) * 1000 / m }')
  echo "quillcast demux --rate $rate: $loss, $datagrams datagrams, $pauses pause requests, wall $wall s, CPU ${cpu} ms/MiB (whole process: filter, sender and sinks writing files)"
  [ "$loss" = "no loss" ] && held=$rate
done
echo "quillcast demux: highest rate held with no loss: $held datagrams/s (ceiling: one per 5 ms pass, 200/s)"
