// Real streams from ffmpeg, made once into the test data directory.
#include "streams/MediaFixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#ifndef QUILLCAST_TEST_DATA_DIR
// Fallback when the build does not define the directory: generated files then go to the current
// working directory.
#define QUILLCAST_TEST_DATA_DIR "."
#endif

namespace streams {
namespace {

const char kFfmpeg[] = "/usr/bin/ffmpeg";
const char kFfprobe[] = "/usr/bin/ffprobe";

// Makes the threads of this process take turns in Make. It does not reach other processes; those
// are kept apart by the process id in the temporary name and by the final rename.
std::mutex g_makeLock;

bool FileExists(const std::string& path) {
  struct stat st;
  // An empty file counts as absent, so Make produces it again instead of returning it.
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string DataPath(const std::string& name) { return std::string(QUILLCAST_TEST_DATA_DIR) + "/" + name; }

// Runs the command that writeTo gives for a temporary name, then renames, so that a run
// that is cut short never leaves a half-written file under the cached name.
std::string MakeWith(const std::string& name, const std::function<std::string(const std::string&)>& writeTo) {
  std::lock_guard<std::mutex> lock(g_makeLock);
  const std::string path = DataPath(name);
  if (FileExists(path)) return path;
  const std::string temporary = path + ".part." + std::to_string(::getpid());
  const std::string command = writeTo(temporary);
  if (std::system(command.c_str()) != 0 || !FileExists(temporary) ||
      std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return "";
  }
  return path;
}

// ffmpeg with these arguments, the output last.
std::string Make(const std::string& name, const std::string& arguments) {
  if (!HaveFfmpeg()) return "";
  return MakeWith(name, [&](const std::string& temporary) {
    return std::string(kFfmpeg) + " -nostdin -hide_banner -loglevel error -y " + arguments + " '" + temporary + "'";
  });
}

const char kGstLaunch[] = "/usr/bin/gst-launch-1.0";

// The exit status is not reported: a command that fails shows only as missing or short output.
std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// "section|key=value|key=value" lines of ffprobe's compact writer.
std::vector<std::map<std::string, std::string>> ParseCompact(const std::string& text) {
  std::vector<std::map<std::string, std::string>> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> record;
    std::istringstream fields(line);
    std::string field;
    bool first = true;
    while (std::getline(fields, field, '|')) {
      // The first field is the section name and has no value. For example
      // "packet|stream_index=0|pts=3600" gives two entries, stream_index and pts.
      if (first) {
        first = false;
        continue;
      }
      const size_t equals = field.find('=');
      if (equals != std::string::npos) record[field.substr(0, equals)] = field.substr(equals + 1);
    }
    if (!record.empty()) records.push_back(record);
  }
  return records;
}

// The trailing space separates these options from the ones appended after them.
const char kVideoSource[] = "-f lavfi -i testsrc=size=720x576:rate=25 ";
const char kAudioSource48[] = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";

}  // namespace

bool HaveFfmpeg() {
#ifdef _WIN32
  // The ffmpeg of this machine is a Linux program: a Windows test program under Wine sees its
  // file but cannot start it.
  return false;
#else
  // Both programs are required, since the makers need one and the probes the other.
  return ::access(kFfmpeg, X_OK) == 0 && ::access(kFfprobe, X_OK) == 0;
#endif
}

std::string Mpeg1SystemStream() {
  return Make("quillcast-mpeg1-system.mpg",
              "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 "
              "-c:v mpeg1video -b:v 600k -g 12 -c:a mp2 -b:a 128k -f mpeg");
}

std::string Mpeg2ProgramStreamMp2() {
  return Make("quillcast-mpeg2-mp2.vob", std::string(kVideoSource) + kAudioSource48 +
                                             "-t 3 -c:v mpeg2video -b:v 1500k -g 12 -c:a mp2 -b:a 192k -f vob");
}

std::string Mpeg2ProgramStream8Mbit() {
  // Constant-rate video, so that the stream holds its rate whatever the picture.
  return Make("quillcast-mpeg2-8mbit.vob", std::string(kVideoSource) + kAudioSource48 +
                                               "-t 8 -c:v mpeg2video -b:v 7800k -minrate 7800k -maxrate 7800k "
                                               "-bufsize 1835k -g 12 -c:a mp2 -b:a 192k -f vob");
}

std::string Mpeg2ProgramStreamAc3() {
  return Make("quillcast-mpeg2-ac3.vob", std::string(kVideoSource) + kAudioSource48 +
                                             "-t 3 -c:v mpeg2video -b:v 1500k -g 12 -c:a ac3 -b:a 192k -f vob");
}

std::string TransportStream() {
  return Make("quillcast-transport.ts", std::string(kVideoSource) + kAudioSource48 +
                                            "-t 3 -map 0:v -map 1:a -map 1:a -c:v mpeg2video -b:v 1500k -g 12 "
                                            "-c:a:0 mp2 -c:a:1 ac3 -b:a:1 192k -f mpegts");
}

std::string TransportStream192() {
  return Make("quillcast-transport-192.ts", std::string(kVideoSource) + kAudioSource48 +
                                                "-t 3 -map 0:v -map 1:a -map 1:a -c:v mpeg2video -b:v 1500k -g 12 "
                                                "-c:a:0 mp2 -c:a:1 ac3 -b:a:1 192k -f mpegts -mpegts_m2ts_mode 1");
}

std::string Mpeg2ProgramStreamMp2Mono44() {
  return Make("quillcast-mpeg2-mp2-mono44.vob",
              std::string(kVideoSource) +
                  "-f lavfi -i sine=frequency=440:sample_rate=44100 "
                  "-t 6 -c:v mpeg2video -b:v 1500k -g 12 -c:a mp2 -ac 1 -b:a 128k -f vob");
}

std::string Mpeg2ProgramStreamLpcm(int bits, int channels, int rate) {
  const std::string tag = std::to_string(bits) + "-" + std::to_string(channels) + "-" + std::to_string(rate);
  return Make("quillcast-mpeg2-lpcm-" + tag + ".vob",
              std::string(kVideoSource) + "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                  " -t 2 -c:v mpeg2video -b:v 1500k -g 12 -c:a pcm_dvd -sample_fmt " + (bits > 16 ? "s32" : "s16") +
                  " -ac " + std::to_string(channels) + " -f vob");
}

std::string Mpeg2ProgramStreamDts(int channels, int rate) {
  const std::string tag = std::to_string(channels) + "-" + std::to_string(rate);
  return Make("quillcast-mpeg2-dts-" + tag + ".vob",
              std::string(kVideoSource) + "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                  " -t 3 -c:v mpeg2video -b:v 1500k -g 12 -c:a dca -strict -2 -ac " + std::to_string(channels) +
                  " -f vob");
}

std::string SvcdProgramStream() {
  return Make("quillcast-svcd.mpg",
              "-f lavfi -i testsrc=size=480x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 "
              "-c:v mpeg2video -b:v 1500k -g 12 -c:a mp2 -b:a 224k -f svcd");
}

std::string DvdProgramStream() {
  return Make("quillcast-dvd.vob", std::string(kVideoSource) + kAudioSource48 +
                                       "-t 6 -c:v mpeg2video -b:v 1500k -g 12 -c:a ac3 -b:a 192k -f dvd");
}

std::string DvdProgramStreamThreeStreams() {
  return Make("quillcast-dvd-three.vob",
              std::string(kVideoSource) + kAudioSource48 +
                  "-t 20 -map 0:v -map 1:a -map 1:a -c:v mpeg2video -b:v 6000k -maxrate 7000k "
                  "-bufsize 1835k -g 12 -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k -f dvd");
}

std::string Mpeg2ProgramStreamLive() {
  return Make("quillcast-mpeg2-live.vob", std::string(kVideoSource) + kAudioSource48 +
                                              "-t 8 -c:v mpeg2video -b:v 1000k -g 12 -c:a mp2 -b:a 128k -f vob");
}

std::string Mpeg2ProgramStreamLargePacks() {
  return Make("quillcast-mpeg2-packs16384.vob",
              "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 8 "
              "-c:v mpeg2video -b:v 4M -g 12 -c:a mp2 -b:a 192k -f vob -packetsize 16384");
}

std::string GstreamerProgramStream() {
  const char kGstLaunch[] = "/usr/bin/gst-launch-1.0";
  if (::access(kGstLaunch, X_OK) != 0) return "";
  // Pictures of noise are large: every I picture takes more than one 64 KB packet.
  const std::string video = Make("quillcast-gst-source.m2v",
                                 "-f lavfi -i testsrc=size=720x576:rate=25,noise=alls=30:allf=t -t 2 "
                                 "-c:v mpeg2video -q:v 3 -g 12 -f mpeg2video");
  const std::string audio =
      Make("quillcast-gst-source.mp2", std::string(kAudioSource48) + "-t 2 -c:a mp2 -b:a 192k -f mp2");
  if (video.empty() || audio.empty()) return "";
  std::lock_guard<std::mutex> lock(g_makeLock);
  const std::string path = DataPath("quillcast-mpegpsmux.mpg");
  if (FileExists(path)) return path;
  const std::string temporary = path + ".part." + std::to_string(::getpid());
  const std::string command = std::string(kGstLaunch) + " -q filesrc location='" + video +
                              "' ! mpegvideoparse ! mpegpsmux name=mux ! filesink location='" + temporary +
                              "' filesrc location='" + audio + "' ! mpegaudioparse ! mux. >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 || !FileExists(temporary) ||
      std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return "";
  }
  return path;
}

