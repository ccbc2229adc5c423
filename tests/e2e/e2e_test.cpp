// The whole road: streams that ffmpeg made go through the quillcast program (real UDP over
// loopback, real flow control, the real library through its class factory) and come out as
// files that are compared with what ffmpeg and ffprobe say about the same streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolOutput.h"
#include "common/ProcessSupport.h"
#include "streams/MediaFixtures.h"

namespace {

using namespace test_support;

using Bytes = std::vector<uint8_t>;
using tool_output::Quote;
using tool_output::ReadTable;
using tool_output::ReadText;
using tool_output::SummaryNumbers;

// Padded() rounds inputs to this size, the default demux run is expected to send datagrams of this
// size, and the ffmpeg sender test uses it as the unit for how much payload may be missing.
const size_t kChunkBytes = 32768;
// These are compared as plain text with the type columns of pins.tsv, so braces and letter case
// have to match exactly.
const char kMajorVideo[] = "{73646976-0000-0010-8000-00AA00389B71}";
const char kMajorAudio[] = "{73647561-0000-0010-8000-00AA00389B71}";
const char kMajorPes[] = "{E06D8020-DB46-11CF-B4D1-00805F6CBBEA}";
const char kSubtypeMpeg1Video[] = "{E436EB81-524F-11CE-9F53-0020AF0BA770}";
const char kSubtypeMpegAudio[] = "{00000050-0000-0010-8000-00AA00389B71}";
const char kSubtypeMpeg2Video[] = "{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}";
const char kSubtypeAc3[] = "{E06D802C-DB46-11CF-B4D1-00805F6CBBEA}";
const char kSubtypePcm[] = "{00000001-0000-0010-8000-00AA00389B71}";

// Each shard of the program (ctest runs it in parts at once) has a directory of its own.
std::string DataPath(const std::string& name) {
  const std::string shard = Environment("GTEST_SHARD_INDEX");
  return std::string(QUILLCAST_TEST_DATA_DIR) + "/e2e" + (shard.empty() ? "" : "-" + shard) + "/" + name;
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

struct ToolResult {
  // Stays -1 when a process ended by a signal and so has no exit code of its own.
  int nExit = -1;
  std::string out;
  std::string err;
};

// Runs the program with a guard against hangs; stdout and stderr are kept.
ToolResult RunTool(const std::string& arguments, const std::string& tag) {
  // The directory has to exist before the command runs, because the shell opens the redirected
  // output files there before it starts the program.
  std::system(("mkdir -p " + Quote(DataPath(""))).c_str());
  const std::string outPath = DataPath(tag + ".stdout"), errPath = DataPath(tag + ".stderr");
  // timeout ends a hanging program and then exits with 124 itself, a value the error tests tell
  // apart from a real failure. Input comes from /dev/null, so the program can't sit waiting for a
  // terminal.
  const std::string command = "timeout 180 " + Quote(QUILLCAST_TOOL) + " " + arguments + " >" + Quote(outPath) + " 2>" +
                              Quote(errPath) + " </dev/null";
  int status = std::system(command.c_str());
  ToolResult result;
  // system() returns a wait status, not an exit code; the macros unpack it, and an end without a
  // normal exit becomes -1.
  result.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadText(outPath);
  result.err = ReadText(errPath);
  return result;
}

// The pins of one run, by name: index, major type, subtype and the payload file.
struct PinRow {
  int nIndex;
  std::string major;
  std::string subtype;
  // Built from the directory, index and name, not read from the table: index 0 and name Video give
  // "0-Video.es".
  std::string payload;
  long long nSamples;  // as pins.tsv counts them
  long long nBytes;
};

// bOk turns true only after both tables have been read through without a short row. The tool's
// result is kept either way, so a failing test can still print stderr.
struct DemuxRun {
  bool bOk = false;
  std::string dir;
  ToolResult result;
  std::map<std::string, PinRow> pins;
  // Each pin's samples.tsv lines (without the pin column), in delivery order.
  std::map<int, std::vector<std::string>> samples;
};

DemuxRun LoadOutputs(const std::string& dir, const ToolResult& result) {
  DemuxRun run;
  run.dir = dir;
  run.result = result;
  auto pins = ReadTable(dir + "/pins.tsv");
  // Row 0 holds the column titles, so a table with fewer than two rows names no pin. A run with a
  // non-zero exit code is not parsed further, even if it left tables behind.
  if (result.nExit != 0 || pins.size() < 2) return run;
  for (size_t i = 1; i < pins.size(); i++) {
    // Column 7 is the last one read below, hence at least eight fields.
    if (pins[i].size() < 8) return run;
    PinRow row{std::atoi(pins[i][0].c_str()),
               pins[i][2],
               pins[i][3],
               dir + "/" + pins[i][0] + "-" + pins[i][1] + ".es",
               std::atoll(pins[i][6].c_str()),
               std::atoll(pins[i][7].c_str())};
    // Pins are keyed by name, so tests can look up "Video" without knowing its index; two pins of
    // one name would collapse into one entry.
    run.pins[pins[i][1]] = row;
  }
  // A missing samples.tsv gives no rows and does not clear bOk by itself; ExpectOutputsAgree then
  // finds the gap between the pin totals and the empty sample lists.
  auto samples = ReadTable(dir + "/samples.tsv");
  for (size_t i = 1; i < samples.size(); i++) {
    if (samples[i].size() < 7) return run;
    std::string rest;
    // Dropping column 0 leaves the sample number, byte count and start time in front, the order in
    // which the tests parse the line. It also lets rows of two runs be compared without the pin
    // index taking part.
    for (size_t f = 1; f < samples[i].size(); f++) rest += samples[i][f] + "\t";
    run.samples[std::atoi(samples[i][0].c_str())].push_back(rest);
  }
  run.bOk = true;
  return run;
}

// demux runs are shared between tests: one per input and option set.
const DemuxRun& Demux(const std::string& input, const std::string& options, const std::string& tag) {
  // References into a std::map stay valid when entries are added, so a test can hold the reference
  // run while it calls Demux again for another one.
  static std::map<std::string, DemuxRun> runs;
  // The tag alone is the key. Each pair of input and options needs its own tag, or the caller gets
  // the outputs of a different run. Failed runs are cached too and are not tried again.
  auto found = runs.find(tag);
  if (found != runs.end()) return found->second;
  const std::string dir = DataPath(tag);
  // Outputs left by an earlier test run must go first, or a program that writes nothing could pass
  // on old files.
  std::system(("rm -rf " + Quote(dir)).c_str());
  ToolResult result = RunTool("demux " + Quote(input) + " --out " + Quote(dir) + " " + options, tag);
  return runs[tag] = LoadOutputs(dir, result);
}

// Rounds up to whole chunks and then adds one full chunk of zeros, so even an input that already
// fits gets padding. 100000 bytes round up to 4 chunks, 131072 bytes, and end up as 163840; an
// empty input becomes one chunk. The tests take this as what the tool sends for a file.
Bytes Padded(const Bytes& data) {
  Bytes padded = data;
  padded.resize((data.size() + kChunkBytes - 1) / kChunkBytes * kChunkBytes + kChunkBytes, 0);
  return padded;
}

// The PES packets of one stream id, whole, as a program stream walker finds them.
Bytes PesPackets(const Bytes& stream, uint8_t streamId) {
  Bytes packets;
  size_t i = 0;
  // Six bytes cover the start code and the 16-bit length field that are read below.
  while (i + 6 <= stream.size()) {
    // Without a 00 00 01 prefix the walker moves one byte at a time until it finds the next one.
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) {
      i++;
      continue;
    }
    const uint8_t code = stream[i + 3];
    if (code == 0xBA) {
      if (i + 14 > stream.size()) break;
      // The top two bits of the byte after the start code tell the pack formats apart: 01 means
      // MPEG-2, with 14 bytes plus as many stuffing bytes as the low three bits of byte 13 say;
      // otherwise it is taken as an MPEG-1 pack of 12 bytes.
      i += (stream[i + 4] & 0xC0) == 0x40 ? 14 + (stream[i + 13] & 7) : 12;
    } else if (code == 0xB9) {
      i += 4;
    } else if (code >= 0xBB) {
      // The length field counts the bytes after itself, so the six bytes before that point are
      // added: 07 EC is 2028, which makes a packet of 2034 bytes.
      const size_t length = 6 + ((size_t(stream[i + 4]) << 8) | stream[i + 5]);
      // A packet cut off by the end of the stream is left out, which keeps the result to whole
      // packets.
      if (i + length > stream.size()) break;
      if (code == streamId)
        packets.insert(packets.end(), stream.begin() + ptrdiff_t(i), stream.begin() + ptrdiff_t(i + length));
      // Jumping over the whole packet keeps start codes inside its payload from being taken for
      // packets of the program stream.
      i += length;
    } else {
      i++;
    }
  }
  return packets;
}

// The PTS of the first MPEG-2 PES packet (audio, video or private stream 1) in file order
// that carries one; INT64_MIN when none does.
int64_t FirstPesPts(const Bytes& stream) {
  size_t i = 0;
  // The stamp lies in bytes 9 to 13 of a packet, so 14 bytes must remain before anything is read.
  while (i + 14 <= stream.size()) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) {
      i++;
      continue;
    }
    const uint8_t code = stream[i + 3];
    if (code == 0xBA) {
      // Only the MPEG-2 pack layout is handled here; the MPEG-1 case takes its first stamp from
      // ffprobe's packets instead.
      i += 14 + (stream[i + 13] & 7);
    } else if (code == 0xB9) {
      i += 4;
    } else if (code >= 0xBB) {
      // BD is private stream 1, which carries AC-3; C0 to DF are audio and E0 to EF video. Other
      // ids, such as the system header or padding, are stepped over because they have no flags
      // byte to test.
      const bool bMedia = code == 0xBD || (code >= 0xC0 && code <= 0xEF);
      // The high bit of byte 7 says that a PTS is present.
      if (bMedia && (stream[i + 7] & 0x80) != 0) {
        const uint8_t* p = &stream[i + 9];
        // The 33 bits are spread over five bytes with marker bits between them, which the masks
        // and the last shift remove. The bytes 21 00 03 5F 91 give 32768 + 12160 + 72 = 45000,
        // half a second at 90 kHz.
        return (int64_t(p[0] & 0x0E) << 29) | (int64_t(p[1]) << 22) | (int64_t(p[2] & 0xFE) << 14) |
               (int64_t(p[3]) << 7) | (p[4] >> 1);
      }
      i += 6 + ((size_t(stream[i + 4]) << 8) | stream[i + 5]);
    } else {
      i++;
    }
  }
  return INT64_MIN;
}

