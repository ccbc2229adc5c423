// An ordinary DirectShow player under Wine opens a udp:// address while a sender streams an
// ffmpeg-made program stream, or ffmpeg sends a transport stream at its own rate:
// regsvr32 /i:udp registers the protocol, the player (udp_player) opens the address, puts the
// system's Sample Grabber and Null Renderer behind every pin and runs the graph straight from
// stopped; every pin's payloads must be one unbroken run of what ffmpeg extracts, reaching
// the stream's end, and the system's MPEG Audio Decoder turns the MPEG audio pin's samples
// into the stream's tone; the H.264 and AAC pins' samples decode with the system's Media
// Foundation decoders (mft_decode) to ffmpeg's pictures and samples. regsvr32 /u /i:udp
// removes the protocol.
//
// Needs WINEPREFIX and QUILLCAST_WINDOWS_BUILD_DIR, as scripts/wine-tests.sh sets them; the
// tests skip without them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/ProcessSupport.h"
#include "streams/MediaFixtures.h"

namespace {

using namespace test_support;

namespace fs = std::filesystem;

const char kClsid[] = "{C183B089-7381-4EA3-90B1-13519E382D95}";
// Bytes of the stream that may never reach a pin: the last chunk, which never completes,
// and the packet left unconsumed before it.
const size_t kUndeliveredTail = 32768 + 2 * 2048;

// "decoded Audio: tag 1, 2 channel(s), 48000 Hz, 16 bits" of the player's report.
struct PcmFormat {
  unsigned nTag = 0, nChannels = 0, nRate = 0, nBits = 0;
};

PcmFormat DecodedFormat(const std::string& report) {
  PcmFormat format;
  const size_t at = report.find("decoded Audio: ");
  if (at != std::string::npos)
    std::sscanf(report.c_str() + at, "decoded Audio: tag %u, %u channel(s), %u Hz, %u bits", &format.nTag,
                &format.nChannels, &format.nRate, &format.nBits);
  return format;
}

// Whole MPEG audio frames in the bytes, by their headers (Layer II, no padding assumed away:
// each frame's size is read from its own header).
size_t MpegAudioFrames(const std::vector<uint8_t>& bytes, unsigned* pnRate) {
  static const unsigned kLayer2Kbits[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
  static const unsigned kRates[4] = {44100, 48000, 32000, 0};
  size_t nFrames = 0;
  for (size_t i = 0; i + 4 <= bytes.size();) {
    const uint8_t* p = &bytes[i];
    const unsigned nKbits = kLayer2Kbits[p[2] >> 4], nRate = kRates[(p[2] >> 2) & 3];
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xFC || nKbits == 0 || nRate == 0) {
      i++;
      continue;
    }
    const size_t cbFrame = 144 * nKbits * 1000 / nRate + ((p[2] >> 1) & 1);
    if (i + cbFrame > bytes.size()) break;
    *pnRate = nRate;
    nFrames++;
    i += cbFrame;
  }
  return nFrames;
}

// The decoder's PCM is the stream's tone (ffmpeg's sine source), as long as the MPEG audio
// frames the pin delivered: 1152 samples a frame.
void ExpectDecodedTone(const std::string& report, const std::vector<uint8_t>& mpegAudio,
                       const std::vector<uint8_t>& pcm, double dFrequency) {
  const PcmFormat format = DecodedFormat(report);
  ASSERT_EQ(1u, format.nTag) << report;
  ASSERT_EQ(16u, format.nBits) << report;
  ASSERT_GT(format.nChannels, 0u) << report;
  unsigned nRate = 0;
  const size_t nFrames = MpegAudioFrames(mpegAudio, &nRate);
  ASSERT_GT(nFrames, 10u);
  EXPECT_EQ(nRate, format.nRate);
  const size_t cbFrame = 1152 * format.nChannels * 2;
  ASSERT_FALSE(pcm.empty()) << "the decoder gave nothing";
  // The decoder may hold back or drop a frame at either end.
  EXPECT_LE(pcm.size(), (nFrames + 1) * cbFrame);
  EXPECT_GE(pcm.size() + 3 * cbFrame, nFrames * cbFrame);
  // The tone: crossings of zero on the first channel, twice per period.
  const size_t nSamples = pcm.size() / (2 * format.nChannels);
  size_t nCrossings = 0;
  int16_t previous = 0;
  double dPower = 0;
  for (size_t i = 0; i < nSamples; i++) {
    const int16_t v = int16_t(pcm[2 * format.nChannels * i] | (pcm[2 * format.nChannels * i + 1] << 8));
    if (i > 0 && (previous < 0) != (v < 0)) nCrossings++;
    previous = v;
    dPower += double(v) * v;
  }
  const double dSeconds = double(nSamples) / format.nRate;
  EXPECT_GT(std::sqrt(dPower / double(nSamples)), 1000.0) << "not silence";
  EXPECT_NEAR(double(nCrossings) / dSeconds / 2, dFrequency, dFrequency * 0.02) << "the tone's frequency";
}

class WinePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = WineTestSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string windowsBuild = Environment("QUILLCAST_WINDOWS_BUILD_DIR");
    m_player = fs::absolute(fs::path(windowsBuild) / "tests/windows/udp_player.exe").string();
    m_decoder = fs::absolute(fs::path(windowsBuild) / "tests/windows/mft_decode.exe").string();
    m_library = fs::absolute(fs::path(windowsBuild) / "src/quillcast.dll").string();
    ASSERT_TRUE(fs::exists(m_player)) << m_player;
    ASSERT_TRUE(fs::exists(m_library)) << m_library;
    m_work = fs::path(QUILLCAST_TEST_DATA_DIR) / "wine-player";
    fs::remove_all(m_work);
    fs::create_directories(m_work);
  }

  int Regsvr32(const std::string& options) { return WineRegsvr32(options, m_library); }

  // The protocol key's value as Wine's registry tool prints it; "" when there is no key.
  std::string ProtocolKey() {
    const fs::path out = m_work / "reg-query";
    if (RunCommand("timeout 120 wine reg query 'HKCR\\udp' /v 'Source Filter' >" + Quote(out.string()) +
                   " 2>/dev/null") != 0)
      return "";
    return ReadText(out);
  }

  // `quillcast send` of the stream to the port at about its own rate: seconds long, in
  // datagrams of cbDatagram.
  static int SendAtItsRate(const std::string& stream, int nPort, size_t cbDatagram, double seconds) {
    const double dRate = double(streams::ReadFile(stream).size()) / double(cbDatagram) / seconds;
    return RunCommand(std::string(QUILLCAST_TOOL) + " send " + Quote(stream) + " --to 127.0.0.1:" +
                      std::to_string(nPort) + " --datagram " + std::to_string(cbDatagram) + " --rate " +
                      std::to_string(dRate) + " >/dev/null 2>&1");
  }

  // The player on the address with its outputs in out, in the mode (udp_player's: decode
  // the MPEG audio pin, by default); the sender starts once the player has the filter's port
  // and waits in Load. The player's report, or "" (with a failure) when it never got to Load.
  //
  // Wine's MPEG Audio Decoder gives the samples to the first-ranked GStreamer decoder for
  // MPEG audio, with no parser before it. libav's decoders rank as mpg123's and come first by
  // name, but they take only whole frames in a buffer, which a pin delivering its PES payloads
  // as they come does not give; mpg123's decoder takes the bytes as they come.
  std::string Play(const fs::path& out, const std::function<int(int nPort)>& send, const std::string& mode = "decode") {
    fs::create_directories(out);
    const fs::path log = out.string() + ".txt";
    const std::string command = "GST_PLUGIN_FEATURE_RANK=mpg123audiodec:PRIMARY timeout 180 wine " + Quote(m_player) +
                                " 'udp://@?wait=30' " + Quote(WinePath(out.string())) +
                                (mode.empty() ? "" : " " + mode) + " >" + Quote(log.string()) + " 2>&1 </dev/null";
    std::thread player([&] { m_playerResult = RunCommand(command); });
    const auto start = std::chrono::steady_clock::now();
    while (!fs::exists(out / "ready") && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the ready file's line is complete
    const int nPort = std::atoi(ReadText(out / "ready").c_str());
    int senderResult = -1;
    if (nPort > 0) senderResult = send(nPort);
    player.join();
    const std::string report = ReadText(log);
    EXPECT_GT(nPort, 0) << "the player never got to Load:\n" << report;
    EXPECT_EQ(0, senderResult);
    EXPECT_EQ(0, m_playerResult) << report;
    return nPort > 0 ? report : "";
  }

  // mft_decode on a pin's files in out, into out/<pin>.decoded (and its .times), the samples
  // going in passes times; the decoder's report, and *pnResult its exit code.
  std::string MftDecode(const fs::path& out, const std::string& pin, int nPasses, int* pnResult) {
    auto wine = [&](const std::string& extension) { return Quote(WinePath((out / (pin + extension)).string())); };
    const fs::path log = out / (pin + ".decoded.txt");
    *pnResult = RunCommand("timeout 120 wine " + Quote(m_decoder) + " " + wine(".type") + " " + wine(".es") + " " +
                           wine(".index") + " " + wine(".decoded") + " " + std::to_string(nPasses) + " >" +
                           Quote(log.string()) + " 2>&1 </dev/null");
    return ReadText(log);
  }

  std::string m_player;
  std::string m_decoder;
  std::string m_library;
  fs::path m_work;
  int m_playerResult = -1;
};

