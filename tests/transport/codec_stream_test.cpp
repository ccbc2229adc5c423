// H.264, HEVC and AAC in real transport streams from ffmpeg's encoders and muxer: the
// pins' types agree with ffprobe, their bytes with ffmpeg's extraction (the video pin
// without its last, open-length PES, which only the next would end), each video sample
// carries its PTS in the stream's order and is a sync point exactly at an IDR/IRAP, and a
// join in mid-stream holds video back until the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "parser/CodecMediaTypes.h"
#include "parser/ParserDoubles.h"
#include "streams/MediaFixtures.h"
#include "transport/TransportDemux.h"

namespace {

using Bytes = std::vector<uint8_t>;

const size_t kFirstDataBytes = 64 * 1024;
const size_t kTsPacket = 188;

struct CodecCase {
  const char* name;
  const char* file;
  const char* videoCodec;  // ffmpeg's encoder and its options
  bool hevc;
  const char* format;  // of ffmpeg's video extraction
};

const CodecCase kCases[] = {
    {"H264", "quillcast-ts-h264-aac.ts", "-c:v libx264 -g 25 -bf 2", false, "h264"},
    {"HEVC", "quillcast-ts-hevc-aac.ts", "-c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25", true,
     "hevc"},
};

std::string MakeStream(const CodecCase& c) {
  return streams::FfmpegStream(c.file, std::string("-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i "
                                                   "sine=sample_rate=48000 -t 3 ") +
                                           c.videoCodec + " -c:a aac -ac 2 -f mpegts");
}

long Field(const streams::StreamProperties& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? -1 : std::atol(it->second.c_str());
}

// Whether a payload holds an IDR (H.264) or IRAP (HEVC) picture.
bool HoldsRandomAccessPicture(const Bytes& payload, bool hevc) {
  for (size_t i = 0; i + 3 < payload.size(); ++i) {
    if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1) continue;
    const BYTE b = payload[i + 3];
    if (hevc ? (HevcNalType(b) >= HEVC_NAL_IRAP_FIRST && HevcNalType(b) <= HEVC_NAL_IRAP_LAST)
             : H264NalType(b) == H264_NAL_IDR)
      return true;
  }
  return false;
}

// ffmpeg's extraction, and the size ffprobe gives the last video packet, which the video
// pin never gets. The extraction may write that packet's start code a byte longer.
struct VideoOracle {
  Bytes extraction;
  size_t cbLast = 0;
};
VideoOracle ExtractVideo(const std::string& input, const CodecCase& c) {
  VideoOracle oracle;
  oracle.extraction = streams::ReadFile(streams::ExtractElementaryStream(input, "v:0", c.format));
  for (const streams::PacketInfo& packet : streams::ProbePackets(input)) {
    if (packet.streamIndex == 0) oracle.cbLast = size_t(packet.size);
  }
  return oracle;
}

// Whether the delivered bytes are one run of the extraction that ends where its last
// packet begins: from its start (bFromStart) or from wherever the pin opened.
::testing::AssertionResult IsExtractionWithoutLast(const VideoOracle& oracle, const Bytes& delivered, bool bFromStart) {
  const Bytes& whole = oracle.extraction;
  if (whole.size() < oracle.cbLast + delivered.size()) return ::testing::AssertionFailure() << "too many bytes";
  const size_t cbEnd = whole.size() - oracle.cbLast;
  const size_t at = streams::FindRunEndingAfter(whole, delivered, cbEnd - 1);
  if (at == SIZE_MAX) return ::testing::AssertionFailure() << "not a run of the extraction";
  if (at + delivered.size() > cbEnd) return ::testing::AssertionFailure() << "runs into the last packet";
  if (bFromStart && at != 0) return ::testing::AssertionFailure() << "starts at " << at;
  return ::testing::AssertionSuccess();
}

class CodecTransportStream : public ::testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override {
    if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_P(CodecTransportStream, TypesBytesTimesAndSyncPointsAgreeWithFfmpeg) {
  const CodecCase& c = GetParam();
  const std::string input = MakeStream(c);
  ASSERT_FALSE(input.empty());
  const Bytes data = streams::ReadFile(input);
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes))));
  EXPECT_EQ(STREAM_TRANSPORT, parser.GetStreamKind());
  ASSERT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), callback.m_names);

  // ffprobe lists the streams once more under their program: the first of each kind.
  const auto probed = streams::ProbeStreams(input);
  ASSERT_GE(probed.size(), 2u);
  RecordingSink* video = callback.SinkNamed(L"Video");
  ASSERT_EQ(1u, video->m_offered.size());
  const CMediaType& vt = video->m_offered[0];
  EXPECT_EQ(c.hevc ? MEDIASUBTYPE_HEVC : MEDIASUBTYPE_H264, *vt.Subtype());
  EXPECT_EQ(FORMAT_MPEG2Video, *vt.FormatType());
  const MPEG2VIDEOINFO* info = reinterpret_cast<const MPEG2VIDEOINFO*>(vt.Format());
  EXPECT_EQ(Field(probed[0], "width"), info->hdr.bmiHeader.biWidth);
  EXPECT_EQ(Field(probed[0], "height"), info->hdr.bmiHeader.biHeight);
  EXPECT_EQ(DWORD(Field(probed[0], "level")), info->dwLevel);
  EXPECT_EQ(400000, info->hdr.AvgTimePerFrame);
  EXPECT_GT(info->cbSequenceHeader, 0u);

  RecordingSink* audio = callback.SinkNamed(L"Audio");
  ASSERT_EQ(2u, audio->m_offered.size());
  EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, *audio->m_offered[0].Subtype());
  EXPECT_EQ(MEDIASUBTYPE_RAW_AAC1, *audio->m_offered[1].Subtype());
  const WAVEFORMATEX* wfx = reinterpret_cast<const WAVEFORMATEX*>(audio->m_offered[0].Format());
  EXPECT_EQ(DWORD(Field(probed[1], "sample_rate")), wfx->nSamplesPerSec);
  EXPECT_EQ(WORD(Field(probed[1], "channels")), wfx->nChannels);

  FeedInWindows(parser, callback, data, {32768});
  EXPECT_TRUE(IsExtractionWithoutLast(ExtractVideo(input, c), video->AllBytes(), true));
  EXPECT_TRUE(streams::ReadFile(streams::ExtractElementaryStream(input, "a:0", "adts")) == audio->AllBytes());

  // Times in decode order are the packets' PTS, B-pictures and all; sync points are the
  // random access pictures.
  std::vector<int64_t> pts;
  for (const streams::PacketInfo& packet : streams::ProbePackets(input)) {
    if (packet.streamIndex == 0) pts.push_back(packet.pts);
  }
  ASSERT_EQ(pts.size() - 1, video->m_deliveries.size());
  int syncPoints = 0;
  for (size_t i = 0; i < video->m_deliveries.size(); ++i) {
    const Delivery& d = video->m_deliveries[i];
    ASSERT_TRUE(d.bTimeValid);
    EXPECT_EQ(d.rtTime - video->m_deliveries[0].rtTime, (pts[i] - pts[0]) * 1000 / 9) << i;
    EXPECT_EQ(HoldsRandomAccessPicture(d.bytes, c.hevc) ? 1 : 0, d.nSyncPoint) << i;
    syncPoints += d.nSyncPoint == 1;
  }
  EXPECT_EQ(1, video->m_deliveries[0].nSyncPoint);
  EXPECT_EQ(3, syncPoints);  // 3 s, one every 25 pictures
  EXPECT_EQ(0, video->m_cHeldBeforeRap);
}