// What ffprobe's view of a stream implies for one pin.
struct ExpectedPin {
  std::string name;
  std::string subtype;
  std::string map;     // ffmpeg's -map of the stream
  std::string format;  // ffmpeg's raw format for it
};

// Translates ffprobe's codec names into the pins the program should offer. Streams of other
// codecs, or without a codec name, add no expected pin.
std::vector<ExpectedPin> ExpectedPins(const std::string& input) {
  std::vector<ExpectedPin> pins;
  // ffmpeg numbers streams per media type in its -map option, so video and audio count separately,
  // and mp2 and ac3 share the audio counter.
  int nVideo = 0, nAudio = 0;
  for (const auto& stream : streams::ProbeStreams(input)) {
    const std::string codec = stream.count("codec_name") ? stream.at("codec_name") : "";
    if (codec == "mpeg2video")
      pins.push_back({"Video", kSubtypeMpeg2Video, "v:" + std::to_string(nVideo++), "mpeg2video"});
    if (codec == "mpeg1video")
      pins.push_back({"Video", kSubtypeMpeg1Video, "v:" + std::to_string(nVideo++), "mpeg1video"});
    if (codec == "mp2") pins.push_back({"Audio", kSubtypeMpegAudio, "a:" + std::to_string(nAudio++), "mp2"});
    if (codec == "ac3") pins.push_back({"AC3", kSubtypeAc3, "a:" + std::to_string(nAudio++), "ac3"});
  }
  return pins;
}

// pins.tsv, samples.tsv and the payload files tell the same story: samples numbered from 0
// in order, their bytes adding up to the payload file and to the pin's totals.
void ExpectOutputsAgree(const DemuxRun& run) {
  for (const auto& pin : run.pins) {
    SCOPED_TRACE(pin.first);
    const auto found = run.samples.find(pin.second.nIndex);
    // Lives outside the conditional expression so that the reference below can bind to it. A pin
    // without sample rows is then checked as an empty list, and its totals and payload file must
    // be zero as well.
    const std::vector<std::string> none;
    const std::vector<std::string>& lines = found == run.samples.end() ? none : found->second;
    long long nBytes = 0;
    for (size_t i = 0; i < lines.size(); i++) {
      std::istringstream fields(lines[i]);
      long long nNumber = -1, nSampleBytes = -1;
      fields >> nNumber >> nSampleBytes;
      // Numbering must match the position in delivery order, so a lost, repeated or swapped row
      // fails here.
      EXPECT_EQ(nNumber, (long long)i);
      nBytes += nSampleBytes;
    }
    EXPECT_EQ(pin.second.nSamples, (long long)lines.size());
    EXPECT_EQ(pin.second.nBytes, nBytes);
    EXPECT_EQ((long long)streams::ReadFile(pin.second.payload).size(), nBytes);
  }
}

// 16 is the length of the searched text, so the number is parsed right behind it. Without that
// text the result is -1, which can't equal a real count.
long long DatagramsSent(const ToolResult& result) {
  const size_t at = result.out.find("datagrams sent: ");
  return at == std::string::npos ? -1 : std::atoll(result.out.c_str() + at + 16);
}

struct StreamCase {
  const char* pszName;
  // Returns the path of the stream file, or an empty string, which the first test treats as a
  // failure.
  std::string (*make)();
  bool bElementary;  // a video elementary stream: the pin delivers the input itself
  bool bMpeg1;       // an MPEG-1 system stream: only video sets the time base
};

const StreamCase kStreams[] = {
    {"mpeg1-system", streams::Mpeg1SystemStream, false, true},
    {"mpeg2-mp2", streams::Mpeg2ProgramStreamMp2, false, false},
    {"mpeg2-ac3", streams::Mpeg2ProgramStreamAc3, false, false},
    {"mpeg2-video", streams::Mpeg2VideoElementaryStream, true, false},
};

class WholeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on ffmpeg and
    // ffprobe being there.
    if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe are not installed: the whole-road tests need them";
  }
};

TEST_F(WholeRoad, PinsAndPayloadsMatchFfmpeg) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.pszName);
    const std::string input = c.make();
    ASSERT_FALSE(input.empty());
    // The later tests use the same tag for these options, so the program runs once per stream and
    // its outputs serve as the reference.
    const DemuxRun& run = Demux(input, "", std::string(c.pszName) + "-32768");
    ASSERT_TRUE(run.bOk) << run.result.err;
    ExpectOutputsAgree(run);
    // The padded size is a multiple of the chunk size, so the division is exact: a 100000-byte
    // input needs 163840 / 32768 = 5 datagrams.
    EXPECT_EQ(DatagramsSent(run.result), (long long)(Padded(streams::ReadFile(input)).size() / kChunkBytes));

    const std::vector<ExpectedPin> expected = ExpectedPins(input);
    ASSERT_FALSE(expected.empty());
    // The loop below looks only for expected pins; comparing the counts is what catches an extra
    // one.
    EXPECT_EQ(run.pins.size(), expected.size());
    for (const ExpectedPin& pin : expected) {
      SCOPED_TRACE(pin.name);
      auto found = run.pins.find(pin.name);
      ASSERT_NE(found, run.pins.end());
      EXPECT_EQ(found->second.major, pin.name == "Video" ? kMajorVideo : kMajorAudio);
      EXPECT_EQ(found->second.subtype, pin.subtype);
      const Bytes delivered = streams::ReadFile(found->second.payload);
      if (c.bElementary) {
        // The whole window goes to the pin: the input, then nothing but the zero padding.
        const Bytes source = streams::ReadFile(input);
        // Has to be fatal: std::equal below walks the full length of the source and would read
        // past a shorter payload.
        ASSERT_GE(delivered.size(), source.size());
        EXPECT_LE(delivered.size(), Padded(source).size());
        EXPECT_TRUE(std::equal(source.begin(), source.end(), delivered.begin()));
        EXPECT_TRUE(std::all_of(delivered.begin() + ptrdiff_t(source.size()), delivered.end(),
                                [](uint8_t b) { return b == 0; }));
      } else {
        // ffmpeg's own extraction of the same stream serves as the independent answer.
        const std::string extracted = streams::ExtractElementaryStream(input, pin.map, pin.format);
        ASSERT_FALSE(extracted.empty());
        const Bytes oracle = streams::ReadFile(extracted);
        // Comparing sizes first puts two readable numbers in the failure message, where the byte
        // comparison can only say false.
        EXPECT_EQ(delivered.size(), oracle.size());
        EXPECT_TRUE(delivered == oracle);
      }
    }
    // The summary names the picture size and the sampling rates that ffprobe reports.
    for (const auto& stream : streams::ProbeStreams(input)) {
      if (stream.count("width") && stream.count("height") && stream.at("codec_type") == "video") {
        EXPECT_NE(run.result.out.find(stream.at("width") + "x" + stream.at("height")), std::string::npos)
            << run.result.out;
      }
      if (stream.count("sample_rate") && stream.at("codec_type") == "audio") {
        EXPECT_NE(run.result.out.find(stream.at("sample_rate") + " Hz"), std::string::npos) << run.result.out;
      }
    }
  }
}