TEST_F(WinePlayerTest, RunOnlyGraphOfSampleGrabbersGetsTheWholeStreamAndTheProtocolKeyGoesAgain) {
  const std::string stream = streams::Mpeg2ProgramStreamLive();
  ASSERT_FALSE(stream.empty()) << "ffmpeg could not make the stream";
  const std::vector<uint8_t> video = streams::ReadFile(streams::ExtractElementaryStream(stream, "v:0", "mpeg2video"));
  const std::vector<uint8_t> audio = streams::ReadFile(streams::ExtractElementaryStream(stream, "a:0", "mp2"));
  const size_t cbStream = streams::ReadFile(stream).size();
  ASSERT_GT(cbStream, kUndeliveredTail);
  const std::string head = streams::TruncatedCopy(stream, cbStream - kUndeliveredTail);
  const size_t cbVideoAtLeast = streams::ReadFile(streams::ExtractElementaryStream(head, "v:0", "mpeg2video")).size();
  const size_t cbAudioAtLeast = streams::ReadFile(streams::ExtractElementaryStream(head, "a:0", "mp2")).size();
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());

  ASSERT_EQ(0, Regsvr32("/i:udp")) << "regsvr32 /i:udp failed";
  EXPECT_NE(std::string::npos, ProtocolKey().find(kClsid)) << "HKCR\\udp names no Quillcast source filter";

  // The player creates the filter, says which port it bound and waits in Load; the sender
  // starts then, so Load sees the stream from its first pack: 8 s of 2048-byte packs.
  const fs::path out = m_work / "out";
  const std::string report = Play(out, [&](int nPort) { return SendAtItsRate(stream, nPort, 2048, 8.0); });
  ASSERT_FALSE(report.empty());
  ASSERT_EQ(0, m_playerResult) << report;
  // Wine's graph either hands the address to our filter (whose Load then times out) or
  // takes it for a file name and fails with a Win32 file error; the README says which.
  EXPECT_TRUE(report.find("AddSourceFilter: 0x8004022E") != std::string::npos ||
              report.find("AddSourceFilter: 0x8007") != std::string::npos)
      << report;
  EXPECT_NE(std::string::npos, report.find("GetState: 0x00000000 state 2")) << report;
  EXPECT_NE(std::string::npos, report.find("stream=1")) << report;

  struct Pin {
    const char* pszName;
    const std::vector<uint8_t>& whole;
    size_t cbEndAtLeast;
  };
  const Pin pins[] = {{"Video", video, cbVideoAtLeast}, {"Audio", audio, cbAudioAtLeast}};
  for (const Pin& pin : pins) {
    SCOPED_TRACE(pin.pszName);
    const std::vector<uint8_t> payload = streams::ReadFile((out / (std::string(pin.pszName) + ".es")).string());
    ASSERT_FALSE(payload.empty()) << report;
    const size_t offset = streams::FindRunEndingAfter(pin.whole, payload, pin.cbEndAtLeast);
    EXPECT_NE(SIZE_MAX, offset) << payload.size() << " bytes that are no unbroken run of ffmpeg's " << pin.whole.size()
                                << " reaching past " << pin.cbEndAtLeast;
  }
  ExpectDecodedTone(report, streams::ReadFile((out / "Audio.es").string()),
                    streams::ReadFile((out / "Audio-decoded.pcm").string()), 440);

  ASSERT_EQ(0, Regsvr32("/u /i:udp")) << "regsvr32 /u /i:udp failed";
  EXPECT_EQ("", ProtocolKey()) << "HKCR\\udp is still there";
  EXPECT_NE(0, RunCommand("timeout 120 wine reg query 'HKCR\\udp' >/dev/null 2>&1")) << "an empty HKCR\\udp is left";
  // The prefix's other tests find the class registered, as before.
  EXPECT_EQ(0, Regsvr32(""));
}

