// H.264 and AAC in a program stream that GStreamer's muxer wrote with a stream map: the
// pins' types agree with ffprobe, their bytes with ffmpeg's extraction, from the start
// and after a join in mid-stream. HEVC, which neither tool muxes into a program stream,
// in one written here around ffmpeg's HEVC stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ParserDoubles.h"
#include "parser/CodecMediaTypes.h"
#include "streams/MediaFixtures.h"
#include "streams/StreamWriter.h"

namespace {

using streams::Bytes;

const size_t kFirstDataBytes = 64 * 1024;

const streams::StreamProperties* FindStream(const std::vector<streams::StreamProperties>& probed,
                                            const std::string& type) {
  for (const auto& s : probed) {
    if (s.count("codec_type") && s.at("codec_type") == type) return &s;
  }
  return nullptr;
}

long Field(const streams::StreamProperties& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? -1 : std::atol(it->second.c_str());
}

std::string Fixture() {
  if (!streams::HaveFfmpeg() || !streams::HaveGstreamer()) return "";
  return streams::GstProgramStreamH264Aac();
}

// Whether a delivered payload holds an IDR slice.
bool HoldsIdr(const Bytes& payload) {
  for (size_t i = 0; i + 3 < payload.size(); ++i) {
    if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && H264NalType(payload[i + 3]) == H264_NAL_IDR)
      return true;
  }
  return false;
}

TEST(CodecProgramStreamTest, TypesAgreeWithFfprobeAndBytesWithFfmpeg) {
  const std::string path = Fixture();
  if (path.empty()) GTEST_SKIP() << "ffmpeg or GStreamer (with x264enc, avenc_aac, mpegpsmux) is not installed";
  const Bytes data = streams::ReadFile(path);
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes))));
  EXPECT_EQ(STREAM_MPEG2, parser.GetStreamKind());
  ASSERT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), callback.m_names);

  const auto probed = streams::ProbeStreams(path);
  RecordingSink* video = callback.SinkNamed(L"Video");
  const streams::StreamProperties* v = FindStream(probed, "video");
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(1u, video->m_offered.size());
  const CMediaType& vt = video->m_offered[0];
  EXPECT_EQ(MEDIASUBTYPE_H264, *vt.Subtype());
  ASSERT_GE(vt.FormatLength(), ULONG(FIELD_OFFSET(MPEG2VIDEOINFO, dwSequenceHeader)));
  const MPEG2VIDEOINFO* info = reinterpret_cast<const MPEG2VIDEOINFO*>(vt.Format());
  EXPECT_EQ(Field(*v, "width"), info->hdr.bmiHeader.biWidth);
  EXPECT_EQ(Field(*v, "height"), info->hdr.bmiHeader.biHeight);
  EXPECT_EQ(DWORD(Field(*v, "level")), info->dwLevel);
  EXPECT_EQ(400000, info->hdr.AvgTimePerFrame);  // 25/s

  RecordingSink* audio = callback.SinkNamed(L"Audio");
  const streams::StreamProperties* a = FindStream(probed, "audio");
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(2u, audio->m_offered.size());
  EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, *audio->m_offered[0].Subtype());
  EXPECT_EQ(MEDIASUBTYPE_RAW_AAC1, *audio->m_offered[1].Subtype());
  const WAVEFORMATEX* wfx = reinterpret_cast<const WAVEFORMATEX*>(audio->m_offered[0].Format());
  EXPECT_EQ(DWORD(Field(*a, "sample_rate")), wfx->nSamplesPerSec);
  EXPECT_EQ(WORD(Field(*a, "channels")), wfx->nChannels);

  const FeedResult result = FeedInWindows(parser, callback, data, {32768});
  EXPECT_TRUE(result.bRangesInside);
  const Bytes h264 = streams::ReadFile(streams::ExtractElementaryStream(path, "v:0", "h264"));
  const Bytes adts = streams::ReadFile(streams::ExtractElementaryStream(path, "a:0", "adts"));
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(adts.empty());
  EXPECT_TRUE(h264 == video->AllBytes());
  EXPECT_TRUE(adts == audio->AllBytes());

  // The stream opens at an IDR; the sync points are exactly the payloads holding one, and
  // every sample carries its presentation time.
  ASSERT_FALSE(video->m_deliveries.empty());
  EXPECT_EQ(0, video->m_cHeldBeforeRap);
  int idrs = 0;
  for (const Delivery& d : video->m_deliveries) {
    EXPECT_EQ(HoldsIdr(d.bytes) ? 1 : 0, d.nSyncPoint);
    idrs += HoldsIdr(d.bytes);
  }
  EXPECT_EQ(2, idrs);  // 50 pictures, one IDR every 25
  EXPECT_EQ(1, video->m_deliveries[0].nSyncPoint);
  EXPECT_TRUE(video->m_deliveries[0].bTimeValid);
}