// Files whose first 64 KB miss a header: GStreamer's 65,509-byte video packets, ffmpeg's
// 16 KB packs with the first audio packet past 64 KB. demux hands over as many first bytes as
// detection needs, and both pins match ffmpeg's extraction; capped at 64 KB, the program
// stream is never taken for a video elementary stream, and a missing pin is warned of.
TEST_F(WholeRoad, FileStartsAreReadUntilEveryStreamHasItsHeader) {
  struct Case {
    const char* pszName;
    std::string input;
    bool bOpensCapped;  // 64 KB hold a whole video packet
  };
  const Case cases[] = {{"mpegpsmux", streams::GstreamerProgramStream(), false},
                        {"packs16384", streams::Mpeg2ProgramStreamLargePacks(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_FALSE(c.input.empty()) << "the fixture could not be made (GStreamer installed?)";
    const DemuxRun& run = Demux(c.input, "", std::string(c.pszName) + "-whole");
    ASSERT_TRUE(run.bOk) << run.result.err;
    EXPECT_NE(run.result.out.find("stream: MPEG-2 program stream"), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.err.find("warning"), std::string::npos) << run.result.err;
    EXPECT_EQ(run.pins.size(), 2u);
    const std::pair<const char*, const char*> streamsOfPins[] = {{"Video", "mpeg2video"}, {"Audio", "mp2"}};
    for (const auto& pin : streamsOfPins) {
      SCOPED_TRACE(pin.first);
      ASSERT_TRUE(run.pins.count(pin.first));
      const std::string map = std::string(pin.first) == "Video" ? "v:0" : "a:0";
      const Bytes oracle = streams::ReadFile(streams::ExtractElementaryStream(c.input, map, pin.second));
      ASSERT_FALSE(oracle.empty());
      EXPECT_TRUE(streams::ReadFile(run.pins.at(pin.first).payload) == oracle);
    }

    const DemuxRun& capped = Demux(c.input, "--header-bytes 65536", std::string(c.pszName) + "-capped");
    if (c.bOpensCapped) {
      ASSERT_TRUE(capped.bOk) << capped.result.err;
      EXPECT_EQ(capped.pins.size(), 1u);
      EXPECT_TRUE(capped.pins.count("Video"));
      EXPECT_NE(capped.result.err.find("warning: 1 stream(s) of the first data had no header"), std::string::npos)
          << capped.result.err;
    } else {
      EXPECT_NE(capped.result.nExit, 0);
      EXPECT_NE(capped.result.err.find("no pins detected"), std::string::npos) << capped.result.err;
    }
  }
}

// Video sample times follow from the PES time stamps: the first time-stamped packet that
// sets the base gets 0.3 s, and every later stamp its distance from that base.
TEST_F(WholeRoad, VideoStartTimesFollowThePacketTimes) {
  for (const StreamCase& c : kStreams) {
    // An elementary stream has no PES packets and therefore no time stamps to compare.
    if (c.bElementary) continue;
    SCOPED_TRACE(c.pszName);
    const std::string input = c.make();
    const DemuxRun& run = Demux(input, "", std::string(c.pszName) + "-32768");
    ASSERT_TRUE(run.bOk) << run.result.err;
    ASSERT_TRUE(run.pins.count("Video"));
    const std::vector<std::string>& samples = run.samples.at(run.pins.at("Video").nIndex);

    std::vector<int64_t> frameTimes;  // 90 kHz, in decoding order
    // Packets name their stream by its position in the probed list, so the video stream's position
    // is looked up first.
    int videoIndex = -1;
    const auto probed = streams::ProbeStreams(input);
    for (size_t i = 0; i < probed.size(); i++)
      if (probed[i].count("codec_type") && probed[i].at("codec_type") == "video") videoIndex = int(i);
    for (const auto& packet : streams::ProbePackets(input)) {
      if (packet.pts != INT64_MIN && packet.streamIndex == videoIndex) frameTimes.push_back(packet.pts);
    }
    ASSERT_FALSE(frameTimes.empty());
    // MPEG-1: the first video stamp sets the base; MPEG-2: the first stamp of any stream.
    const int64_t firstPts = c.bMpeg1 ? frameTimes.front() : FirstPesPts(streams::ReadFile(input));
    ASSERT_NE(firstPts, INT64_MIN);
    // 27000 ticks of the 90 kHz clock are the 0.3 s offset. The stamp that sets the base becomes
    // 27000 * 10000000 / 90000 = 3000000 in units of 100 ns, and a frame 3600 ticks later gets
    // 3400000.
    const int64_t base = firstPts - 27000;

    // Every stamped sample carries the time of one frame, in order; a PES packet holds at
    // most one stamp, so frames whose start shares a packet with another have none.
    size_t nFrame = 0, nStamped = 0;
    for (const std::string& line : samples) {
      std::istringstream fields(line);
      std::string number, bytes, start;
      fields >> number >> bytes >> start;
      // A dash stands for a sample without a start time.
      if (start == "-") continue;
      nStamped++;
      // The search below tests for equality, not for order, because in decoding order the
      // presentation times can go backwards. The expected time is computed with the same integer
      // division, cutting fractions off, so a match has to be exact.
      const int64_t time = std::strtoll(start.c_str(), nullptr, 10);
      while (nFrame < frameTimes.size() && (frameTimes[nFrame] - base) * 10000000 / 90000 != time) nFrame++;
      // The search moves forward only, so it also runs off the end when a time belongs to a frame
      // that was already passed.
      ASSERT_LT(nFrame, frameTimes.size()) << "sample time " << time << " is not a frame's time";
      // Stepping past the matched frame keeps two samples from claiming the same one.
      nFrame++;
    }
    // Guards against passing with hardly any stamps: at least half of the frames must have been
    // matched by a stamped sample.
    EXPECT_GE(nStamped * 2, frameTimes.size());
  }
}

// The same stream through other roads: short datagrams through the chunk assembler, the
// pull loop, and recording beside the stream.
TEST_F(WholeRoad, OtherRoadsDeliverTheSamePayloads) {
  struct RoadCase {
    const char* pszName;
    const char* pszOptions;
  };
  const RoadCase roads[] = {
      {"1316", "--datagram 1316"},
      {"pull", "--pull"},
      {"record", "--record RECORD"},
      {"time-base", "--time-base"},
  };
  for (const StreamCase& c : kStreams) {
    if (c.bMpeg1 || c.bElementary) continue;  // the program streams carry every road
    const std::string input = c.make();
    const DemuxRun& reference = Demux(input, "", std::string(c.pszName) + "-32768");
    ASSERT_TRUE(reference.bOk) << reference.result.err;
    for (const RoadCase& road : roads) {
      SCOPED_TRACE(std::string(c.pszName) + " " + road.pszName);
      const std::string tag = std::string(c.pszName) + "-" + road.pszName;
      const std::string recordPath = DataPath(tag + ".record");
      std::string options = road.pszOptions;
      // RECORD in capitals is a placeholder for a path that depends on the stream. The option name
      // itself is in lower case and so is not matched.
      if (options.find("RECORD") != std::string::npos) {
        options.replace(options.find("RECORD"), 6, Quote(recordPath));
        // An old recording must not stand in for one this run failed to write.
        std::remove(recordPath.c_str());
      }
      const DemuxRun& run = Demux(input, options, tag);
      ASSERT_TRUE(run.bOk) << run.result.err;
      ExpectOutputsAgree(run);
      if (std::string(road.pszName) == "1316") {
        // Rounded up because the last datagram may be short: 163840 padded bytes need 125
        // datagrams, the last holding 656 bytes.
        EXPECT_EQ(DatagramsSent(run.result), (long long)((Padded(streams::ReadFile(input)).size() + 1315) / 1316));
      }
      ASSERT_EQ(run.pins.size(), reference.pins.size());
      for (const auto& pin : reference.pins) {
        SCOPED_TRACE(pin.first);
        ASSERT_TRUE(run.pins.count(pin.first));
        EXPECT_TRUE(streams::ReadFile(run.pins.at(pin.first).payload) == streams::ReadFile(pin.second.payload));
        // With --time-base only the payloads are compared; the sample rows, which include start
        // times, are left out.
        if (std::string(road.pszName) != "time-base") {
          EXPECT_EQ(run.samples.at(run.pins.at(pin.first).nIndex), reference.samples.at(pin.second.nIndex));
        }
      }
      if (std::string(road.pszName) == "record") {
        // The recording has to equal what was sent, zero padding included, not just the original
        // file.
        EXPECT_TRUE(streams::ReadFile(recordPath) == Padded(streams::ReadFile(input)));
      }
    }
  }
}

TEST_F(WholeRoad, PesOptionDeliversWholeVideoPackets) {
  for (const StreamCase& c : kStreams) {
    if (c.bMpeg1 || c.bElementary) continue;
    SCOPED_TRACE(c.pszName);
    const std::string input = c.make();
    const DemuxRun& run = Demux(input, "--pes", std::string(c.pszName) + "-pes");
    ASSERT_TRUE(run.bOk) << run.result.err;
    ASSERT_TRUE(run.pins.count("Video"));
    EXPECT_EQ(run.pins.at("Video").major, kMajorPes);
    EXPECT_EQ(run.pins.at("Video").subtype, kSubtypeMpeg2Video);
    // E0 is the first video stream id. The expected payload is its packets with their headers,
    // joined in file order.
    const Bytes packets = PesPackets(streams::ReadFile(input), 0xE0);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(streams::ReadFile(run.pins.at("Video").payload) == packets);
    // An audio pin without a PES alternative keeps its elementary payloads.
    if (run.pins.count("Audio")) {
      EXPECT_EQ(run.pins.at("Audio").major, kMajorAudio);
    }
  }
}

// A receiving run in the background: the port it prints, then its outputs once it ends.
class BackgroundReceive {
 public:
  // Without outputs the tool runs without --out, in the (empty) directory of the tag.
  BackgroundReceive(const std::string& arguments, const std::string& tag, bool bOutputs = true)
      : m_dir(DataPath(tag)), m_bOutputs(bOutputs) {
    std::system(("rm -rf " + Quote(m_dir) + " && mkdir -p " + Quote(DataPath(""))).c_str());
    if (!bOutputs) std::system(("mkdir -p " + Quote(m_dir)).c_str());
    m_errPath = DataPath(tag + ".stderr");
    const std::string command =
        (bOutputs ? "" : "cd " + Quote(m_dir) + " && ") + "timeout 120 " + Quote(QUILLCAST_TOOL) + " receive " +
        (bOutputs ? "--out " + Quote(m_dir) + " " : "") + arguments + " 2>" + Quote(m_errPath) + " </dev/null";
    m_pPipe = ::popen(command.c_str(), "r");
    char line[256];
    if (m_pPipe != nullptr && std::fgets(line, sizeof(line), m_pPipe) != nullptr) {
      unsigned port = 0;
      if (std::sscanf(line, "listening on UDP port %u", &port) == 1) m_nPort = int(port);
    }
  }
  ~BackgroundReceive() { Finish(); }
  int Port() const { return m_nPort; }

  DemuxRun Finish() {
    ToolResult result;
    if (m_pPipe != nullptr) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), m_pPipe)) > 0) result.out.append(buffer, n);
      int status = ::pclose(m_pPipe);
      m_pPipe = nullptr;
      result.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result.err = ReadText(m_errPath);
      if (m_bOutputs) {
        m_result = LoadOutputs(m_dir, result);
      } else {
        m_result.dir = m_dir;
        m_result.result = result;
      }
    }
    return m_result;
  }

 private:
  std::string m_dir;
  bool m_bOutputs;
  std::string m_errPath;
  FILE* m_pPipe = nullptr;
  int m_nPort = -1;
  DemuxRun m_result;
};