// The H.264 and AAC types of a transport stream reach the system's Sample Grabber as the
// filter offers them, and the bytes through it are ffmpeg's.
TEST_F(WinePlayerTest, CodecTypesOfATransportStreamSurviveASampleGrabberGraph) {
  const std::string stream = streams::TransportStreamH264Aac();
  ASSERT_FALSE(stream.empty()) << "ffmpeg could not make the stream";
  const std::vector<uint8_t> video = streams::ReadFile(streams::ExtractElementaryStream(stream, "v:0", "h264"));
  const std::vector<uint8_t> audio = streams::ReadFile(streams::ExtractElementaryStream(stream, "a:0", "adts"));
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  ASSERT_EQ(0, Regsvr32("")) << "regsvr32 failed";

  // About the stream's own rate: 6 s of 1316-byte datagrams (seven packets each).
  const fs::path out = m_work / "out-codecs";
  const std::string report = Play(out, [&](int nPort) { return SendAtItsRate(stream, nPort, 1316, 6.0); }, "");
  ASSERT_FALSE(report.empty());
  ASSERT_EQ(0, m_playerResult) << report;

  const auto probed = streams::ProbeStreams(stream);
  auto field = [&](const char* type, const char* key) {
    for (const auto& s : probed) {
      if (s.count("codec_type") && s.at("codec_type") == type && s.count(key)) return std::atol(s.at(key).c_str());
    }
    return -1L;
  };
  auto le32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  // majortype, subtype, formattype (16 bytes each), then the format block.
  const std::vector<uint8_t> videoType = streams::ReadFile((out / "Video.type").string());
  ASSERT_GE(videoType.size(), 48u + 132u) << report;
  EXPECT_EQ(0x73646976u, le32(videoType, 0));   // MEDIATYPE_Video
  EXPECT_EQ(0x34363248u, le32(videoType, 16));  // MEDIASUBTYPE_H264
  EXPECT_EQ(0xE06D80E3u, le32(videoType, 32));  // FORMAT_MPEG2Video
  // MPEG2VIDEOINFO: bmiHeader at 72 (width, height at 76, 80), cbSequenceHeader at 116,
  // the parameter sets at 132.
  EXPECT_EQ(uint32_t(field("video", "width")), le32(videoType, 48 + 76));
  EXPECT_EQ(uint32_t(field("video", "height")), le32(videoType, 48 + 80));
  const uint32_t cbSequence = le32(videoType, 48 + 116);
  ASSERT_EQ(videoType.size(), 48u + 132u + cbSequence);
  ASSERT_GT(cbSequence, 5u);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1}), std::vector<uint8_t>(videoType.begin() + 180, videoType.begin() + 184));
  EXPECT_EQ(7, videoType[184] & 0x1F);  // the SPS first

  const std::vector<uint8_t> audioType = streams::ReadFile((out / "Audio.type").string());
  ASSERT_EQ(48u + 18u, audioType.size()) << report;
  EXPECT_EQ(0x00001600u, le32(audioType, 16));  // MEDIASUBTYPE_MPEG_ADTS_AAC
  EXPECT_EQ(0x1600, audioType[48] | audioType[49] << 8);
  EXPECT_EQ(uint32_t(field("audio", "channels")), uint32_t(audioType[50] | audioType[51] << 8));
  EXPECT_EQ(uint32_t(field("audio", "sample_rate")), le32(audioType, 52));

  // The bytes: one unbroken run of ffmpeg's extraction each (the last PES of each stream
  // may stay in the filter).
  struct Pin {
    const char* pszName;
    const std::vector<uint8_t>& whole;
  };
  for (const Pin& pin : {Pin{"Video", video}, Pin{"Audio", audio}}) {
    SCOPED_TRACE(pin.pszName);
    const std::vector<uint8_t> payload = streams::ReadFile((out / (std::string(pin.pszName) + ".es")).string());
    ASSERT_FALSE(payload.empty()) << report;
    EXPECT_NE(SIZE_MAX, streams::FindRunEndingAfter(pin.whole, payload, pin.whole.size() / 2))
        << payload.size() << " bytes that are no unbroken run of ffmpeg's " << pin.whole.size();
  }
}