std::string Mpeg2ProgramStreamHeaderEverySecond() {
  return Make("quillcast-mpeg2-gop25.vob", std::string(kVideoSource) + kAudioSource48 +
                                               "-t 20 -c:v mpeg2video -b:v 6M -minrate 6M -maxrate 6M -bufsize 1835k "
                                               "-g 25 -c:a mp2 -b:a 192k -f vob");
}

std::string TruncatedCopy(const std::string& input, size_t cbKeep) {
  if (input.empty()) return "";
  // "dir/a.vob" cut to 1000 bytes becomes "a.vob.first1000". A path without a slash is used whole,
  // because npos + 1 wraps to 0.
  const std::string path = DataPath(input.substr(input.find_last_of('/') + 1) + ".first" + std::to_string(cbKeep));
  std::vector<uint8_t> bytes = ReadFile(input);
  // A stream already shorter than cbKeep is copied whole. Unlike the files from Make, the copy is
  // written anew on each call.
  if (bytes.size() > cbKeep) bytes.resize(cbKeep);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return out ? path : "";
}

std::string Mpeg2VideoElementaryStream() {
  return Make("quillcast-mpeg2-video.m2v",
              std::string(kVideoSource) + "-t 2 -c:v mpeg2video -b:v 1500k -g 12 -f mpeg2video");
}