TEST(CodecProgramStreamTest, AJoinInMidStreamHoldsVideoUntilTheNextIdr) {
  const std::string path = Fixture();
  if (path.empty()) GTEST_SKIP() << "ffmpeg or GStreamer (with x264enc, avenc_aac, mpegpsmux) is not installed";
  const Bytes whole = streams::ReadFile(path);
  const Bytes h264 = streams::ReadFile(streams::ExtractElementaryStream(path, "v:0", "h264"));
  ASSERT_FALSE(h264.empty());
  // The stream map comes only at the start: a receiver that joins later learns it from
  // the first data it is given, here the map followed by the stream from a third in.
  size_t join = whole.size() / 3;
  while (!(whole[join] == 0 && whole[join + 1] == 0 && whole[join + 2] == 1 && whole[join + 3] == 0xBA)) ++join;
  Bytes data(whole.begin(), whole.begin() + 32);  // the first pack header
  size_t map = 32;
  ASSERT_EQ(0xBC, whole[map + 3]);
  const size_t cbMapPacket = 6 + (size_t(whole[map + 4]) << 8 | whole[map + 5]);
  data.insert(data.end(), whole.begin() + ptrdiff_t(map), whole.begin() + ptrdiff_t(map + cbMapPacket));
  data.insert(data.end(), whole.begin() + ptrdiff_t(join), whole.end());

  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes))));
  RecordingSink* video = callback.SinkNamed(L"Video");
  ASSERT_NE(nullptr, video);
  FeedInWindows(parser, callback, data, {1316, 32768});

  // Pictures before the IDR are held and counted; from the IDR on the bytes are ffmpeg's.
  EXPECT_GT(video->m_cHeldBeforeRap, 0);
  ASSERT_FALSE(video->m_deliveries.empty());
  EXPECT_EQ(1, video->m_deliveries[0].nSyncPoint);
  EXPECT_TRUE(HoldsIdr(video->m_deliveries[0].bytes));
  const Bytes delivered = video->AllBytes();
  ASSERT_LE(delivered.size(), h264.size());
  EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), h264.end() - ptrdiff_t(delivered.size())));
}

// Where each NAL unit of a byte stream begins (its start code, with a leading zero byte).
std::vector<size_t> NalStarts(const Bytes& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 5 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
  return starts;
}

BYTE HevcTypeAt(const Bytes& es, size_t start) { return HevcNalType(es[start + (es[start + 2] == 1 ? 3 : 4)]); }

// The access units of an HEVC byte stream: after a slice, a delimiter, parameter set or
// prefix SEI begins the next one, as does a picture's first slice.
std::vector<Bytes> HevcAccessUnits(const Bytes& es) {
  std::vector<size_t> units;
  bool bAfterSlice = true;
  for (size_t at : NalStarts(es)) {
    const BYTE type = HevcTypeAt(es, at);
    const bool bSlice = type < HEVC_NAL_VPS;
    const bool bFirstSlice = bSlice && (es[at + (es[at + 2] == 1 ? 5 : 6)] & 0x80) != 0;
    const bool bOpener = bFirstSlice || (type >= HEVC_NAL_VPS && type <= 35) || type == 39;
    if (bAfterSlice && bOpener) units.push_back(at);
    bAfterSlice = bSlice;
  }
  std::vector<Bytes> out;
  for (size_t i = 0; i < units.size(); ++i)
    out.emplace_back(es.begin() + ptrdiff_t(units[i]),
                     i + 1 < units.size() ? es.begin() + ptrdiff_t(units[i + 1]) : es.end());
  return out;
}

