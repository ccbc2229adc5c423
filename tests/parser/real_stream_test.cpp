// Real streams made by ffmpeg: detection on the first 64 KiB agrees with ffprobe, and the
// payloads each pin receives over the whole file are exactly what ffmpeg extracts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <set>
#include <tuple>

#include "ParserDoubles.h"
#include "streams/MediaFixtures.h"
#include "streams/StreamWriter.h"

namespace {

using streams::Bytes;

// The most that Init is given for detection. Detection consumes nothing from the stream: the tests
// that parse afterwards feed the file again from its first byte, so the payloads in this prefix
// are delivered too.
const size_t kFirstDataBytes = 64 * 1024;

struct RealCase {
  const char* name;
  // Makes the stream and returns its path, empty on failure. The table stores only the function,
  // so listing the cases does not run ffmpeg; the tests call it after checking that the tools are
  // there.
  std::string (*make)();
  LONG kind;
  std::vector<std::wstring> pins;
  // pin, ffmpeg map, ffmpeg format of the extraction that must equal its payloads
  std::vector<std::tuple<std::wstring, std::string, std::string>> extractions;
};

// The pins are in the order of their creation and are compared as a list. The AC-3 case has its
// sound on a pin named AC3, and the bare video stream has no sound pin.
std::vector<RealCase> RealCases() {
  return {
      {"MPEG-1 system stream",
       streams::Mpeg1SystemStream,
       STREAM_MPEG1,
       {L"Video", L"Audio"},
       {{L"Video", "v:0", "mpeg1video"}, {L"Audio", "a:0", "mp2"}}},
      {"MPEG-2 program stream with MPEG audio",
       streams::Mpeg2ProgramStreamMp2,
       STREAM_MPEG2,
       {L"Video", L"Audio"},
       {{L"Video", "v:0", "mpeg2video"}, {L"Audio", "a:0", "mp2"}}},
      {"MPEG-2 program stream with AC-3",
       streams::Mpeg2ProgramStreamAc3,
       STREAM_MPEG2,
       {L"Video", L"AC3"},
       {{L"Video", "v:0", "mpeg2video"}, {L"AC3", "a:0", "ac3"}}},
      {"MPEG-2 video elementary stream",
       streams::Mpeg2VideoElementaryStream,
       STREAM_VIDEO_SEQUENCE,
       {L"Video"},
       {{L"Video", "v:0", "mpeg2video"}}},
  };
}

// Gives the first stream of that type, or null. The result points into the vector passed in, so
// the caller has to keep that vector while using it.
const streams::StreamProperties* FindStream(const std::vector<streams::StreamProperties>& streams,
                                            const std::string& type) {
  for (const auto& s : streams) {
    auto it = s.find("codec_type");
    if (it != s.end() && it->second == type) return &s;
  }
  return nullptr;
}

long Number(const streams::StreamProperties& s, const char* key) {
  auto it = s.find(key);
  // A missing key gives -1, which turns into 4294967295 as a DWORD and so fails a comparison with
  // a real width or sample rate instead of passing unnoticed.
  return it == s.end() ? -1 : std::atol(it->second.c_str());
}

// 100 ns per picture from ffprobe's "num/den" rate, as the sequence header tables round it.
LONGLONG PictureTime(const std::string& rate) {
  // atol stops at the slash, so this reads the numerator alone; the next line starts one character
  // past the slash.
  const long num = std::atol(rate.c_str());
  const long den = std::atol(rate.c_str() + rate.find('/') + 1);
  // For "30000/1001" this is 10000000 * 1001 / 30000 = 333666, the fraction cut off. The product
  // passes 32 bits, hence LONGLONG. A rate of "0/0" gives -1 and avoids dividing by zero.
  return num > 0 ? LONGLONG(10000000) * den / num : -1;
}

DWORD Le32(const BYTE* p, size_t offset) {
  // Built byte by byte, so the offset needs no alignment: 80 02 00 00 gives 640. The caller must
  // have checked that four bytes are there. Each byte is widened before its shift, which keeps a
  // high top byte out of the sign bit of an int.
  return DWORD(p[offset]) | DWORD(p[offset + 1]) << 8 | DWORD(p[offset + 2]) << 16 | DWORD(p[offset + 3]) << 24;
}

// A program stream may end with a packet that no 4 bytes follow (padding up to a sector);
// it stays unconsumed. True when the last cb bytes are exactly one such packet.
bool IsOnePacket(const Bytes& data, size_t cb) {
  // The six bytes of start code, id and length must be present before they are read, and cb may
  // not reach back past the start of the data.
  if (cb < 6 || cb > data.size()) return false;
  const uint8_t* p = data.data() + data.size() - cb;
  // The length field counts the bytes after itself, hence the 6: a length of 01 F4 is 500, so cb
  // must be 506. A shorter or longer tail, or two packets in a row, does not pass.
  return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0xBC && size_t(p[4] << 8 | p[5]) + 6 == cb;
}

TEST(RealStreamTest, DetectionAgreesWithFfprobe) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  for (const RealCase& c : RealCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make the stream";
    Bytes data = streams::ReadFile(path);
    // Makes sure the resize below shortens the data; on a smaller file it would append zeros that
    // the stream does not have.
    ASSERT_GT(data.size(), kFirstDataBytes);
    data.resize(kFirstDataBytes);

    RecordingCallback callback;
    CStreamParser parser(&callback);
    ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(data.size())));
    EXPECT_EQ(c.kind, parser.GetStreamKind());
    EXPECT_EQ(c.pins, callback.m_names);

    const auto probed = streams::ProbeStreams(path);
    if (RecordingSink* video = callback.SinkNamed(L"Video")) {
      const streams::StreamProperties* v = FindStream(probed, "video");
      ASSERT_NE(nullptr, v);
      ASSERT_FALSE(video->m_offered.empty());
      const CMediaType& mt = video->m_offered[0];
      EXPECT_EQ(c.kind == STREAM_MPEG1 ? MEDIASUBTYPE_MPEG1Payload : MEDIASUBTYPE_MPEG2_VIDEO, mt.subtype);
      // Covers the fixed-offset reads below, which go no further than byte 59. They follow the
      // VIDEOINFOHEADER layout: frame time at 40, width at 52, height at 56.
      ASSERT_GE(mt.cbFormat, 96u + 12u);
      EXPECT_EQ(DWORD(Number(*v, "width")), Le32(mt.pbFormat, 52));
      EXPECT_EQ(DWORD(Number(*v, "height")), Le32(mt.pbFormat, 56));
      const LONGLONG picture = LONGLONG(Le32(mt.pbFormat, 40)) | LONGLONG(Le32(mt.pbFormat, 44)) << 32;
      // One unit of slack for rounding: 30000/1001 is cut to 333666 here, while a rounded table
      // value would be 333667.
      EXPECT_NEAR(double(PictureTime(v->at("r_frame_rate"))), double(picture), 1.0);
    }
    RecordingSink* audio = callback.SinkNamed(L"Audio");
    // The sound pin has one of two names. With neither, as for the bare video stream, the audio
    // checks are skipped; the list of pins was already compared above.
    if (audio == nullptr) audio = callback.SinkNamed(L"AC3");
    if (audio != nullptr) {
      const streams::StreamProperties* a = FindStream(probed, "audio");
      ASSERT_NE(nullptr, a);
      ASSERT_FALSE(audio->m_offered.empty());
      const CMediaType& mt = audio->m_offered[0];
      // The size of a WAVEFORMATEX, checked before the format block is read as one.
      ASSERT_GE(mt.cbFormat, 18u);
      const WAVEFORMATEX* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
      EXPECT_EQ(DWORD(Number(*a, "sample_rate")), wfx->nSamplesPerSec);
      if (mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload) {
        EXPECT_EQ(WORD(Number(*a, "channels")), wfx->nChannels);
        // ffprobe reports bits a second and the format holds bytes a second: 192000 becomes 24000.
        EXPECT_EQ(DWORD(Number(*a, "bit_rate")) / 8, wfx->nAvgBytesPerSec);
      } else {
        EXPECT_EQ(MEDIASUBTYPE_DOLBY_AC3, mt.subtype);
        EXPECT_EQ(DWORD(Number(*a, "bit_rate")) / 8, wfx->nAvgBytesPerSec);
      }
    }
  }
}