std::string FfmpegStream(const std::string& name, const std::string& arguments) { return Make(name, arguments); }

bool HaveGstreamer() {
#ifdef _WIN32
  return false;
#else
  return ::access(kGstLaunch, X_OK) == 0;
#endif
}

std::string GstreamerStream(const std::string& name, const std::string& pipeline) {
  if (!HaveGstreamer()) return "";
  return MakeWith(name, [&](const std::string& temporary) {
    return std::string(kGstLaunch) + " -q " + pipeline + " ! filesink location='" + temporary + "' > /dev/null";
  });
}

std::string GstProgramStreamH264Aac() {
  // Two seconds with an IDR picture every second and B-pictures (so that decode and
  // presentation order differ), AAC LC at 48000 Hz.
  return GstreamerStream("quillcast-gst-h264-aac.mpg",
                         "videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1,format=I420 "
                         "! x264enc key-int-max=25 bframes=2 ! h264parse ! mpegpsmux name=mux "
                         "audiotestsrc num-buffers=90 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse "
                         "! mux. mux.");
}

std::string TransportStreamH264Aac() {
  return Make("quillcast-ts-h264-aac-6s.ts",
              "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=sample_rate=48000 -t 6 "
              "-c:v libx264 -g 25 -bf 2 -c:a aac -ac 2 -f mpegts");
}

