# Helpers for scripts/fuzz.sh and scripts/fuzz-long.sh (sourced).

# The fuzz targets of a build: the executables in BUILD/fuzz whose names end in _fuzz.
fuzz_targets() {
  find "$1/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort
}

# libFuzzer options by target: the stream targets take inputs of up to two chunks, enough
# for packets that span chunks and, with the small chunk sizes of parse_fuzz, for the window
# to wrap round the pool many times.
fuzz_options() {
  case "$1" in
    headers_fuzz) echo "-max_len=4096 -timeout=30 -rss_limit_mb=4096" ;;
    *) echo "-max_len=65536 -timeout=60 -rss_limit_mb=4096" ;;
  esac
}

fuzz_seed_dirs() {
  local build=$1 name=$2 dir
  for dir in "$build/fuzz-corpus/$name" "$build/fuzz-corpus-ffmpeg/$name"; do
    [ -d "$dir" ] && echo "$dir"
  done
  return 0
}

# Runs a command in a network namespace of its own when that can be had, so that the
# filters a target creates bind their ports there and never meet other programs' sockets.
fuzz_isolated() {
  if unshare --net true >/dev/null 2>&1; then
    unshare --net "$@"
  else
    "$@"
  fi
}

# Seeds from streams that ffmpeg makes (skipped without ffmpeg): each stream behind the
# parse and chunk-path input headers (see fuzz/FuzzLayout.h).
fuzz_ffmpeg_seeds() {
  local build=$1 out="$1/fuzz-corpus-ffmpeg"
  command -v ffmpeg >/dev/null 2>&1 || { echo "fuzz: ffmpeg not installed, builder seeds only"; return 0; }
  [ -f "$out/done.2" ] && return 0
  mkdir -p "$out/raw" "$out/parse_fuzz" "$out/chunk_path_fuzz" "$out/headers_fuzz" "$out/transport_fuzz"
  local video="-f lavfi -i testsrc=size=176x144:rate=25 -t 1"
  local audio="-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1"
  ffmpeg -nostdin -loglevel error -y $video $audio -c:v mpeg1video -c:a mp2 -ar 44100 -f mpeg "$out/raw/mpeg1.mpg" || true
  ffmpeg -nostdin -loglevel error -y $video $audio -c:v mpeg2video -c:a mp2 -f vob "$out/raw/mpeg2-mp2.vob" || true
  ffmpeg -nostdin -loglevel error -y $video $audio -c:v mpeg2video -c:a ac3 -f vob "$out/raw/mpeg2-ac3.vob" || true
  ffmpeg -nostdin -loglevel error -y $video -c:v mpeg2video -f mpeg2video "$out/raw/video.m2v" || true
  ffmpeg -nostdin -loglevel error -y $video $audio -map 0:v -map 1:a -map 1:a -c:v mpeg2video -c:a:0 mp2 -c:a:1 ac3 \
    -f mpegts "$out/raw/transport.ts" || true
  ffmpeg -nostdin -loglevel error -y $video $audio -c:v mpeg2video -c:a mp2 -f mpegts -mpegts_m2ts_mode 1 \
    "$out/raw/transport-192.ts" || true
  local stream name
  for stream in "$out"/raw/*; do
    [ -s "$stream" ] || continue
    name=$(basename "$stream")
    # parse_fuzz: flags, first-data length 4096, cut seed; chunk_path_fuzz: flags,
    # first-data length 4096, no descriptors (1316-byte datagrams) or one (whole chunks).
    { printf '\000\000\020\000'; head -c 200000 "$stream"; } >"$out/parse_fuzz/$name-whole"
    { printf '\002\000\020\011'; head -c 200000 "$stream"; } >"$out/parse_fuzz/$name-cut"
    { printf '\000\000\020\000'; head -c 200000 "$stream"; } >"$out/chunk_path_fuzz/$name-1316"
    { printf '\000\000\020\001\000\000\000'; head -c 200000 "$stream"; } >"$out/chunk_path_fuzz/$name-whole"
    head -c 2048 "$stream" >"$out/headers_fuzz/$name-start"
    # transport_fuzz: program 0, first-data length 16384, cut seed 0 or 7.
    { printf '\000\000\100\000'; head -c 200000 "$stream"; } >"$out/transport_fuzz/$name-whole"
    { printf '\004\000\100\007'; head -c 200000 "$stream"; } >"$out/transport_fuzz/$name-cut"
  done
  touch "$out/done.2"
}