TEST(RealStreamTest, PayloadsEqualWhatFfmpegExtracts) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  for (const RealCase& c : RealCases()) {
    // One even and one uneven pattern. Both must give the same bytes, so a packet split between
    // windows may be neither lost nor delivered twice.
    for (const std::vector<size_t>& cuts : {std::vector<size_t>{32768}, std::vector<size_t>{1316, 777, 65536}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", first cut " << cuts[0]);
      const std::string path = c.make();
      ASSERT_FALSE(path.empty());
      const Bytes data = streams::ReadFile(path);
      RecordingCallback callback;
      CStreamParser parser(&callback);
      ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes))));
      const FeedResult result = FeedInWindows(parser, callback, data, cuts);
      EXPECT_TRUE(result.bRangesInside);
      // Parse does not examine the last 4 bytes of a window, so up to 4 may remain. More is
      // accepted only when the remainder is exactly one final packet.
      EXPECT_TRUE(result.cbLeft <= 4 || IsOnePacket(data, result.cbLeft)) << result.cbLeft;
      for (const auto& [pin, map, format] : c.extractions) {
        SCOPED_TRACE(format);
        const std::string extracted = streams::ExtractElementaryStream(path, map, format);
        ASSERT_FALSE(extracted.empty());
        RecordingSink* sink = callback.SinkNamed(pin);
        ASSERT_NE(nullptr, sink);
        const Bytes expected = streams::ReadFile(extracted);
        const Bytes delivered = sink->AllBytes();
        // Compared over the whole file, so a missing or repeated payload already shows up in the
        // sizes.
        ASSERT_EQ(expected.size(), delivered.size());
        EXPECT_TRUE(expected == delivered);
      }
    }
  }
}