std::string WriteDataFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = DataPath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return out ? path : "";
}

std::vector<std::string> DecodedFrameHashes(const std::string& path, const std::string& format) {
  std::vector<std::string> hashes;
  if (!HaveFfmpeg() || path.empty()) return hashes;
  // Lines "stream, dts, pts, duration, size, md5"; comments start with #.
  std::istringstream lines(Run(std::string(kFfmpeg) + " -nostdin -hide_banner -loglevel error -f " + format + " -i '" +
                               path + "' -f framemd5 -"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.find_last_of(',');
    if (comma != std::string::npos) hashes.push_back(line.substr(comma + 1));
  }
  return hashes;
}

std::vector<LumaPicture> DecodedLumaPictures(const std::string& path, const std::string& inputOptions) {
  std::vector<LumaPicture> pictures;
  if (!HaveFfmpeg() || path.empty()) return pictures;
  // The luma plane as a picture of its own, copied (no conversion of its range); every
  // decoded picture once, at its own time. Lines "stream, dts, pts, duration, size, md5"
  // after a "#tb 0: num/den" comment.
  std::istringstream lines(Run(std::string(kFfmpeg) + " -nostdin -hide_banner -loglevel error " + inputOptions +
                               " -i '" + path +
                               "' -map 0:v:0 -vf extractplanes=y -fps_mode passthrough -f framemd5 -"));
  long long llNum = 0, llDen = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &llNum, &llDen) == 2) continue;
    if (line.empty() || line[0] == '#' || llDen <= 0) continue;
    long long llDts = 0, llPts = 0;
    const size_t comma = line.find_last_of(',');
    if (comma == std::string::npos || std::sscanf(line.c_str(), "%*d, %lld, %lld", &llDts, &llPts) != 2) continue;
    const size_t start = line.find_first_not_of(' ', comma + 1);
    pictures.push_back({int64_t(llPts * llNum * 10000000 / llDen), line.substr(start)});
  }
  return pictures;
}

std::string TransportStreamSingle() {
  return Make("quillcast-single.ts", std::string(kVideoSource) + kAudioSource48 +
                                         "-f lavfi -i sine=frequency=660:sample_rate=48000 -t 6 -map 0:v -map 1:a "
                                         "-map 2:a -c:v mpeg2video -b:v 1500k -g 12 -ac 2 -c:a:0 mp2 -b:a:0 192k "
                                         "-c:a:1 ac3 -b:a:1 192k -f mpegts");
}

std::string TransportStreamPrograms() {
  return Make("quillcast-programs.ts",
              std::string(kVideoSource) + kAudioSource48 +
                  "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=660:sample_rate=48000 -t 3 "
                  "-map 0:v -map 1:a -map 2:v -map 3:a -c:v mpeg2video -b:v 1500k -g 12 -ac 2 -c:a:0 mp2 -b:a:0 192k "
                  "-c:a:1 ac3 -b:a:1 192k -program program_num=101:st=0:st=1 -program program_num=202:st=2:st=3 "
                  "-f mpegts");
}

std::string TransportStreamMuxrate() {
  return Make("quillcast-muxrate.ts", std::string(kVideoSource) + kAudioSource48 +
                                          "-t 3 -c:v mpeg2video -b:v 1500k -maxrate 1500k -bufsize 1000k -g 12 -ac 2 "
                                          "-c:a mp2 -b:a 192k -muxrate 4000k -f mpegts");
}