// ffmpeg sends an H.264 and AAC transport stream at its own rate; the pins' samples, as the
// filter delivered them and with the types the pins offered, go to the system's Media
// Foundation decoders (mft_decode). H.264 decoding is exact, so every picture must be
// ffmpeg's to the bit in its luma plane, one for one, each at its own time. AAC decoders may
// round differently, so the audio must be ffmpeg's decode of the stream from the same frame to
// within float rounding, each output one frame of 1024 samples at its own time: with the ADTS
// type the audio pin offers first, and, in a second run, with raw frames.
TEST_F(WinePlayerTest, CodecPinsDecodeWithTheSystemsMediaFoundationDecoders) {
  const std::string stream = streams::TransportStreamH264Aac();
  ASSERT_FALSE(stream.empty()) << "ffmpeg could not make the stream";
  ASSERT_EQ(0, Regsvr32("")) << "regsvr32 failed";
  auto send = [&](int nPort) {
    return RunCommand("timeout 120 /usr/bin/ffmpeg -nostdin -v error -re -i " + Quote(stream) +
                      " -map 0 -c copy -f mpegts 'udp://127.0.0.1:" + std::to_string(nPort) +
                      "?pkt_size=1316' </dev/null");
  };
  const fs::path out = m_work / "mft";
  const std::string report = Play(out, send, "");
  ASSERT_FALSE(report.empty());
  ASSERT_EQ(0, m_playerResult) << report;
  ASSERT_NE(std::string::npos, report.find("pins: 2")) << report;
  const auto probed = streams::ProbeStreams(stream);
  auto field = [&](const char* type, const char* key) {
    for (const auto& s : probed) {
      if (s.count("codec_type") && s.at("codec_type") == type && s.count(key)) return std::atol(s.at(key).c_str());
    }
    return -1L;
  };
  auto times = [](const fs::path& path) {
    std::vector<long long> values;
    std::istringstream lines(ReadText(path));
    std::string line;
    while (std::getline(lines, line)) values.push_back(line == "-" ? LLONG_MIN : std::atoll(line.c_str()));
    return values;
  };

  {
    SCOPED_TRACE("H.264");
    // Wine's H.264 decoder holds pictures back that its drain does not give up (one for each
    // of its threads, besides those the stream reorders): a second pass of the samples pushes
    // the first pass's last pictures out, so that every delivered picture is compared.
    int nResult = -1;
    const std::string decoder = MftDecode(out, "Video", 2, &nResult);
    ASSERT_EQ(0, nResult) << decoder;
    const auto delivered = streams::DecodedLumaPictures((out / "Video.es").string(), "-f h264");
    const auto original = streams::DecodedLumaPictures(stream, "");
    const std::string size = std::to_string(field("video", "width")) + "x" + std::to_string(field("video", "height"));
    const auto decoded =
        streams::DecodedLumaPictures((out / "Video.decoded").string(), "-f rawvideo -pix_fmt gray -s " + size);
    const std::vector<long long> decodedTimes = times(out / "Video.decoded.times");
    // Of the stream's 150 pictures: the pin may begin at a later IDR picture than the first
    // (datagrams before Run are thrown away) and the filter may keep the last PES.
    ASSERT_GE(delivered.size(), 100u) << decoder;
    ASSERT_EQ(decoded.size(), decodedTimes.size()) << decoder;
    ASSERT_GE(decoded.size(), delivered.size()) << decoder;
    ASSERT_LE(decoded.size(), 2 * delivered.size()) << decoder;
    size_t nDifferent = 0, firstDifferent = SIZE_MAX;
    for (size_t i = 0; i < decoded.size(); ++i) {
      if (decoded[i].md5 == delivered[i % delivered.size()].md5) continue;
      ++nDifferent;
      firstDifferent = std::min(firstDifferent, i);
    }
    EXPECT_EQ(0u, nDifferent) << "pictures unlike ffmpeg's, the first at " << firstDifferent << " of " << decoded.size()
                              << " (" << delivered.size() << " a pass)\n"
                              << decoder;
    // The first pass's pictures at the times ffmpeg gives the same pictures of the stream.
    std::map<std::string, int64_t> originalTime;
    for (const auto& picture : original) originalTime.emplace(picture.md5, picture.time);
    ASSERT_TRUE(originalTime.count(delivered[0].md5)) << "the first delivered picture is none of the stream's";
    size_t nMistimed = 0;
    for (size_t i = 0; i < delivered.size(); ++i) {
      const auto found = originalTime.find(delivered[i].md5);
      ASSERT_NE(originalTime.end(), found) << "picture " << i << " is none of the stream's";
      ASSERT_NE(LLONG_MIN, decodedTimes[i]) << "picture " << i << " has no time";
      if (decodedTimes[i] - decodedTimes[0] != found->second - originalTime[delivered[0].md5]) ++nMistimed;
    }
    EXPECT_EQ(0u, nMistimed) << "pictures whose time is not their time in the stream\n" << decoder;
  }

  const std::vector<uint8_t> adts = streams::ReadFile(streams::ExtractElementaryStream(stream, "a:0", "adts"));
  ASSERT_FALSE(adts.empty());
  auto floats = [](const std::vector<uint8_t>& bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
  };
  const long nChannels = field("audio", "channels"), nRate = field("audio", "sample_rate");
  ASSERT_GT(nChannels, 0);
  ASSERT_GT(nRate, 0);
  struct Run {
    const char* pszType;
    const char* pszMode;
  };
  for (const Run& run : {Run{"ADTS", ""}, Run{"raw", "raw-aac"}}) {
    SCOPED_TRACE(run.pszType);
    fs::path played = out;
    if (*run.pszMode) {
      played = m_work / (std::string("mft-") + run.pszMode);
      const std::string rawReport = Play(played, send, run.pszMode);
      ASSERT_FALSE(rawReport.empty());
      ASSERT_EQ(0, m_playerResult) << rawReport;
    }
    int nResult = -1;
    const std::string decoder = MftDecode(played, "Audio", 1, &nResult);
    ASSERT_EQ(0, nResult) << decoder;
    ASSERT_NE(std::string::npos, decoder.find(std::string("input: AAC ") + (*run.pszMode ? "raw" : "in ADTS")))
        << decoder;
    // ffmpeg's decode of the stream's ADTS frames from the pin's first frame on (a raw frame
    // is the ADTS frame after its 7-byte header): a decoder's first frame depends on where it
    // starts.
    const std::vector<uint8_t> payload = streams::ReadFile((played / "Audio.es").string());
    ASSERT_GE(payload.size(), 64u);
    const auto at = std::search(adts.begin(), adts.end(), payload.begin(), payload.begin() + 64);
    ASSERT_NE(adts.end(), at) << "the pin's first bytes are none of the stream's";
    const size_t start = size_t(at - adts.begin()) - (*run.pszMode ? 7 : 0);
    ASSERT_TRUE(adts[start] == 0xFF && (adts[start + 1] & 0xF6) == 0xF0) << "no ADTS header at " << start;
    const fs::path reference = played / "Audio.ffmpeg.f32";
    ASSERT_EQ(0, RunCommand("/usr/bin/ffmpeg -nostdin -v error -f aac -i " +
                            Quote(streams::WriteDataFile("mft-" + std::string(run.pszType) + ".adts",
                                                         std::vector<uint8_t>(adts.begin() + start, adts.end()))) +
                            " -f f32le -y " + Quote(reference.string()) + " </dev/null"));
    const std::vector<float> expected = floats(streams::ReadFile(reference.string()));
    const std::vector<float> pcm = floats(streams::ReadFile((played / "Audio.decoded").string()));
    // To about the stream's end (the last PES may stay in the filter), 4 s at least.
    ASSERT_LE(pcm.size(), expected.size()) << decoder;
    ASSERT_GE(pcm.size(), expected.size() * 9 / 10) << decoder;
    ASSERT_GE(pcm.size(), size_t(4 * nRate * nChannels)) << decoder;
    double dWorst = 0, dPower = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
      dWorst = std::max(dWorst, double(std::fabs(pcm[i] - expected[i])));
      dPower += double(expected[i]) * expected[i];
    }
    EXPECT_GT(std::sqrt(dPower / double(pcm.size())), 0.05) << "not the stream's tone";
    // Float rounding of samples below 1 is some 1e-8; a frame decoded wrongly is off by 1e-2.
    EXPECT_LT(dWorst, 1e-5) << decoder;
    // One output per frame of 1024 samples, the first at the first sample's time.
    const std::vector<long long> decodedTimes = times(played / "Audio.decoded.times");
    ASSERT_EQ(pcm.size(), decodedTimes.size() * 1024 * size_t(nChannels)) << decoder;
    long long llBytes = 0, llFirst = LLONG_MIN;  // the first line: "bytes start stop flags"
    std::istringstream(ReadText(played / "Audio.index")) >> llBytes >> llFirst;
    ASSERT_NE(LLONG_MIN, llFirst);
    size_t nMistimed = 0;
    for (size_t k = 0; k < decodedTimes.size(); ++k) {
      const long long llExpected = llFirst + (long long)(k * 1024 * 10000000 / size_t(nRate));
      if (decodedTimes[k] == LLONG_MIN || std::llabs(decodedTimes[k] - llExpected) > 10000) ++nMistimed;
    }
    EXPECT_EQ(0u, nMistimed) << "outputs more than 1 ms from their frame's time\n" << decoder;
  }
}