TEST(RealStreamTest, SampleTimesFollowTheStreamsStamps) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  struct TimeCase {
    const char* name;
    std::string (*make)();
    // pin, ffprobe codec type, whether its samples carry times
    std::vector<std::tuple<std::wstring, std::string, bool>> pins;
  };
  const TimeCase cases[] = {
      {"MPEG-2 program stream", streams::Mpeg2ProgramStreamMp2, {{L"Video", "video", true}, {L"Audio", "audio", true}}},
      {"MPEG-1 system stream", streams::Mpeg1SystemStream, {{L"Video", "video", true}, {L"Audio", "audio", false}}},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    ASSERT_FALSE(path.empty());
    const Bytes data = streams::ReadFile(path);
    RecordingCallback callback;
    CStreamParser parser(&callback);
    ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), kFirstDataBytes))));
    FeedInWindows(parser, callback, data, {32768});
    ASSERT_TRUE(parser.IsFirstPtsSet());
    // The stamp that counts as time zero. The expected times below are worked out from this one
    // value, with the same whole-number arithmetic as the sample times, so they can be compared
    // exactly: a stamp 27000 above it is 3000000.
    const LONGLONG base = parser.GetFirstPts();
    const auto probed = streams::ProbeStreams(path);
    const auto packets = streams::ProbePackets(path);

    for (const auto& [pin, type, stamped] : c.pins) {
      SCOPED_TRACE(type);
      int index = -1;
      for (const auto& s : probed) {
        if (s.count("codec_type") && s.at("codec_type") == type) index = std::atoi(s.at("index").c_str());
      }
      ASSERT_GE(index, 0);
      // Every stamped sample is at a packet time that ffprobe reports for its stream.
      std::set<REFERENCE_TIME> probedTimes;
      for (const auto& packet : packets) {
        // Packets whose stamp is INT64_MIN are left out; subtracting a positive base from that
        // value would overflow.
        if (packet.streamIndex == index && packet.pts != INT64_MIN) {
          probedTimes.insert((packet.pts - base) * 10000000 / 90000);
        }
      }
      ASSERT_FALSE(probedTimes.empty());
      RecordingSink* sink = callback.SinkNamed(pin);
      ASSERT_NE(nullptr, sink);
      size_t cStamped = 0;
      for (const Delivery& d : sink->m_deliveries) {
        if (!d.bTimeValid) continue;
        ++cStamped;
        // The check goes one way: a sample's time must be among the probed ones, but a probed time
        // need not have a sample, since one stamped packet can carry several frames.
        EXPECT_EQ(1u, probedTimes.count(d.rtTime)) << d.rtTime;
      }
      if (stamped) {
        // Without this the loop above would also pass if no sample had a time at all.
        EXPECT_GT(cStamped, 0u);
      } else {
        EXPECT_EQ(0u, cStamped);
      }
    }
  }
}