// ffmpeg sends the stream itself, one datagram per pack, without hearing any pause request.
TEST_F(WholeRoad, FfmpegAsSenderGivesTheSamePayloadsUpToTheLastChunk) {
  struct SenderCase {
    const char* pszName;
    std::string (*make)();
    const char* pszMuxer;
  };
  const SenderCase cases[] = {
      {"mpeg2-mp2", streams::Mpeg2ProgramStreamMp2, "dvd"},
      {"mpeg1-system", streams::Mpeg1SystemStream, "mpeg"},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string input = c.make();
    const DemuxRun& reference = Demux(input, "", std::string(c.pszName) + "-32768");
    ASSERT_TRUE(reference.bOk) << reference.result.err;
    BackgroundReceive receive("--header " + Quote(input) + " --seconds 60 --idle 3",
                              std::string(c.pszName) + "-ffmpeg");
    ASSERT_GT(receive.Port(), 0);
    // -re sends at the stream's own pace, which matters because this sender can't be told to
    // pause. -c copy leaves the encoded data as it is, so the payloads stay comparable.
    const std::string command = "timeout 60 /usr/bin/ffmpeg -nostdin -v error -re -i " + Quote(input) + " -c copy -f " +
                                c.pszMuxer + " 'udp://127.0.0.1:" + std::to_string(receive.Port()) + "?pkt_size=32768'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const DemuxRun run = receive.Finish();
    ASSERT_TRUE(run.bOk) << run.result.err;
    ASSERT_EQ(run.pins.size(), reference.pins.size());
    for (const auto& pin : reference.pins) {
      SCOPED_TRACE(pin.first);
      ASSERT_TRUE(run.pins.count(pin.first));
      const Bytes whole = streams::ReadFile(pin.second.payload);
      const Bytes received = streams::ReadFile(run.pins.at(pin.first).payload);
      // Only the last partial chunk is missing: at most two chunks' worth of payload.
      ASSERT_LE(received.size(), whole.size());
      EXPECT_GE(received.size() + 2 * kChunkBytes, whole.size());
      // Loss is accepted only at the end: what did arrive must be an unbroken prefix of the
      // reference payload.
      EXPECT_TRUE(std::equal(received.begin(), received.end(), whole.begin()));
    }
  }
}

// Real-rate senders of an 8 Mbit/s stream: ffmpeg itself with one 2048-byte datagram per
// pack, a paced sender of 1316-byte datagrams at the same rate, and 32768-byte datagrams at
// 400 a second. The receive loop must keep up with each: every pin's payload is what ffmpeg
// extracts, up to the last chunk that never completes, and the counts say nothing was lost
// (--strict would make any loss an error exit).
TEST_F(WholeRoad, RealRateSendersLoseNothing) {
  const std::string input = streams::Mpeg2ProgramStream8Mbit();
  ASSERT_FALSE(input.empty());
  const size_t cbInput = streams::ReadFile(input).size();
  ASSERT_GT(cbInput, size_t(7500000));  // about 8 Mbit/s for 8 s
  struct SenderCase {
    const char* pszName;
    bool bFfmpeg;
    int nDatagram;
    double dRate;
  };
  const SenderCase cases[] = {
      {"ffmpeg-2048", true, 2048, 0},
      {"paced-1316", false, 1316, 1000000.0 / 1316},
      {"whole-chunks-400", false, 32768, 400},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    BackgroundReceive receive("--header " + Quote(input) + " --seconds 90 --idle 3 --strict",
                              std::string("real-rate-") + c.pszName);
    ASSERT_GT(receive.Port(), 0);
    const std::string to = "127.0.0.1:" + std::to_string(receive.Port());
    if (c.bFfmpeg) {
      const std::string command = "timeout 60 /usr/bin/ffmpeg -nostdin -v error -re -i " + Quote(input) +
                                  " -c copy -f dvd 'udp://" + to + "?pkt_size=32768'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    } else {
      char szRate[32];
      std::snprintf(szRate, sizeof szRate, "%.3f", c.dRate);
      ToolResult sent = RunTool(
          "send " + Quote(input) + " --to " + to + " --datagram " + std::to_string(c.nDatagram) + " --rate " + szRate,
          std::string("real-rate-send-") + c.pszName);
      EXPECT_EQ(sent.nExit, 0) << sent.err;
    }
    const DemuxRun run = receive.Finish();
    ASSERT_TRUE(run.bOk) << run.result.err;
    EXPECT_EQ(run.result.err.find("warning"), std::string::npos) << run.result.err;
    // kernel drops, too long, start-up drain, flow control
    EXPECT_EQ(SummaryNumbers(run.result.out, "datagrams lost: "), (std::vector<long long>{0, 0, 0, 0}))
        << run.result.out;
    const std::vector<long long> received = SummaryNumbers(run.result.out, "datagrams received: ");
    ASSERT_EQ(received.size(), 4u) << run.result.out;  // datagrams, bytes, chunks, bytes stepped over
    // Whole chunks came in, and the part chunk at the end once the sender had fallen quiet.
    EXPECT_EQ(received[2], (received[1] + (long long)kChunkBytes - 1) / (long long)kChunkBytes);
    if (!c.bFfmpeg) {
      EXPECT_EQ(received[1], (long long)cbInput);
      EXPECT_EQ(received[0], (long long)((cbInput + size_t(c.nDatagram) - 1) / size_t(c.nDatagram)));
    }

    ASSERT_EQ(run.pins.size(), 2u);
    const std::pair<const char*, std::pair<const char*, const char*>> pins[] = {{"Video", {"v:0", "mpeg2video"}},
                                                                                {"Audio", {"a:0", "mp2"}}};
    for (const auto& pin : pins) {
      SCOPED_TRACE(pin.first);
      ASSERT_TRUE(run.pins.count(pin.first));
      const Bytes oracle =
          streams::ReadFile(streams::ExtractElementaryStream(input, pin.second.first, pin.second.second));
      const Bytes delivered = streams::ReadFile(run.pins.at(pin.first).payload);
      ASSERT_FALSE(oracle.empty());
      ASSERT_LE(delivered.size(), oracle.size());
      EXPECT_GE(delivered.size() + 2 * kChunkBytes, oracle.size());
      EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), oracle.begin())) << "the payloads differ";
    }
  }
}