bool HoldsIrap(const Bytes& unit) {
  for (size_t at : NalStarts(unit)) {
    const BYTE type = HevcTypeAt(unit, at);
    if (type >= HEVC_NAL_IRAP_FIRST && type <= HEVC_NAL_IRAP_LAST) return true;
  }
  return false;
}

TEST(CodecProgramStreamTest, HevcThatTheStreamMapNamesGetsTheHevcPin) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string path = streams::FfmpegStream(
      "quillcast-ps-hevc.hevc",
      "-f lavfi -i testsrc2=size=320x180:rate=25 -t 2 -c:v libx265 "
      "-x265-params log-level=none:keyint=25:min-keyint=25:bframes=0 -f hevc");
  if (path.empty()) GTEST_SKIP() << "ffmpeg cannot encode HEVC here";
  const Bytes es = streams::ReadFile(path);
  const std::vector<Bytes> units = HevcAccessUnits(es);
  ASSERT_EQ(50u, units.size());

  // One pack and PES packet a picture, at 25/s, behind a map that calls 0xE0 HEVC.
  Bytes data = streams::Concat({streams::PackHeader(0, 0), streams::ProgramStreamMap({{0x24, 0xE0}})});
  for (size_t i = 0; i < units.size(); ++i) {
    const uint64_t pts = 90000 / 5 + i * 3600;
    streams::Append(data, streams::PackHeader(0, pts - 9000));
    for (size_t at = 0; at < units[i].size(); at += 60000) {
      const Bytes piece(units[i].begin() + ptrdiff_t(at),
                        units[i].begin() + ptrdiff_t(std::min(units[i].size(), at + 60000)));
      streams::Append(data, streams::PesPacket(0xE0, piece, at == 0 ? streams::PesOptions(pts) : streams::PesOptions()));
    }
  }
  streams::Append(data, streams::EndCode());

  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes))));
  EXPECT_EQ(STREAM_MPEG2, parser.GetStreamKind());
  ASSERT_EQ((std::vector<std::wstring>{L"Video"}), callback.m_names);
  RecordingSink* video = callback.SinkNamed(L"Video");
  ASSERT_EQ(1u, video->m_offered.size());
  const CMediaType& vt = video->m_offered[0];
  EXPECT_EQ(MEDIASUBTYPE_HEVC, *vt.Subtype());
  ASSERT_GE(vt.FormatLength(), ULONG(FIELD_OFFSET(MPEG2VIDEOINFO, dwSequenceHeader)));
  const MPEG2VIDEOINFO* info = reinterpret_cast<const MPEG2VIDEOINFO*>(vt.Format());
  const auto probed = streams::ProbeStreams(path);
  const streams::StreamProperties* v = FindStream(probed, "video");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(Field(*v, "width"), info->hdr.bmiHeader.biWidth);
  EXPECT_EQ(Field(*v, "height"), info->hdr.bmiHeader.biHeight);
  EXPECT_EQ(400000, info->hdr.AvgTimePerFrame);

  const FeedResult result = FeedInWindows(parser, callback, data, {32768});
  EXPECT_TRUE(result.bRangesInside);
  EXPECT_TRUE(es == video->AllBytes());
  ASSERT_EQ(units.size(), video->m_deliveries.size());
  // The first picture is an IRAP, so nothing is held; the sync points are exactly the IRAPs.
  EXPECT_EQ(0, video->m_cHeldBeforeRap);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(HoldsIrap(units[i]) ? 1 : 0, video->m_deliveries[i].nSyncPoint) << i;
    EXPECT_TRUE(video->m_deliveries[i].bTimeValid) << i;
  }
}

}  // namespace