// A sender that loops its file sends the same stamps again: back at the file's start the
// times go on from where they were, once for the whole multiplex, and every pin marks it.
TEST(RealStreamTest, AFileSentTwiceGoesOnInTimeAtTheLoop) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string path = streams::Mpeg2ProgramStreamLive();  // 8 s: the loop goes back further than a jump
  ASSERT_FALSE(path.empty());
  const Bytes once = streams::ReadFile(path);
  const Bytes twice = streams::Concat({once, once});
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(twice.data(), ULONG(std::min(twice.size(), kFirstDataBytes))));
  FeedInWindows(parser, callback, twice, {32768});
  // Both pins share one time base, so the loop counts once and not once for each pin.
  EXPECT_EQ(1u, parser.Rebases().Read());

  for (const wchar_t* pszPin : {L"Video", L"Audio"}) {
    SCOPED_TRACE(std::string(pszPin, pszPin + std::wcslen(pszPin)));
    RecordingSink* sink = callback.SinkNamed(pszPin);
    ASSERT_NE(nullptr, sink);
    size_t nMarked = 0;
    REFERENCE_TIME rtFurthest = 0, rtLastBefore = 0;
    bool bLooped = false;
    for (const Delivery& d : sink->m_deliveries) {
      // Handled before the test for a valid time, because the marked delivery may itself carry
      // none. The furthest time so far is saved for the first timed delivery that follows.
      if (d.bDiscontinuity) {
        ++nMarked;
        bLooped = true;
        rtLastBefore = rtFurthest;
      }
      if (!d.bTimeValid) continue;
      // Pictures in coding order and the other stream's stamps go back a little, never by a loop.
      EXPECT_GT(d.rtTime, rtFurthest - 10000000) << "a step back of more than a second";
      if (bLooped && rtLastBefore >= 0) {
        EXPECT_LT(d.rtTime - rtLastBefore, 10000000) << "the first time after the loop does not go on from before it";
        // -1 says that the first time after the loop has been checked. With 80000000 saved, that
        // time must lie between 70000000 and 90000000, the lower limit coming from the check
        // above; later times are free to move on.
        rtLastBefore = -1;
      }
      rtFurthest = std::max(rtFurthest, d.rtTime);
    }
    EXPECT_EQ(1u, nMarked);
    // Times that merely started over would end near 8 s and stay well below this limit.
    EXPECT_GT(rtFurthest, 15 * 10000000LL) << "the second pass adds its 8 s to the first";
  }
}

}  // namespace