// Without --out the tool counts what it would have written and writes none of it: the
// summary's pins carry the stream's payloads (all but what the last chunks can hold back).
TEST_F(WholeRoad, ReceiveWithoutOutCountsThePayloadsAndWritesNothing) {
  const std::string input = streams::Mpeg2ProgramStreamMp2();
  ASSERT_FALSE(input.empty());
  const size_t cbInput = streams::ReadFile(input).size();
  BackgroundReceive receive("--header " + Quote(input) + " --seconds 90 --idle 3 --strict", "receive-no-out", false);
  ASSERT_GT(receive.Port(), 0);
  char szRate[32];
  std::snprintf(szRate, sizeof szRate, "%.3f", 4000000.0 / 2048);  // 4 MB/s
  ToolResult sent = RunTool("send " + Quote(input) + " --to 127.0.0.1:" + std::to_string(receive.Port()) +
                                " --datagram 2048 --rate " + szRate,
                            "receive-no-out-send");
  ASSERT_EQ(sent.nExit, 0) << sent.err;
  const DemuxRun run = receive.Finish();
  ASSERT_EQ(run.result.nExit, 0) << run.result.out << run.result.err;
  EXPECT_EQ(SummaryNumbers(run.result.out, "datagrams received: ").at(1), (long long)cbInput) << run.result.out;

  const std::pair<const char*, std::pair<const char*, const char*>> pins[] = {{"Video", {"v:0", "mpeg2video"}},
                                                                              {"Audio", {"a:0", "mp2"}}};
  for (const auto& pin : pins) {
    SCOPED_TRACE(pin.first);
    const size_t cbOracle =
        streams::ReadFile(streams::ExtractElementaryStream(input, pin.second.first, pin.second.second)).size();
    ASSERT_GT(cbOracle, 0u);
    // "  pin N NAME TYPE: S samples, B bytes"
    long long nSamples = -1, nBytes = -1;
    std::istringstream lines(run.result.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  pin ", 0) != 0 || line.find(std::string(" ") + pin.first + " ") == std::string::npos) continue;
      const size_t colon = line.rfind(": ");
      if (colon != std::string::npos) std::sscanf(line.c_str() + colon, ": %lld samples, %lld bytes", &nSamples, &nBytes);
    }
    EXPECT_GT(nSamples, 0) << run.result.out;
    EXPECT_LE(nBytes, (long long)cbOracle) << run.result.out;
    EXPECT_GE(nBytes + 2 * (long long)kChunkBytes, (long long)cbOracle) << run.result.out;
  }
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(run.dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.size() > 4 && name.compare(name.size() - 4, 4, ".ini") == 0) << "written: " << name;
  }
}

// A datagram longer than a chunk is lost: the summary counts it, standard error warns, and
// with --strict the exit status says so.
TEST_F(WholeRoad, ALossIsReportedAndStrictMakesItAnError) {
  const std::string input = streams::Mpeg2ProgramStreamMp2();
  BackgroundReceive receive("--header " + Quote(input) + " --seconds 60 --idle 2 --strict", "strict-loss");
  ASSERT_GT(receive.Port(), 0);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(receive.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Bytes tooLong(kChunkBytes + 100, 0x47);
  EXPECT_EQ(::sendto(fd, tooLong.data(), tooLong.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(tooLong.size()));
  ::close(fd);
  ToolResult sent = RunTool(
      "send " + Quote(input) + " --to 127.0.0.1:" + std::to_string(receive.Port()) + " --datagram 32768 --rate 400",
      "strict-loss-send");
  EXPECT_EQ(sent.nExit, 0) << sent.err;
  const DemuxRun run = receive.Finish();
  EXPECT_EQ(run.result.nExit, 3) << run.result.err;
  EXPECT_NE(run.result.err.find("quillcast: warning: data lost: 1 longer than a chunk"), std::string::npos)
      << run.result.err;
  const std::vector<long long> lost = SummaryNumbers(run.result.out, "datagrams lost: ");
  ASSERT_EQ(lost.size(), 4u) << run.result.out;
  EXPECT_EQ(lost[1], 1);
  // The rest of the stream still came through.
  EXPECT_NE(run.result.out.find("pins:"), std::string::npos) << run.result.out;
}

// A record file on a full device: recording stops at the first failed write, the stream
// goes on, and the host tool says so (an error exit with --strict).
TEST_F(WholeRoad, AFullDiskStopsTheRecordingAndIsReported) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string input = streams::Mpeg2ProgramStreamMp2();
  const std::string dir = DataPath("full-disk");
  std::system(("rm -rf " + Quote(dir)).c_str());
  const ToolResult result =
      RunTool("demux " + Quote(input) + " --out " + Quote(dir) + " --record /dev/full --strict", "full-disk");
  EXPECT_EQ(result.nExit, 3) << result.err;
  EXPECT_NE(result.err.find("a write to the record file failed"), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("recording: stopped by a failed write"), std::string::npos) << result.out;
  // Nothing of the stream itself was lost.
  EXPECT_EQ(SummaryNumbers(result.out, "datagrams lost: "), (std::vector<long long>{0, 0, 0, 0})) << result.out;
  const DemuxRun run = LoadOutputs(dir, ToolResult{0, result.out, result.err});
  ASSERT_TRUE(run.bOk);
  const Bytes video = streams::ReadFile(run.pins.at("Video").payload);
  const Bytes oracle = streams::ReadFile(streams::ExtractElementaryStream(input, "v:0", "mpeg2video"));
  EXPECT_TRUE(video == oracle);
}

// A payload file that stops growing (the process's file-size limit stands in for a full
// disk): the run reports that file, and each pin's rows describe exactly the bytes its
// payload file holds, which are the stream's from the start.
TEST_F(WholeRoad, AFailedPayloadWriteEndsThatPinsRowsAtItsBytesOnDisk) {
  const std::string input = streams::Mpeg2ProgramStreamMp2();
  const std::string dir = DataPath("payload-limit");
  std::system(("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir)).c_str());
  const std::string errPath = DataPath("payload-limit.stderr");
  // Ignored, so that a write past the limit fails instead of ending the process.
  const std::string command = "trap '' XFSZ; prlimit --fsize=200000 timeout 180 " + Quote(QUILLCAST_TOOL) + " demux " +
                              Quote(input) + " --out " + Quote(dir) + " >/dev/null 2>" + Quote(errPath) + " </dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string err = ReadText(errPath);
  EXPECT_NE(err.find("cannot write " + dir + "/0-Video.es"), std::string::npos) << err;

  std::map<int, long long> rowBytes;
  const auto samples = ReadTable(dir + "/samples.tsv");
  ASSERT_GT(samples.size(), 1u);
  for (size_t i = 1; i < samples.size(); i++) {
    ASSERT_GE(samples[i].size(), 3u);
    rowBytes[std::atoi(samples[i][0].c_str())] += std::atoll(samples[i][2].c_str());
  }
  const auto pins = ReadTable(dir + "/pins.tsv");
  ASSERT_EQ(pins.size(), 3u);
  const std::map<std::string, std::pair<std::string, std::string>> oracles = {{"Video", {"v:0", "mpeg2video"}},
                                                                              {"Audio", {"a:0", "mp2"}}};
  for (size_t i = 1; i < pins.size(); i++) {
    SCOPED_TRACE(pins[i][1]);
    const Bytes payload = streams::ReadFile(dir + "/" + pins[i][0] + "-" + pins[i][1] + ".es");
    EXPECT_EQ(rowBytes[std::atoi(pins[i][0].c_str())], static_cast<long long>(payload.size()));
    EXPECT_EQ(std::atoll(pins[i][7].c_str()), static_cast<long long>(payload.size()));
    const auto& how = oracles.at(pins[i][1]);
    const Bytes oracle = streams::ReadFile(streams::ExtractElementaryStream(input, how.first, how.second));
    ASSERT_GE(oracle.size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), oracle.begin()));
  }
  EXPECT_LT(rowBytes[0], 200000);
}

TEST_F(WholeRoad, LiveAudioComesOutAsFfmpegsDecodedPcm) {
  std::system(("mkdir -p " + Quote(DataPath(""))).c_str());
  const std::string encoded = DataPath("tone.kvag"), decoded = DataPath("tone.s16le");
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 "
                         "-ac 1 -c:a adpcm_ima_ssi -f kvag " +
                         Quote(encoded))
                            .c_str()),
            0);
  // The same file decoded by ffmpeg to raw 16-bit samples is what the program's PCM is compared
  // with.
  ASSERT_EQ(std::system(
                ("/usr/bin/ffmpeg -nostdin -v error -y -i " + Quote(encoded) + " -f s16le " + Quote(decoded)).c_str()),
            0);
  const Bytes file = streams::ReadFile(encoded);
  const Bytes pcm = streams::ReadFile(decoded);
  // The codes start behind the first 14 bytes of the KVAG file, which are not sent.
  const size_t kHeader = 14, kCodesPerDatagram = 2048;
  // Ensures at least eight full datagrams, so at least two chunks of four get through.
  ASSERT_GT(file.size(), kHeader + 8 * kCodesPerDatagram);

  // Datagrams of an 8-byte header of the sender's and 2048 bytes of codes.
  Bytes datagrams;
  size_t nDatagrams = 0;
  // A tail shorter than 2048 bytes is not sent, so every datagram has the same size.
  for (size_t offset = kHeader; offset + kCodesPerDatagram <= file.size(); offset += kCodesPerDatagram, nDatagrams++) {
    // Bytes 4 and 5 carry the datagram number, low byte first: number 256 is written as 00 01.
    const uint8_t header[8] = {'Q', 'C', 0, 0, uint8_t(nDatagrams), uint8_t(nDatagrams >> 8), 0, 0};
    datagrams.insert(datagrams.end(), header, header + 8);
    datagrams.insert(datagrams.end(), file.begin() + ptrdiff_t(offset),
                     file.begin() + ptrdiff_t(offset + kCodesPerDatagram));
  }
  const std::string datagramFile = DataPath("tone.datagrams");
  WriteFile(datagramFile, datagrams);

  BackgroundReceive receive("--live-audio --seconds 60 --idle 2", "live-audio");
  ASSERT_GT(receive.Port(), 0);
  // 2056 is the 8-byte header plus 2048 codes bytes, so the sender cuts the file exactly where
  // each header begins.
  ToolResult sent = RunTool("send " + Quote(datagramFile) + " --to 127.0.0.1:" + std::to_string(receive.Port()) +
                                " --datagram 2056 --rate 40",
                            "live-audio-send");
  EXPECT_EQ(sent.nExit, 0) << sent.err;
  const DemuxRun run = receive.Finish();
  ASSERT_TRUE(run.bOk) << run.result.err;
  ASSERT_EQ(run.pins.size(), 1u);
  ASSERT_TRUE(run.pins.count("LiveAudio"));
  EXPECT_EQ(run.pins.at("LiveAudio").major, kMajorAudio);
  EXPECT_EQ(run.pins.at("LiveAudio").subtype, kSubtypePcm);

  // Four datagrams make one chunk; a partial chunk at the end is never handed on.
  const size_t expectedBytes = nDatagrams / 4 * 4 * kCodesPerDatagram * 2 * 2;
  const Bytes delivered = streams::ReadFile(run.pins.at("LiveAudio").payload);
  ASSERT_EQ(delivered.size(), expectedBytes);
  // ffmpeg's output may be longer, since the tail was not sent, but it must cover everything that
  // is compared below.
  ASSERT_GE(pcm.size(), expectedBytes);
  EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), pcm.begin()));

  // The WAV file holds the same samples behind a 44-byte header a player reads.
  const Bytes wav = streams::ReadFile(run.dir + "/0-LiveAudio.wav");
  ASSERT_EQ(wav.size(), 44 + delivered.size());
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // Bytes 4 to 7 between the two tags hold the RIFF size and are not checked here.
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), wav.begin() + 44));
}