// A player joining a live stream mid-way, as players of a multicast stream do: ffmpeg sends
// a looping DVD-style stream (MPEG-2 video, AC-3 and MP2 beside it) at its own rate before
// the player opens it; the player puts a Sample Grabber and a Null Renderer behind every pin
// and goes through Run, Pause and Stop at random with the graph's clock. Every state change
// returns, every Run brings every pin's first stamped sample within a second of the stream
// time. Two players, joining at different points.
TEST_F(WinePlayerTest, LiveJoinWithRandomStateChanges) {
  const std::string stream = streams::DvdProgramStreamThreeStreams();
  ASSERT_FALSE(stream.empty()) << "ffmpeg could not make the stream";
  ASSERT_EQ(0, Regsvr32("")) << "regsvr32 failed";

  // A port nobody holds now, for the sender to send to before anyone listens.
  int nPort = 0;
  {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    socklen_t cb = sizeof address;
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &cb));
    nPort = ntohs(address.sin_port);
    close(s);
  }
  const fs::path pidFile = m_work / "sender.pid";
  const std::string sender = "ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " + Quote(stream) +
                             " -map 0:v -map 0:a -c copy -f dvd 'udp://127.0.0.1:" + std::to_string(nPort) +
                             "?pkt_size=32768'";
  ASSERT_EQ(0,
            RunCommand("timeout 300 " + sender + " >/dev/null 2>&1 </dev/null & echo $! >" + Quote(pidFile.string())));
  const int nSender = std::atoi(ReadText(pidFile).c_str());
  ASSERT_GT(nSender, 0);

  struct Join {
    unsigned seed;
    int transitions;
  };
  for (const Join& join : {Join{1, 14}, Join{2, 14}}) {
    SCOPED_TRACE(join.seed);
    const fs::path out = m_work / ("live-" + std::to_string(join.seed));
    fs::create_directories(out);
    const fs::path log = out / "player.txt";
    const int nResult =
        RunCommand("timeout 150 wine " + Quote(m_player) + " 'udp://@:" + std::to_string(nPort) +
                   "?wait=10&bytes=1048576' " + Quote(WinePath(out.string())) + " " + std::to_string(join.transitions) +
                   " " + std::to_string(join.seed) + " >" + Quote(log.string()) + " 2>&1 </dev/null");
    const std::string report = ReadText(log);
    EXPECT_EQ(0, nResult) << report;
    // Every first sample's distance from the stream time.
    long long llEarliest = 0, llLatest = 0;
    for (size_t pos = report.find("first sample "); pos != std::string::npos;
         pos = report.find("first sample ", pos + 1)) {
      const long long llOffset = std::atoll(report.c_str() + pos + std::strlen("first sample "));
      llEarliest = std::min(llEarliest, llOffset);
      llLatest = std::max(llLatest, llOffset);
    }
    const size_t at = report.find("random: ");
    ASSERT_NE(std::string::npos, at) << report;
    int nTransitions = 0, nRuns = 0, nFirst = 0, nMissing = -1;
    long long llWorst = -1;
    unsigned long ulLongest = 0;
    ASSERT_EQ(6, std::sscanf(report.c_str() + at,
                             "random: %d transitions, %d runs, first samples %d, missing %d, worst offset %lld ms, "
                             "longest call %lu ms",
                             &nTransitions, &nRuns, &nFirst, &nMissing, &llWorst, &ulLongest))
        << report;
    EXPECT_EQ(join.transitions, nTransitions);
    EXPECT_GT(nRuns, 0);
    EXPECT_EQ(0, nMissing) << "a pin had no first sample within 2 s of a Run:\n" << report;
    // Early by more than a second and a half, or late by more than a second, is a fault: the
    // first stamp of any stream sets the base 0.3 s before it, and this multiplex carries its
    // video about 0.6 s ahead of the audio at the same bytes, so a video sample may rightly be
    // up to 0.9 s ahead after a base an audio stamp set.
    EXPECT_GE(llEarliest, -1000) << "a first sample more than a second late:\n" << report;
    EXPECT_LE(llLatest, 1500) << "a first sample more than 1.5 s early:\n" << report;
    // The first data waits until every stream has its header: video and both audio streams.
    EXPECT_TRUE(report.find("pins: 3") != std::string::npos) << "a pin for every stream:\n" << report;
  }
  RunCommand("kill " + std::to_string(nSender) + " 2>/dev/null");
}

