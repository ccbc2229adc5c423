// Real streams from ffmpeg, made once into the test data directory.
#include "streams/MediaFixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#ifndef QUILLCAST_TEST_DATA_DIR
#define QUILLCAST_TEST_DATA_DIR "."
#endif

namespace streams {
namespace {

const char kFfmpeg[] = "/usr/bin/ffmpeg";
const char kFfprobe[] = "/usr/bin/ffprobe";

std::mutex g_makeLock;

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string DataPath(const std::string& name) { return std::string(QUILLCAST_TEST_DATA_DIR) + "/" + name; }

// Runs ffmpeg with these arguments into a temporary name, then renames, so that a run that
// is cut short never leaves a half-written file under the cached name.
std::string Make(const std::string& name, const std::string& arguments) {
  if (!HaveFfmpeg()) return "";
  std::lock_guard<std::mutex> lock(g_makeLock);
  const std::string path = DataPath(name);
  if (FileExists(path)) return path;
  const std::string temporary = path + ".part." + std::to_string(::getpid());
  const std::string command =
      std::string(kFfmpeg) + " -nostdin -hide_banner -loglevel error -y " + arguments + " '" + temporary + "'";
  if (std::system(command.c_str()) != 0 || !FileExists(temporary) ||
      std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return "";
  }
  return path;
}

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

const char kVideoSource[] = "-f lavfi -i testsrc=size=720x576:rate=25 ";
const char kAudioSource48[] = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";

}  // namespace

bool HaveFfmpeg() {
#ifdef _WIN32
  // The ffmpeg of this machine is a Linux program: a Windows test program under Wine sees its
  // file but cannot start it.
  return false;
#else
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

std::string Mpeg2ProgramStreamLive() {
  return Make("quillcast-mpeg2-live.vob", std::string(kVideoSource) + kAudioSource48 +
                                              "-t 8 -c:v mpeg2video -b:v 1000k -g 12 -c:a mp2 -b:a 128k -f vob");
}

std::string TruncatedCopy(const std::string& input, size_t cbKeep) {
  if (input.empty()) return "";
  const std::string path = DataPath(input.substr(input.find_last_of('/') + 1) + ".first" + std::to_string(cbKeep));
  std::vector<uint8_t> bytes = ReadFile(input);
  if (bytes.size() > cbKeep) bytes.resize(cbKeep);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return out ? path : "";
}

std::string Mpeg2VideoElementaryStream() {
  return Make("quillcast-mpeg2-video.m2v",
              std::string(kVideoSource) + "-t 2 -c:v mpeg2video -b:v 1500k -g 12 -f mpeg2video");
}

std::string ExtractElementaryStream(const std::string& input, const std::string& map, const std::string& format) {
  if (input.empty()) return "";
  std::string base = input.substr(input.find_last_of('/') + 1);
  std::string tag = map;
  for (char& c : tag) {
    if (c == ':') c = '_';
  }
  return Make(base + "." + tag + "." + format, "-i '" + input + "' -map 0:" + map + " -c copy -f " + format);
}

std::vector<StreamProperties> ProbeStreams(const std::string& path) {
  if (!HaveFfmpeg() || path.empty()) return {};
  return ParseCompact(Run(std::string(kFfprobe) +
                          " -v error -show_entries "
                          "stream=index,codec_type,codec_name,width,height,r_frame_rate,"
                          "sample_rate,channels,bit_rate -of compact '" +
                          path + "'"));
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
  if (part.empty() || part.size() > whole.size()) return SIZE_MAX;
  const size_t cbProbe = std::min<size_t>(part.size(), 4096);
  for (auto it = whole.begin();;) {
    it = std::search(it, whole.end(), part.begin(), part.begin() + std::ptrdiff_t(cbProbe));
    if (it == whole.end()) return SIZE_MAX;
    const size_t offset = size_t(it - whole.begin());
    if (offset + part.size() <= whole.size() && offset + part.size() >= cbEndAtLeast &&
        std::equal(part.begin(), part.end(), it))
      return offset;
    ++it;
  }
}

}  // namespace streams