// A receiving run whose process the test can signal: started directly, so that its id is
// known and only it is signalled.
class ReceiveProcess {
 public:
  // Unlike BackgroundReceive there is no shell and no timeout command in between, so the stored id
  // is the program's own and a signal reaches it directly. Like there, the constructor waits for
  // the line with the port.
  ReceiveProcess(const std::vector<std::string>& arguments, const std::string& tag) : m_dir(DataPath(tag)) {
    std::system(("rm -rf " + Quote(m_dir) + " && mkdir -p " + Quote(DataPath(""))).c_str());
    m_errPath = DataPath(tag + ".stderr");
    std::vector<std::string> argv = {QUILLCAST_TOOL, "receive", "--out", m_dir};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int fds[2];
    // A failed pipe or fork leaves the port at -1, which the test checks before it goes on.
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::freopen(m_errPath.c_str(), "w", stderr);
      std::freopen("/dev/null", "r", stdin);
      std::vector<char*> args;
      // The pointers refer to strings in argv, which live until execv replaces the process. execv
      // needs the null pointer at the end of the list.
      for (std::string& arg : argv) args.push_back(&arg[0]);
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now; while it was open, reading in Wait
    // would not reach the end of the output. If execv fails, the child's exit closes the other
    // copy and the fgets below returns null instead of waiting.
    m_pOut = ::fdopen(fds[0], "r");
    char line[256];
    if (m_pid > 0 && m_pOut != nullptr && std::fgets(line, sizeof(line), m_pOut) != nullptr) {
      unsigned port = 0;
      if (std::sscanf(line, "listening on UDP port %u", &port) == 1) m_nPort = int(port);
    }
  }
  ~ReceiveProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      // Collects the killed child so that it doesn't remain as a zombie. The stream is closed
      // afterwards because Wait still reads from it.
      Wait();
    }
    if (m_pOut != nullptr) std::fclose(m_pOut);
  }
  int Port() const { return m_nPort; }
  const std::string& Dir() const { return m_dir; }
  void Signal(int nSignal) {
    // After Wait the id is -1, and kill with -1 would address every process the user may signal,
    // so the check is essential.
    if (m_pid > 0) ::kill(m_pid, nSignal);
  }
  // Waits for the end (bounded: a hang is killed) and reads what it printed.
  ToolResult Wait() {
    ToolResult result;
    // A second call has nothing left to wait for and returns an empty result with exit code -1.
    if (m_pid <= 0) return result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid returns 0 while the child still runs, which lets the loop check its
    // deadline every 20 ms.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The system may give a collected id to another process, so neither Signal nor the destructor
    // may use it again. What the program printed is still waiting in the pipe and is read next.
    m_pid = -1;
    char buffer[4096];
    size_t n;
    while (m_pOut != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), m_pOut)) > 0) result.out.append(buffer, n);
    // A process ended by SIGKILL did not exit normally and yields -1, the value the signal test
    // expects.
    result.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = ReadText(m_errPath);
    return result;
  }

 private:
  std::string m_dir;
  std::string m_errPath;
  pid_t m_pid = -1;
  FILE* m_pOut = nullptr;
  int m_nPort = -1;
};