// ffmpeg sends a transport stream of MPEG-2 video, mp2 and AC-3 at its own rate, seven
// packets a datagram: the player gets every pin, each one unbroken run of ffmpeg's
// extraction reaching about the stream's end, and the mp2 pin decodes to the stream's tone.
TEST_F(WinePlayerTest, ATransportStreamFromFfmpegReachesEveryPinAndItsMpegAudioDecodes) {
  const std::string stream = streams::TransportStreamSingle();
  ASSERT_FALSE(stream.empty()) << "ffmpeg could not make the stream";
  ASSERT_EQ(0, Regsvr32("")) << "regsvr32 failed";
  struct Pin {
    const char* pszName;
    const char* pszMap;
    const char* pszFormat;
  };
  const Pin pins[] = {{"Video", "v:0", "mpeg2video"}, {"Audio", "a:0", "mp2"}, {"AC3", "a:1", "ac3"}};
  // What may be missing at the end: the last chunk, which never completes, and the payload
  // still open when the stream stops.
  int64_t cbLargestPacket = 0;
  for (const auto& packet : streams::ProbePackets(stream)) cbLargestPacket = std::max(cbLargestPacket, packet.size);

  const fs::path out = m_work / "ts";
  const std::string report = Play(out, [&](int nPort) {
    return RunCommand("timeout 120 /usr/bin/ffmpeg -nostdin -v error -re -i " + Quote(stream) +
                      " -map 0 -c copy -f mpegts 'udp://127.0.0.1:" + std::to_string(nPort) +
                      "?pkt_size=1316' </dev/null");
  });
  ASSERT_FALSE(report.empty());
  ASSERT_EQ(0, m_playerResult) << report;
  EXPECT_NE(std::string::npos, report.find("pins: 3")) << report;
  EXPECT_NE(std::string::npos, report.find("GetState: 0x00000000 state 2")) << report;
  for (const Pin& pin : pins) {
    SCOPED_TRACE(pin.pszName);
    const std::vector<uint8_t> whole =
        streams::ReadFile(streams::ExtractElementaryStream(stream, pin.pszMap, pin.pszFormat));
    ASSERT_FALSE(whole.empty());
    const std::vector<uint8_t> payload = streams::ReadFile((out / (std::string(pin.pszName) + ".es")).string());
    ASSERT_FALSE(payload.empty()) << report;
    const size_t cbEndAtLeast = whole.size() - std::min(whole.size(), size_t(2 * 32768 + cbLargestPacket));
    EXPECT_NE(SIZE_MAX, streams::FindRunEndingAfter(whole, payload, cbEndAtLeast))
        << payload.size() << " bytes that are no unbroken run of ffmpeg's " << whole.size() << " reaching past "
        << cbEndAtLeast;
  }
  ExpectDecodedTone(report, streams::ReadFile((out / "Audio.es").string()),
                    streams::ReadFile((out / "Audio-decoded.pcm").string()), 440);
}

}  // namespace
