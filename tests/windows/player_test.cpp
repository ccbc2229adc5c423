// An ordinary DirectShow player under Wine opens a udp:// address while a sender streams an
// ffmpeg-made program stream: regsvr32 /i:udp registers the protocol, the player (udp_player)
// opens the address, puts the system's Sample Grabber and Null Renderer behind every pin and
// runs the graph straight from stopped; every pin's payloads must be one unbroken run of
// what ffmpeg extracts, reaching the stream's end. regsvr32 /u /i:udp removes the protocol.
//
// Needs WINEPREFIX and QUILLCAST_WINDOWS_BUILD_DIR, as scripts/wine-tests.sh sets them; the
// tests skip without them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

class WinePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = WineTestSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string windowsBuild = Environment("QUILLCAST_WINDOWS_BUILD_DIR");
    m_player = fs::absolute(fs::path(windowsBuild) / "tests/windows/udp_player.exe").string();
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

  // Runs the player on udp://@ into out, and once it says its port, `quillcast send` with
  // the stream at about its own rate (seconds long, in datagrams of cbDatagram). The
  // player's report; *pnPort and *pnSender say how far it got.
  std::string RunPlayerAndSender(const fs::path& out, const std::string& stream, size_t cbDatagram, double seconds,
                                 int* pnPort, int* pnSender) {
    fs::create_directories(out);
    const fs::path log = out.string() + ".txt";
    const std::string command = "timeout 180 wine " + Quote(m_player) + " 'udp://@?wait=30' " +
                                Quote(WinePath(out.string())) + " >" + Quote(log.string()) + " 2>&1 </dev/null";
    std::thread player([&] { m_playerResult = RunCommand(command); });
    const auto start = std::chrono::steady_clock::now();
    while (!fs::exists(out / "ready") && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the ready file's line is complete
    *pnPort = std::atoi(ReadText(out / "ready").c_str());
    *pnSender = -1;
    if (*pnPort > 0) {
      const double dRate = double(streams::ReadFile(stream).size()) / double(cbDatagram) / seconds;
      *pnSender = RunCommand(std::string(QUILLCAST_TOOL) + " send " + Quote(stream) +
                             " --to 127.0.0.1:" + std::to_string(*pnPort) + " --datagram " +
                             std::to_string(cbDatagram) + " --rate " + std::to_string(dRate) + " >/dev/null 2>&1");
    }
    player.join();
    return ReadText(log);
  }

  std::string m_player;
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
  // starts then, so Load sees the stream from its first pack.
  // About the stream's own rate: 8 s for 2048-byte packs.
  const fs::path out = m_work / "out";
  int nPort = 0;
  int senderResult = -1;
  const std::string report = RunPlayerAndSender(out, stream, 2048, 8.0, &nPort, &senderResult);
  ASSERT_GT(nPort, 0) << "the player never got to Load:\n" << report;
  EXPECT_EQ(0, senderResult);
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
  int nPort = 0;
  int senderResult = -1;
  const std::string report = RunPlayerAndSender(out, stream, 1316, 6.0, &nPort, &senderResult);
  ASSERT_GT(nPort, 0) << "the player never got to Load:\n" << report;
  EXPECT_EQ(0, senderResult);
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

}  // namespace