// Waits for a condition; the deadline only guards against hangs.
bool WaitFor(const std::function<bool()>& condition, int nSeconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  // The condition is tested before the deadline, so it is evaluated at least once and one that
  // already holds returns without sleeping.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The rows a pin's rows file holds so far: whole lines only.
std::vector<std::vector<std::string>> WholeRows(const std::string& path) {
  std::string text = ReadText(path);
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return tool_output::SplitTable(text);
}

// A receiving run writes each pin's sample rows to disk as they come; SIGTERM ends it like
// an interrupt, with every output written. After SIGKILL the files on disk agree as far as
// they go: each pin's rows are numbered from 0 and its payload file holds at least their
// bytes, which are the stream's payloads.
TEST_F(WholeRoad, ReceiveWritesRowsAsTheyComeAndEndsOnSignals) {
  const std::string input = streams::Mpeg2ProgramStreamMp2();
  // The tag matches the one built from kStreams, so this shares the cached reference run.
  const DemuxRun& reference = Demux(input, "", "mpeg2-mp2-32768");
  ASSERT_TRUE(reference.bOk) << reference.result.err;
  ASSERT_TRUE(reference.pins.count("Video"));
  const Bytes videoPayload = streams::ReadFile(reference.pins.at("Video").payload);

  // Each signal gets its own process and output directory, so the files of one case can't satisfy
  // the other.
  for (int nSignal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(nSignal == SIGTERM ? "SIGTERM" : "SIGKILL");
    ReceiveProcess receive({"--header", input, "--seconds", "60"},
                           nSignal == SIGTERM ? "receive-sigterm" : "receive-sigkill");
    ASSERT_GT(receive.Port(), 0);
    ToolResult sent =
        RunTool("send " + Quote(input) + " --to 127.0.0.1:" + std::to_string(receive.Port()) + " --rate 25", "send");
    ASSERT_EQ(sent.nExit, 0) << sent.err;
    const std::string videoRows =
        receive.Dir() + "/" + std::to_string(reference.pins.at("Video").nIndex) + "-Video.rows";
    // On disk while the run goes on.
    EXPECT_TRUE(WaitFor([&] { return WholeRows(videoRows).size() >= 10; })) << "no rows on disk while receiving";
    // By now the sender has exited and the rows file has been polled for ten whole rows, so the
    // signal arrives while the receiver is still within its 60 seconds.
    receive.Signal(nSignal);
    const ToolResult result = receive.Wait();

    if (nSignal == SIGTERM) {
      EXPECT_EQ(result.nExit, 0) << result.err;
      const DemuxRun run = LoadOutputs(receive.Dir(), result);
      ASSERT_TRUE(run.bOk) << result.err;
      ExpectOutputsAgree(run);
      EXPECT_NE(result.out.find("pins:"), std::string::npos) << "the summary is printed";
      ASSERT_TRUE(run.pins.count("Video"));
      const Bytes received = streams::ReadFile(run.pins.at("Video").payload);
      // The end of the stream may be missing after an interrupt, but at least half of the payload
      // must be there; the prefix check alone would pass on an empty file.
      EXPECT_GE(received.size(), videoPayload.size() / 2);
      ASSERT_LE(received.size(), videoPayload.size());
      EXPECT_TRUE(std::equal(received.begin(), received.end(), videoPayload.begin()));
      EXPECT_FALSE(std::ifstream(videoRows).good()) << "the rows files go once samples.tsv holds them";
    } else {
      EXPECT_EQ(result.nExit, -1) << "killed";
      const auto rows = WholeRows(videoRows);
      EXPECT_GE(rows.size(), 10u);
      long long nBytes = 0;
      for (size_t i = 0; i < rows.size(); i++) {
        // These rows come straight from the file and still have their first column, so the sample
        // number is field 1 and the byte count field 2.
        ASSERT_GE(rows[i].size(), 3u);
        EXPECT_EQ(std::atoll(rows[i][1].c_str()), (long long)i);
        nBytes += std::atoll(rows[i][2].c_str());
      }
      const Bytes payload =
          streams::ReadFile(receive.Dir() + "/" + std::to_string(reference.pins.at("Video").nIndex) + "-Video.es");
      // Payload bytes have to reach the disk before the row that counts them. Extra bytes without
      // a row are fine, since the kill can fall between the two writes.
      ASSERT_GE((long long)payload.size(), nBytes) << "a row without its bytes";
      ASSERT_LE((long long)payload.size(), (long long)videoPayload.size());
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), videoPayload.begin()));
    }
  }
}

TEST(ToolErrors, BadInputGetsOneClearLineAndANonZeroExit) {
  const std::string garbage = DataPath("garbage.bin");
  std::system(("mkdir -p " + Quote(DataPath(""))).c_str());
  WriteFile(garbage, Bytes(100000, 0x42));
  struct Case {
    const char* pszName;
    std::string arguments;
    const char* pszMessage;
  };
  const Case cases[] = {
      {"no command", "", "no command"},
      {"demux without --out", "demux x", "demux needs --out DIR"},
      {"unknown command", "dance", "unknown command"},
      {"unknown option", "demux x --out y --fast", "unknown option"},
      {"missing file", "demux " + DataPath("no-such-file.mpg") + " --out " + DataPath("missing-out"), "cannot read"},
      {"no pins detected", "demux " + Quote(garbage) + " --out " + Quote(DataPath("garbage-out")), "no pins detected"},
      {"receive without a mode", "receive --out " + Quote(DataPath("no-mode-out")), "exactly one of"},
      {"bad datagram size", "demux x --out y --datagram 40000", "bad value"},
      {"bad wave format", "receive --out y --wave-audio 1:2", "TAG:CHANNELS:RATE:BITS"},
      {"send without a target", "send x", "--to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    ToolResult result = RunTool(c.arguments, "error");
    EXPECT_NE(result.nExit, 0);
    EXPECT_NE(result.nExit, 124) << "timed out";
    EXPECT_EQ(result.err.rfind("quillcast: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_NE(result.err.find(c.pszMessage), std::string::npos) << result.err;
  }
}

// With every port of the scan held by another program, neither command may pretend to
// listen (or send the stream into the other program's socket): each says so and fails.
// Run in a network namespace of its own, so that the ports held here are nobody else's.
TEST(ToolErrors, NoPortOfTheScanFreeIsAnError) {
  const std::string input = streams::HaveFfmpeg() ? streams::Mpeg2ProgramStreamMp2() : "";
  if (input.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::system(("mkdir -p " + Quote(DataPath(""))).c_str());
  const std::string commands[] = {
      "demux " + Quote(input) + " --out " + Quote(DataPath("no-port-demux")),
      "receive --header " + Quote(input) + " --out " + Quote(DataPath("no-port-receive")) + " --seconds 5",
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(commands[i]);
    const std::string errPath = DataPath("no-port-" + std::to_string(i) + ".stderr");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(200);
      if (std::system("ip link set lo up") != 0) ::_exit(201);
      for (int port = 4326; port <= 4366; ++port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(uint16_t(port));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(202);
      }
      const int status = std::system(("timeout 60 " + Quote(QUILLCAST_TOOL) + " " + commands[i] + " >/dev/null 2>" +
                                      Quote(errPath) + " </dev/null")
                                         .c_str());
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 203);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 200) GTEST_SKIP() << "no rights to make a network namespace";
    ASSERT_LT(WEXITSTATUS(status), 200) << "the namespace could not be set up";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = ReadText(errPath);
    EXPECT_NE(err.find("quillcast: the filter holds no UDP port: port 4366"), std::string::npos) << err;
  }
}

// receive --header uses only the first bytes of the file, and reads no more of it: a
// large header file (sparse, its opening a real stream's) costs the tool no more memory
// than a small one with the same opening (compared, not taken absolutely, so that a
// sanitizer's own memory does not count).
TEST(ToolMemory, AHeaderFileIsReadOnlyAsFarAsItIsUsed) {
  const std::string input = streams::HaveFfmpeg() ? streams::Mpeg2ProgramStreamMp2() : "";
  if (input.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const Bytes opening = streams::ReadFile(input);
  // Its own directory, whichever test of the program runs first.
  std::system(("mkdir -p " + Quote(DataPath(""))).c_str());
  // The most the tool held, in KiB, with a header file of cbFile bytes; -1 on a failure.
  // Measured in a child of our own so that earlier programs of this test process do not count.
  const auto peak = [&](long long cbFile) -> long long {
    const std::string header = DataPath("large-header.mpg");
    const std::string result = DataPath("large-header.peak");
    {
      std::ofstream file(header, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(opening.data()),
                 std::streamsize(std::min<size_t>(opening.size(), 65536)));
    }
    if (::truncate(header.c_str(), cbFile) != 0) return -1;
    std::remove(result.c_str());
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      const int status =
          std::system(("timeout 60 " + Quote(QUILLCAST_TOOL) + " receive --header " + Quote(header) + " --out " +
                       Quote(DataPath("large-header")) + " --seconds 1 >/dev/null 2>&1 </dev/null")
                          .c_str());
      rusage usage{};
      ::getrusage(RUSAGE_CHILDREN, &usage);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) std::ofstream(result) << usage.ru_maxrss;
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::remove(header.c_str());
    const std::string text = ReadText(result);
    return text.empty() ? -1 : std::atoll(text.c_str());
  };
  const long long kSmall = peak(65536);
  const long long kLarge = peak(512ll << 20);
  ASSERT_GT(kSmall, 0) << "receive failed";
  ASSERT_GT(kLarge, 0) << "receive failed";
  EXPECT_LT(kLarge - kSmall, 64 * 1024) << "the 512 MiB header held " << kLarge / 1024 << " MiB, the 64 KiB one "
                                        << kSmall / 1024 << " MiB";
}

// On a terminal, receive shows a progress line about once a second; elsewhere none (the
// other tests read standard error from a file and find no such line there).
TEST_F(WholeRoad, ProgressLineOnATerminalOnly) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  const std::string input = streams::Mpeg2ProgramStreamMp2();
  const std::string transcript = DataPath("progress.typescript");
  std::system(("rm -rf " + Quote(DataPath("progress")) + " && mkdir -p " + Quote(DataPath(""))).c_str());
  // The receive runs on a pseudo-terminal for 3 s while the stream comes in.
  const std::string port = std::to_string(FreeUdpPort());
  const std::string receive = Quote(QUILLCAST_TOOL) + " receive --header " + Quote(input) + " --out " +
                              Quote(DataPath("progress")) + " --seconds 3 --port " + port;
  const std::string send = Quote(QUILLCAST_TOOL) + " send " + Quote(input) + " --to 127.0.0.1:" + port +
                           " --datagram 32768 --rate 40 >/dev/null";
  // A script file: the commands hold quotes of their own.
  const std::string script = DataPath("progress.sh");
  {
    std::ofstream out(script);
    out << "(sleep 1; " << send << ") &\n"
        << "timeout 60 script -qefc \"" << receive << "\" " << Quote(transcript) << " >/dev/null </dev/null\n"
        << "status=$?\nwait\nexit $status\n";
  }
  ASSERT_EQ(std::system(("sh " + Quote(script)).c_str()), 0);
  const std::string text = ReadText(transcript);
  size_t nLines = 0;
  for (size_t at = text.find(" MiB received, "); at != std::string::npos; at = text.find(" MiB received, ", at + 1))
    nLines++;
  EXPECT_GE(nLines, 2u) << text;
  EXPECT_LE(nLines, 5u) << "about once a second, not more: " << text;
  EXPECT_NE(text.find("MiB/s, samples 0:"), std::string::npos) << text;
  EXPECT_NE(text.find(", lost 0"), std::string::npos) << text;

  const ToolResult quiet =
      RunTool("receive --header " + Quote(input) + " --out " + Quote(DataPath("progress-quiet")) + " --seconds 1.5",
              "progress-quiet");
  EXPECT_EQ(quiet.nExit, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("MiB received"), std::string::npos) << quiet.err;
}

TEST(ToolErrors, APortInUseIsRefused) {
  // The test holds a port itself, then asks the program to use it. The socket has to stay open
  // until the tool has finished, or the port would be free again.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free port, and getsockname then tells which one it was, so the
  // test does not depend on a fixed number.
  address.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ToolResult result = RunTool(
      "receive --out " + Quote(DataPath("port-out")) + " --live-audio --seconds 5 --port " + std::to_string(port),
      "port-in-use");
  ::close(fd);
  EXPECT_NE(result.nExit, 0);
  // The message must name the port that was asked for, not just report some failure.
  EXPECT_NE(result.err.find("port " + std::to_string(port) + " is in use"), std::string::npos) << result.err;
}

// A transport stream on each road: whole datagrams, 1316-byte ones (seven packets, as
// senders of transport streams send them), pull mode and recording. Each pin's payloads
// equal ffmpeg's extraction, the last video PES (of open length) included: the end of the
// input ends it. The recording plays back as the stream it recorded.
TEST_F(WholeRoad, TransportStreamOnEveryRoad) {
  const std::string input = streams::TransportStream();
  ASSERT_FALSE(input.empty());
  // ffprobe lists the streams under their program and once more on their own; one of each
  // kind is in this stream.
  std::vector<ExpectedPin> expected;
  for (const ExpectedPin& pin : ExpectedPins(input)) {
    if (std::none_of(expected.begin(), expected.end(), [&](const ExpectedPin& e) { return e.name == pin.name; }))
      expected.push_back(pin);
  }
  ASSERT_EQ(3u, expected.size());
  const std::string recordPath = DataPath("ts-record.record");
  std::remove(recordPath.c_str());
  const struct {
    const char* pszName;
    std::string options;
    std::string input;
  } roads[] = {
      {"32768", "", input},
      {"1316", "--datagram 1316", input},
      {"pull", "--pull", input},
      {"record", "--record " + Quote(recordPath), input},
      {"played-back", "", recordPath},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.pszName);
    const DemuxRun& run = Demux(road.input, road.options, std::string("ts-") + road.pszName);
    ASSERT_TRUE(run.bOk) << run.result.err;
    ExpectOutputsAgree(run);
    EXPECT_NE(run.result.out.find("stream: MPEG-2 transport stream"), std::string::npos) << run.result.out;
    EXPECT_NE(run.result.out.find(" 0 continuity errors, 0 error packets"), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.err.find("warning"), std::string::npos) << run.result.err;
    ASSERT_EQ(run.pins.size(), expected.size());
    for (const ExpectedPin& pin : expected) {
      SCOPED_TRACE(pin.name);
      ASSERT_TRUE(run.pins.count(pin.name));
      EXPECT_EQ(run.pins.at(pin.name).subtype, pin.subtype);
      Bytes oracle = streams::ReadFile(streams::ExtractElementaryStream(input, pin.map, pin.format));
      EXPECT_TRUE(streams::ReadFile(run.pins.at(pin.name).payload) == oracle);
    }
    if (std::string(road.pszName) == "record") {
      EXPECT_TRUE(streams::ReadFile(recordPath) == Padded(streams::ReadFile(input)));
    }
  }
}