std::string Remux(const std::string& input, const std::string& inputOptions, const std::string& outputOptions,
                  const std::string& name) {
  if (input.empty()) return "";
  return Make(name, inputOptions + " -i '" + input + "' -map 0 -c copy " + outputOptions);
}

std::string ExtractElementaryStream(const std::string& input, const std::string& map, const std::string& format) {
  if (input.empty()) return "";
  std::string base = input.substr(input.find_last_of('/') + 1);
  std::string tag = map;
  for (char& c : tag) {
    if (c == ':') c = '_';
  }
  // "x.vob" with "v:0" and "mpeg2video" is cached as "x.vob.v_0.mpeg2video". Copying the codec
  // data avoids a new encode.
  return Make(base + "." + tag + "." + format, "-i '" + input + "' -map 0:" + map + " -c copy -f " + format);
}

std::vector<StreamProperties> ProbeStreams(const std::string& path, const std::string& select) {
  if (!HaveFfmpeg() || path.empty()) return {};
  const auto records =
      ParseCompact(Run(std::string(kFfprobe) + (select.empty() ? "" : " -select_streams '" + select + "'") +
                       " -v error -show_entries "
                       "stream=index,codec_type,codec_name,width,height,r_frame_rate,"
                       "sample_rate,channels,bit_rate,profile,level,sample_aspect_ratio -of compact '" +
                       path + "'"));
  // A transport stream's streams are listed under their program as well: each once.
  std::vector<StreamProperties> streams;
  std::set<std::string> seen;
  for (const auto& record : records) {
    auto index = record.find("index");
    if (index == record.end() || seen.insert(index->second).second) streams.push_back(record);
  }
  return streams;
}

std::vector<PacketInfo> ProbePackets(const std::string& path) {
  std::vector<PacketInfo> packets;
  if (!HaveFfmpeg() || path.empty()) return packets;
  const auto records = ParseCompact(
      Run(std::string(kFfprobe) + " -v error -show_entries packet=stream_index,pts,size -of compact '" + path + "'"));
  for (const auto& record : records) {
    PacketInfo packet{-1, INT64_MIN, 0};
    auto it = record.find("stream_index");
    if (it != record.end()) packet.streamIndex = std::atoi(it->second.c_str());
    it = record.find("pts");
    // "N/A" must be skipped: strtoll would turn it into 0, which is a valid time stamp.
    if (it != record.end() && it->second != "N/A") packet.pts = std::strtoll(it->second.c_str(), nullptr, 10);
    it = record.find("size");
    if (it != record.end()) packet.size = std::strtoll(it->second.c_str(), nullptr, 10);
    packets.push_back(packet);
  }
  return packets;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

size_t FindRunEndingAfter(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& part, size_t cbEndAtLeast) {
  // An empty part would match everywhere, so it counts as not found.
  if (part.empty() || part.size() > whole.size()) return SIZE_MAX;
  // Searches for at most the first 4096 bytes of part, then compares the full length only where
  // those match.
  const size_t cbProbe = std::min<size_t>(part.size(), 4096);
  for (auto it = whole.begin();;) {
    it = std::search(it, whole.end(), part.begin(), part.begin() + std::ptrdiff_t(cbProbe));
    if (it == whole.end()) return SIZE_MAX;
    const size_t offset = size_t(it - whole.begin());
    // The length test comes first because std::equal would otherwise read past the end of whole.
    // With 3 bytes of part and cbEndAtLeast 8, a match at offset 2 ends at 5 and is passed over;
    // one at 6 ends at 9 and is returned.
    if (offset + part.size() <= whole.size() && offset + part.size() >= cbEndAtLeast &&
        std::equal(part.begin(), part.end(), it))
      return offset;
    // Moves on by one byte, not by the length of the match, so overlapping places are tried too.
    ++it;
  }
}

}  // namespace streams
