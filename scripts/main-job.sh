#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows the filter at work. It sends an
# MPEG stream through the filter over loopback UDP with `quillcast demux`, prints what came
# out, and writes a picture of the first decoded video frame beside the outputs.
#
#   bash scripts/main-job.sh [INPUT] [OUTPUT_DIR]
#
# The build goes to build/tool ($QUILLCAST_BUILD_DIR), the outputs to build/main-job.
# Without INPUT a sample MPEG-2 program stream is made with ffmpeg: a few seconds of test
# pattern and a tone (MPEG-2 video, MPEG audio Layer II).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

input=${1:-}
out=${2:-"$root/build/main-job"}
build=${QUILLCAST_BUILD_DIR:-"$root/build/tool"}

bash scripts/install-deps.sh

echo "== building"
# Only the library and the program: the main job needs no test programs.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLCAST_TESTS=OFF -DQUILLCAST_BENCH=OFF >/dev/null
ninja -C "$build" -j "$jobs" quillcast quillcast_tool
tool="$build/tools/quillcast/quillcast"

have_ffmpeg=0
command -v ffmpeg >/dev/null 2>&1 && have_ffmpeg=1

mkdir -p "$out"
if [ -z "$input" ]; then
  if [ "$have_ffmpeg" -ne 1 ]; then
    echo "main-job: ffmpeg is not installed, so no sample stream can be made; give an INPUT file" >&2
    exit 1
  fi
  input="$out/sample.mpg"
  echo "== making a sample MPEG-2 program stream: $input"
  ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 4 -ac 2 -c:v mpeg2video -b:v 3M -c:a mp2 -b:a 192k -f dvd "$input"
fi
if [ ! -f "$input" ]; then
  echo "main-job: no such file: $input" >&2
  exit 1
fi

demux="$out/demux"
rm -rf "$demux"
echo "== quillcast demux $input --out $demux"
"$tool" demux "$input" --out "$demux"

video=$(awk -F'\t' 'NR > 1 && $2 == "Video" { print $1 "-" $2 ".es"; exit }' "$demux/pins.tsv")
if [ -n "$video" ] && [ "$have_ffmpeg" -eq 1 ]; then
  picture="$demux/first-picture.png"
  ffmpeg -v error -y -i "$demux/$video" -frames:v 1 "$picture"
  echo "== the first picture of the demultiplexed video: $picture"
elif [ -z "$video" ]; then
  echo "== no video pin, so no picture"
else
  echo "== ffmpeg is not installed, so no picture"
fi
echo "== outputs in $demux"