// A stream the filter cannot type gets no pin and is listed in the summary with its PID and
// stream type: ffmpeg's 192-byte form lists its MP2 stream as private data (0x06) with no
// descriptor. The streams it can type still come out whole.
TEST_F(WholeRoad, TransportStreamsWithoutAPinAreListed) {
  const std::string input = streams::TransportStream192();
  ASSERT_FALSE(input.empty());
  const DemuxRun& run = Demux(input, "", "ts-192");
  ASSERT_TRUE(run.bOk) << run.result.err;
  EXPECT_NE(run.result.out.find("1 streams without a pin\n"), std::string::npos) << run.result.out;
  EXPECT_NE(run.result.out.find("\nstream without a pin: program 1, PID 0x1100, stream type 0x06\n"), std::string::npos)
      << run.result.out;
  ASSERT_EQ(2u, run.pins.size());
  ASSERT_TRUE(run.pins.count("Video"));
  EXPECT_TRUE(streams::ReadFile(run.pins.at("Video").payload) ==
              streams::ReadFile(streams::ExtractElementaryStream(input, "v:0", "mpeg2video")));
}

// A program the stream does not carry is refused with a line that names it.
TEST_F(WholeRoad, AProgramNotInTheStreamIsRefused) {
  const std::string input = streams::TransportStream();
  ASSERT_FALSE(input.empty());
  const std::string dir = DataPath("ts-no-program");
  const ToolResult result = RunTool("demux " + Quote(input) + " --out " + Quote(dir) + " --program 7", "ts-no-program");
  EXPECT_EQ(1, result.nExit);
  EXPECT_NE(result.err.find("program 7 is not in the stream's program table"), std::string::npos) << result.err;
  const DemuxRun& chosen = Demux(input, "--program 1", "ts-program-1");
  ASSERT_TRUE(chosen.bOk) << chosen.result.err;
  EXPECT_EQ(3u, chosen.pins.size());
}

// A file sent twice over, as a sender that loops sends it: the tool's summary counts the one
// new time base, and each pin marks two samples as discontinuities, its first and its first
// after the loop.
TEST_F(WholeRoad, AFileSentTwiceIsOneNewTimeBaseAndOneMarkPerPin) {
  const std::string input = streams::Mpeg2ProgramStreamLive();
  ASSERT_FALSE(input.empty());
  const Bytes once = streams::ReadFile(input);
  const std::string twice = DataPath("looped-twice.vob");
  {
    // Made here, whichever test of the program ran first.
    std::filesystem::create_directories(DataPath(""));
    std::ofstream out(twice, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 2; ++i) out.write(reinterpret_cast<const char*>(once.data()), std::streamsize(once.size()));
    ASSERT_TRUE(out.good());
  }
  const DemuxRun& run = Demux(twice, "", "looped-twice");
  ASSERT_TRUE(run.bOk) << run.result.err;
  EXPECT_NE(std::string::npos, run.result.out.find("time stamps: 1 new time bases")) << run.result.out;
  for (const char* pszPin : {"Video", "Audio"}) {
    SCOPED_TRACE(pszPin);
    auto found = run.pins.find(pszPin);
    ASSERT_NE(found, run.pins.end());
    const auto rows = run.samples.find(found->second.nIndex);
    ASSERT_NE(rows, run.samples.end());
    int nMarked = 0;
    for (const std::string& row : rows->second) {
      // sample, bytes, start, stop, sync, discontinuity
      std::istringstream fields(row);
      std::string field;
      for (int f = 0; f < 6 && std::getline(fields, field, '\t'); ++f) {
      }
      if (field == "1") ++nMarked;
    }
    EXPECT_EQ(2, nMarked);
  }
}

}  // namespace
