// Real transport streams from ffmpeg's muxer: detection on the first 64 KiB, and each pin's
// payloads over the whole file against ffmpeg's extraction of that stream. A video PES of
// open length ends only where the next one begins, so the stream's last one never comes
// out: the video pin gives the extraction without the last packet that ffprobe lists.
// The streams the suite already has are never taken for transport streams.
#include <gtest/gtest.h>

#include "parser/ParserDoubles.h"
#include "streams/MediaFixtures.h"
#include "transport/TransportDemux.h"

namespace {

const size_t kFirstDataBytes = 64 * 1024;

struct TsCase {
  const char* name;
  std::string (*make)();
  std::vector<std::wstring> pins;
  ULONG cUntyped;
};

// ffmpeg's 192-byte form lists the MP2 stream as private data (0x06) without a descriptor:
// a stream the table cannot type, so it gets no pin.
const TsCase kCases[] = {{"188-byte packets", streams::TransportStream, {L"Video", L"Audio", L"AC3"}, 0},
                         {"192-byte packets", streams::TransportStream192, {L"Video", L"AC3"}, 1}};

// The size of the last packet ffprobe lists for the stream of this type.
int64_t LastPacketSize(const std::string& input, int streamIndex) {
  int64_t size = 0;
  for (const streams::PacketInfo& packet : streams::ProbePackets(input)) {
    if (packet.streamIndex == streamIndex) size = packet.size;
  }
  return size;
}

class RealTransportStream : public ::testing::TestWithParam<TsCase> {
 protected:
  void SetUp() override {
    if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_P(RealTransportStream, PinsCarryExactlyWhatFfmpegExtracts) {
  const std::string input = GetParam().make();
  ASSERT_FALSE(input.empty());
  const std::vector<uint8_t> data = streams::ReadFile(input);
  ASSERT_GT(data.size(), kFirstDataBytes);

  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(kFirstDataBytes)));
  EXPECT_EQ(STREAM_TRANSPORT, parser.GetStreamKind());
  ASSERT_EQ(GetParam().pins, callback.m_names);
  EXPECT_EQ(GetParam().cUntyped, parser.GetTransportCounters().untypedStreams.Read());

  const FeedResult fed = FeedInWindows(parser, callback, data, {32768});
  EXPECT_TRUE(fed.bRangesInside);
  EXPECT_EQ(0u, parser.GetTransportCounters().continuityErrors.Read());
  EXPECT_EQ(0u, parser.GetTransportCounters().pesDropped.Read());
  EXPECT_EQ(0u, parser.SkippedBytes().Read());

  const struct {
    const wchar_t* pin;
    const char* map;
    const char* format;
    int streamIndex;
  } extractions[] = {{L"Video", "v:0", "mpeg2video", 0}, {L"Audio", "a:0", "mp2", 1}, {L"AC3", "a:1", "ac3", 2}};
  for (const auto& e : extractions) {
    SCOPED_TRACE(e.format);
    if (callback.SinkNamed(e.pin) == nullptr) continue;
    const std::string extracted = streams::ExtractElementaryStream(input, e.map, e.format);
    ASSERT_FALSE(extracted.empty());
    std::vector<uint8_t> oracle = streams::ReadFile(extracted);
    if (e.streamIndex == 0) oracle.resize(oracle.size() - size_t(LastPacketSize(input, 0)));
    const std::vector<uint8_t> delivered = callback.SinkNamed(e.pin)->AllBytes();
    EXPECT_EQ(oracle.size(), delivered.size());
    EXPECT_TRUE(oracle == delivered);
  }

  // Each video sample's time is its PTS from the base: the first stamp, 0.3 s ahead.
  std::vector<int64_t> pts;
  for (const streams::PacketInfo& packet : streams::ProbePackets(input)) {
    if (packet.streamIndex == 0) pts.push_back(packet.pts);
  }
  const auto& video = callback.SinkNamed(L"Video")->m_deliveries;
  ASSERT_EQ(pts.size() - 1, video.size());
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_TRUE(video[i].bTimeValid);
    EXPECT_EQ(video[i].rtTime - video[0].rtTime, (pts[i] - pts[0]) * 1000 / 9) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, RealTransportStream, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TsCase>& info) {
                           return std::string(info.param.name).substr(0, 3) + "Bytes";
                         });

// Every other stream of the suite keeps its kind: none has sync bytes at a packet stride.
TEST(TransportDetection, NoOtherStreamOfTheSuiteIsOne) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const struct {
    const char* name;
    std::string (*make)();
  } others[] = {
      {"mpeg1", streams::Mpeg1SystemStream},         {"mpeg2-mp2", streams::Mpeg2ProgramStreamMp2},
      {"mpeg2-ac3", streams::Mpeg2ProgramStreamAc3}, {"mpeg2-mono44", streams::Mpeg2ProgramStreamMp2Mono44},
      {"svcd", streams::SvcdProgramStream},          {"dvd", streams::DvdProgramStream},
      {"live", streams::Mpeg2ProgramStreamLive},     {"video-es", streams::Mpeg2VideoElementaryStream},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    const std::string input = other.make();
    ASSERT_FALSE(input.empty());
    const std::vector<uint8_t> data = streams::ReadFile(input);
    // Every place in the whole file, not only the first data.
    EXPECT_FALSE(CTransportDemux::IsTransportStream(data.data(), ULONG(data.size())));
    RecordingCallback callback;
    CStreamParser parser(&callback);
    parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes)));
    EXPECT_NE(STREAM_TRANSPORT, parser.GetStreamKind());
    EXPECT_NE(STREAM_NONE, parser.GetStreamKind());
  }
}

}  // namespace