TEST_P(CodecTransportStream, AJoinInMidStreamHoldsVideoUntilTheNextRandomAccessPicture) {
  const CodecCase& c = GetParam();
  const std::string input = MakeStream(c);
  ASSERT_FALSE(input.empty());
  const Bytes whole = streams::ReadFile(input);
  // From a packet a little after the first second's start: the next IDR/IRAP is at 2 s.
  const Bytes data(whole.begin() + ptrdiff_t(whole.size() / 3 / kTsPacket * kTsPacket + 20 * kTsPacket), whole.end());
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes))));
  RecordingSink* video = callback.SinkNamed(L"Video");
  ASSERT_NE(nullptr, video);
  FeedInWindows(parser, callback, data, {1316, 32768});

  EXPECT_GT(video->m_cHeldBeforeRap, 0);
  ASSERT_FALSE(video->m_deliveries.empty());
  EXPECT_EQ(1, video->m_deliveries[0].nSyncPoint);
  EXPECT_TRUE(HoldsRandomAccessPicture(video->m_deliveries[0].bytes, c.hevc));
  EXPECT_TRUE(IsExtractionWithoutLast(ExtractVideo(input, c), video->AllBytes(), false));

  // ffmpeg decodes the pin's bytes into the source's own pictures from the random access
  // point on: in order, each one the source decodes, with at most the pictures of the PES
  // the pin never got missing.
  const std::string joined = streams::WriteDataFile(std::string(c.file) + ".joined." + c.format, video->AllBytes());
  const std::vector<std::string> fromPin = streams::DecodedFrameHashes(joined, c.format);
  const std::vector<std::string> fromSource =
      streams::DecodedFrameHashes(streams::ExtractElementaryStream(input, "v:0", c.format), c.format);
  ASSERT_GT(fromPin.size(), 10u);
  auto first = std::find(fromSource.begin(), fromSource.end(), fromPin[0]);
  ASSERT_NE(fromSource.end(), first) << "the first picture is none of the source's";
  size_t matched = 0;
  for (auto it = first; it != fromSource.end() && matched < fromPin.size(); ++it) {
    if (*it == fromPin[matched]) ++matched;
  }
  EXPECT_EQ(fromPin.size(), matched) << "the pictures are no ordered run of the source's";
  EXPECT_LE(size_t(fromSource.end() - first), fromPin.size() + 3);
}

TEST_P(CodecTransportStream, ARawAacConnectionGetsFfmpegsRawFrames) {
  const CodecCase& c = GetParam();
  const std::string input = MakeStream(c);
  ASSERT_FALSE(input.empty());
  const std::string raw = streams::FfmpegStream(std::string(c.file) + ".raw-aac",
                                                "-i '" + input + "' -map 0:a -c copy -bsf:a aac_adtstoasc -f data");
  ASSERT_FALSE(raw.empty());
  const Bytes data = streams::ReadFile(input);
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes))));
  RecordingSink* audio = callback.SinkNamed(L"Audio");
  ASSERT_NE(nullptr, audio);
  ASSERT_EQ(2u, audio->m_offered.size());
  audio->Connect(audio->m_offered[1]);
  parser.RefreshDeliveryModes();
  FeedInWindows(parser, callback, data, {32768});
  EXPECT_TRUE(streams::ReadFile(raw) == audio->AllBytes());
  // One sample per frame, 1024 samples apart within a PES.
  ASSERT_GT(audio->m_deliveries.size(), 10u);
  const REFERENCE_TIME rtFrame = 1024 * 10000000LL / 48000;
  int steps = 0;
  for (size_t i = 1; i < audio->m_deliveries.size(); ++i) {
    steps += audio->m_deliveries[i].rtTime - audio->m_deliveries[i - 1].rtTime == rtFrame;
  }
  EXPECT_GT(steps, int(audio->m_deliveries.size()) / 2);
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, CodecTransportStream, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

}  // namespace
