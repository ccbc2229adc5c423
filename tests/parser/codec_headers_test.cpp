// H.264, HEVC and AAC headers: the bit reader, the parameter-set and ADTS readers against
// what ffprobe reports for streams ffmpeg's own encoders made, the media types built from
// them, the random-access gate and the program stream map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "ParserDoubles.h"
#include "parser/AccessUnitGate.h"
#include "parser/BitReader.h"
#include "parser/CodecDelivery.h"
#include "parser/CodecMediaTypes.h"
#include "parser/ProgramStreamMap.h"
#include "streams/MediaFixtures.h"
#include "streams/StreamWriter.h"

namespace {

using streams::Bytes;

// The NAL units of an Annex B stream, each without its start code.
std::vector<Bytes> NalUnits(const Bytes& stream) {
  // Each entry is the index just after 00 00 01. A four-byte start code matches on its last three
  // bytes, which leaves its first zero at the end of the previous unit.
  std::vector<size_t> starts;
  // Adding 3 to i, instead of subtracting it from the size, avoids unsigned wraparound for streams
  // shorter than three bytes.
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The unit ends where the next start code begins, less any zeros before it. In 00 00 00 01 67
    // AA 00 00 00 01 68 the starts are 4 and 10, so the first end is 7, trimmed to 6, and the unit
    // is 67 AA.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (end > starts[k] && stream[end - 1] == 0) --end;
    units.emplace_back(stream.begin() + starts[k], stream.begin() + end);
  }
  return units;
}

// Returns a pointer into units, so it is valid only while that vector is unchanged; null means no
// unit has the type. Empty units are skipped because the type is read from the first byte.
const Bytes* FirstOfType(const std::vector<Bytes>& units, bool hevc, int type) {
  for (const Bytes& unit : units) {
    if (!unit.empty() && (hevc ? HevcNalType(unit[0]) : H264NalType(unit[0])) == type) return &unit;
  }
  return nullptr;
}

long Field(const streams::StreamProperties& s, const char* key) {
  auto it = s.find(key);
  // A missing key gives -1, which no real width, height or level equals.
  return it == s.end() ? -1 : std::atol(it->second.c_str());
}

// 100 ns per frame from ffprobe's "num/den".
LONGLONG FrameTime(const std::string& rate) {
  // atol stops at the slash, so "30000/1001" gives 30000 here and 1001 from the text after the
  // slash.
  const long num = std::atol(rate.c_str());
  const long den = std::atol(rate.c_str() + rate.find('/') + 1);
  // Multiplying first keeps the precision: 10000000 * 1001 / 30000 is 333666, with the fraction
  // dropped. A zero numerator gives -1 and avoids the division.
  return num > 0 ? LONGLONG(10000000) * den / num : -1;
}

// ffprobe's profile names and the profile_idc / general_profile_idc they stand for.
DWORD ProfileNumber(const std::string& name) {
  // Both baseline names map to 66, since the constrained form is signalled by a flag and not by
  // its own profile_idc. An unlisted name gives 0.
  static const std::map<std::string, DWORD> numbers = {
      {"Baseline", 66}, {"Constrained Baseline", 66}, {"Main", 77}, {"High", 100}, {"High 4:4:4 Predictive", 244},
  };
  auto it = numbers.find(name);
  return it == numbers.end() ? 0 : it->second;
}
DWORD HevcProfileNumber(const std::string& name) {
  // HEVC numbers its profiles separately, so "Main" is 1 here but 77 in the H.264 table.
  static const std::map<std::string, DWORD> numbers = {{"Main", 1}, {"Main 10", 2}, {"Rext", 4}};
  auto it = numbers.find(name);
  return it == numbers.end() ? 0 : it->second;
}

TEST(BitReaderTest, ReadsFixedAndExpGolombFieldsAndFailsPastTheEnd) {
  // 1 | 010 | 011 | 00100 | 00101 | 0001000 | 1111 1111 ...: ue 0, 1, 2, 3, 4, 7, then 8 bits.
  const BYTE bits[] = {0xA6, 0x42, 0x88, 0xFF, 0xF0};
  // An unsigned code is n zeros, a one and n more bits, with the value 2^n - 1 plus those bits:
  // 00101 is 3 + 1 = 4. The six codes fill exactly 24 bits, so the next eight are the 0xFF byte
  // and eight remain.
  CBitReader reader(bits, sizeof bits);
  EXPECT_EQ(0u, reader.ReadUe());
  EXPECT_EQ(1u, reader.ReadUe());
  EXPECT_EQ(2u, reader.ReadUe());
  EXPECT_EQ(3u, reader.ReadUe());
  EXPECT_EQ(4u, reader.ReadUe());
  EXPECT_EQ(7u, reader.ReadUe());
  EXPECT_EQ(0xFFu, reader.ReadBits(8));
  EXPECT_FALSE(reader.Failed());
  EXPECT_EQ(8u, reader.BitsLeft());
  // Nine bits are asked for with eight left; the reader returns 0, not a partial value.
  EXPECT_EQ(0u, reader.ReadBits(9));  // one past the end
  EXPECT_TRUE(reader.Failed());
  // Failure is sticky, so a caller can read a run of fields and check Failed once at the end.
  EXPECT_EQ(0u, reader.ReadBits(1));  // and it stays failed

  // se(v): codes 1, 2, 3, 4 are +1, -1, +2, -2.
  const BYTE signedBits[] = {0x4C, 0x85};  // 010 011 00100 00101
  // Signed codes reuse the unsigned ones: an odd code k means (k + 1) / 2 and an even one means -k
  // / 2, so 3 becomes +2 and 4 becomes -2.
  CBitReader se(signedBits, sizeof signedBits);
  EXPECT_EQ(1, se.ReadSe());
  EXPECT_EQ(-1, se.ReadSe());
  EXPECT_EQ(2, se.ReadSe());
  EXPECT_EQ(-2, se.ReadSe());
  EXPECT_FALSE(se.Failed());

  // A code whose value would not fit in 32 bits, and one cut by the end.
  const BYTE zeros[6] = {0, 0, 0, 0, 0, 1};
  // Five zero bytes and seven more zero bits make 47 leading zeros, far more than a 32-bit value
  // can have.
  CBitReader tooLong(zeros, sizeof zeros);
  EXPECT_EQ(0u, tooLong.ReadUe());
  EXPECT_TRUE(tooLong.Failed());
  const BYTE cut[] = {0x00, 0x01};  // 15 zeros, a one, and no bits after it
  CBitReader shortCode(cut, sizeof cut);
  // The code needs 15 bits after its one and has none. Only the failure state matters here, so the
  // returned value is not checked.
  shortCode.ReadUe();
  EXPECT_TRUE(shortCode.Failed());
}

// A 03 is dropped only after two zero bytes, and the count of zeros starts again after it. In the
// second case two 03 bytes go and five zeros remain; in the third, the first 03 follows a single
// zero and stays.
TEST(BitReaderTest, RemovesEmulationPreventionBytes) {
  struct Case {
    Bytes in, out;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x00}},  // one zero, then a trailing 03
      {{0x12, 0x00, 0x00, 0x02}, {0x12, 0x00, 0x00, 0x02}},
  };
  for (const Case& c : cases) {
    BYTE out[16];
    const ULONG n = RemoveEmulationPrevention(c.in.data(), ULONG(c.in.size()), out, sizeof out);
    EXPECT_EQ(c.out, Bytes(out, out + n));
  }
  // The output is bounded by its size.
  const Bytes in(64, 0x11);
  BYTE out[8];
  // Of 64 input bytes only 8 fit, and the returned count is what was written, not what would have
  // been needed.
  EXPECT_EQ(8u, RemoveEmulationPrevention(in.data(), ULONG(in.size()), out, sizeof out));
}

// file and arguments go to FfmpegStream together; hevc selects the NAL type reader, the parser and
// the profile table.
struct VideoCase {
  const char* name;
  const char* file;
  const char* arguments;
  bool hevc;
};

// The sizes make cropping matter. H.264 codes whole 16-line macroblocks, so 180 lines are stored
// as 192 with 12 cropped. In 4:4:4 the crop offsets count single samples, not pairs as in 4:2:0,
// which the 250x130 cases exercise.
const VideoCase kVideoCases[] = {
    {"H.264 High, cropped height, 4:3 samples, 30000/1001", "quillcast-sps-high.h264",
     "-f lavfi -i testsrc2=size=320x180:rate=30000/1001 -frames:v 2 -vf setsar=4/3 -c:v libx264 -profile:v high "
     "-level 3.1 -f h264",
     false},
    {"H.264 Baseline, 25/s", "quillcast-sps-baseline.h264",
     "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 2 -c:v libx264 -profile:v baseline -f h264", false},
    {"H.264 interlaced (field pairs)", "quillcast-sps-interlaced.h264",
     "-f lavfi -i testsrc2=size=720x576:rate=25 -frames:v 2 -c:v libx264 -flags +ildct+ilme -x264-params "
     "interlaced=1 -f h264",
     false},
    {"H.264 4:4:4, odd-sized crop, scaling matrices", "quillcast-sps-444.h264",
     "-f lavfi -i testsrc2=size=250x130:rate=50 -frames:v 2 -pix_fmt yuv444p -c:v libx264 -x264-params cqm=jvt "
     "-f h264",
     false},
    {"HEVC Main, cropped height, 16:11 samples", "quillcast-sps-main.hevc",
     "-f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 2 -vf setsar=16/11 -c:v libx265 -x265-params "
     "log-level=none -f hevc",
     true},
    {"HEVC 4:4:4, 30000/1001", "quillcast-sps-444.hevc",
     "-f lavfi -i testsrc2=size=250x130:rate=30000/1001 -frames:v 2 -pix_fmt yuv444p -c:v libx265 -x265-params "
     "log-level=none -f hevc",
     true},
};

TEST(VideoParameterSetTest, AgreesWithFfprobeOnStreamsFfmpegEncoded) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  for (const VideoCase& c : kVideoCases) {
    SCOPED_TRACE(c.name);
    const std::string path = streams::FfmpegStream(c.file, c.arguments);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make the stream";
    const std::vector<Bytes> units = NalUnits(streams::ReadFile(path));
    const Bytes* sps = FirstOfType(units, c.hevc, c.hevc ? HEVC_NAL_SPS : H264_NAL_SPS);
    ASSERT_NE(nullptr, sps);
    CVideoParameters params;
    // The NAL unit is passed with its header byte or bytes and its emulation prevention bytes
    // still in place.
    ASSERT_TRUE(c.hevc ? ParseHevcSps(sps->data(), ULONG(sps->size()), &params)
                       : ParseH264Sps(sps->data(), ULONG(sps->size()), &params));

    const auto probed = streams::ProbeStreams(path);
    ASSERT_EQ(1u, probed.size());
    const streams::StreamProperties& v = probed[0];
    EXPECT_EQ(Field(v, "width"), params.lWidth);
    EXPECT_EQ(Field(v, "height"), params.lHeight);
    EXPECT_EQ(DWORD(Field(v, "level")), params.dwLevel);
    EXPECT_EQ(c.hevc ? HevcProfileNumber(v.at("profile")) : ProfileNumber(v.at("profile")), params.dwProfile);
    // A tolerance of one unit allows for rounding: 30000/1001 is 333666.67, which may come out as
    // 333666 or 333667.
    EXPECT_NEAR(double(FrameTime(v.at("r_frame_rate"))), double(params.llFrameTime), 1.0);
    // ffprobe may omit the sample aspect ratio or report 0:1 for unknown; both are compared as
    // square samples, so the parser has to report 1:1 when the stream gives none.
    const std::string sar = v.count("sample_aspect_ratio") ? v.at("sample_aspect_ratio") : "1:1";
    EXPECT_EQ(sar == "0:1" ? "1:1" : sar, std::to_string(params.dwSarX) + ":" + std::to_string(params.dwSarY));

    if (c.hevc) {
      const Bytes* vps = FirstOfType(units, true, HEVC_NAL_VPS);
      ASSERT_NE(nullptr, vps);
      // Starting at -1 exposes a parser that returns success without writing the value: -1 is not
      // 0, so it would go on to the comparison and fail there.
      LONGLONG llFrameTime = -1;
      ASSERT_TRUE(ParseHevcVps(vps->data(), ULONG(vps->size()), &llFrameTime));
      // x265 puts its timing in the SPS only; a VPS that carries none says 0.
      if (llFrameTime != 0) {
        EXPECT_NEAR(double(FrameTime(v.at("r_frame_rate"))), double(llFrameTime), 1.0);
      }
    }

    // Every cut of the set either fails or reads the same picture size: the size never
    // comes from bytes past the end. The timing may be lost with the VUI, nothing else.
    for (size_t cb = 0; cb < sps->size(); ++cb) {
      // Each cut is copied into its own vector. Passing a shorter length over the full set would
      // let a read past the end find the right bytes and go unnoticed.
      const Bytes cut(sps->begin(), sps->begin() + cb);
      CVideoParameters partial;
      const BOOL ok = c.hevc ? ParseHevcSps(cut.data(), ULONG(cut.size()), &partial)
                             : ParseH264Sps(cut.data(), ULONG(cut.size()), &partial);
      // Success and failure are both accepted here, because a cut late in the set can leave the
      // size fields complete.
      if (ok) {
        EXPECT_EQ(params.lWidth, partial.lWidth) << cb;
        EXPECT_EQ(params.lHeight, partial.lHeight) << cb;
      }
    }
  }
}

TEST(VideoParameterSetTest, RefusesWhatIsNoSequenceParameterSet) {
  // The low five bits of an H.264 header byte are the type: 0x68 gives 8, a picture parameter set,
  // while 0x67 below gives 7, a sequence parameter set that must fail on its contents.
  const BYTE pps[] = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  // After the profile, constraint and level bytes, the id code opens with sixteen zeros, so its
  // value would be at least 65535.
  const BYTE absurdId[] = {0x67, 0x42, 0xC0, 0x0B, 0x00, 0x00, 0x80};  // sps id beyond 31
  // HEVC keeps the type in the six bits above the lowest: 0x40 shifted right by one is 32, a VPS
  // and not an SPS.
  const BYTE hevcVps[] = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
  CVideoParameters params;
  EXPECT_FALSE(ParseH264Sps(pps, sizeof pps, &params));
  EXPECT_FALSE(ParseH264Sps(absurdId, sizeof absurdId, &params));
  EXPECT_FALSE(ParseHevcSps(hevcVps, sizeof hevcVps, &params));
  // With no bytes at all, the length has to be checked before the header byte is read.
  EXPECT_FALSE(ParseH264Sps(nullptr, 0, &params));
  LONGLONG llFrameTime = 0;
  EXPECT_FALSE(ParseHevcVps(pps, sizeof pps, &llFrameTime));
}

// The two config bytes are worked out by hand. For 44100 Hz stereo the fields 00010 0100 0010 000
// join to 0001 0010 0001 0000, which is 0x12 0x10.
struct AacCase {
  int rate, channels;
  BYTE rateIndex, config0, config1;  // the AudioSpecificConfig of AAC LC at this rate and layout
};

TEST(AdtsTest, HeadersOfFfmpegsEncoderAndTheirAudioSpecificConfig) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  // object type 2 (5 bits), rate index (4), channel configuration (4), three zero flags.
  const AacCase cases[] = {
      {44100, 2, 4, 0x12, 0x10},
      {48000, 1, 3, 0x11, 0x88},
      {22050, 6, 7, 0x13, 0xB0},
      {8000, 2, 11, 0x15, 0x90},
  };
  for (const AacCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    // The rate and channel count go into the file name, so the cases do not share a file.
    const std::string tag = std::to_string(c.rate) + "-" + std::to_string(c.channels);
    const std::string path = streams::FfmpegStream(
        "quillcast-adts-" + tag + ".aac", "-f lavfi -i sine=sample_rate=" + std::to_string(c.rate) + " -t 0.3 -ac " +
                                              std::to_string(c.channels) + " -c:a aac -f adts");
    ASSERT_FALSE(path.empty());
    const Bytes data = streams::ReadFile(path);
    ULONG k = 0;
    CAdtsHeader header;
    ASSERT_TRUE(FindAdtsFrame(data.data(), ULONG(data.size()), &k, &header));
    // The stream begins with a frame, so the search must stop at offset 0 without skipping
    // anything.
    EXPECT_EQ(0u, k);
    // ADTS stores the object type minus one in two bits, so AAC LC is 1 in the header and 2 here.
    EXPECT_EQ(2, header.bObjectType);
    EXPECT_EQ(DWORD(c.rate), header.dwSampleRate);
    EXPECT_EQ(WORD(c.channels), header.nChannels);
    EXPECT_EQ(c.rateIndex, header.bRateIndex);

    // The frames tile the file exactly.
    size_t offset = 0;
    int frames = 0;
    while (offset < data.size()) {
      CAdtsHeader frame;
      ASSERT_TRUE(ParseAdtsHeader(data.data() + offset, ULONG(data.size() - offset), &frame)) << offset;
      // cbFrame includes the header, so adding it lands on the next sync word. The loop always
      // advances because the parser refuses a frame shorter than its header, as the malformed
      // cases below check.
      offset += frame.cbFrame;
      ++frames;
    }
    // The parser accepts a header whose frame runs past the given bytes, so a truncated last frame
    // would show up here as an offset beyond the file size.
    EXPECT_EQ(data.size(), offset);
    EXPECT_GT(frames, 2);

    BYTE config[AUDIO_SPECIFIC_CONFIG_BYTES];
    BuildAudioSpecificConfig(header, config);
    EXPECT_EQ(c.config0, config[0]);
    EXPECT_EQ(c.config1, config[1]);

    CMediaType adts;
    CMediaType raw;
    ASSERT_EQ(S_OK, BuildAdtsAacMediaType(&adts, header));
    ASSERT_EQ(S_OK, BuildRawAacMediaType(&raw, header));
    EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, *adts.Subtype());
    EXPECT_EQ(FORMAT_WaveFormatEx, *adts.FormatType());
    ASSERT_EQ(sizeof(WAVEFORMATEX), adts.FormatLength());
    const WAVEFORMATEX* wfx = reinterpret_cast<const WAVEFORMATEX*>(adts.Format());
    EXPECT_EQ(WAVE_FORMAT_MPEG_ADTS_AAC, wfx->wFormatTag);
    EXPECT_EQ(DWORD(c.rate), wfx->nSamplesPerSec);
    EXPECT_EQ(WORD(c.channels), wfx->nChannels);
    // ADTS frames carry their own configuration, so this format has no extra bytes; the raw type
    // below has to append the two config bytes.
    EXPECT_EQ(0, wfx->cbSize);

    EXPECT_EQ(MEDIASUBTYPE_RAW_AAC1, *raw.Subtype());
    ASSERT_EQ(sizeof(WAVEFORMATEX) + 2, raw.FormatLength());
    const WAVEFORMATEX* rawWfx = reinterpret_cast<const WAVEFORMATEX*>(raw.Format());
    EXPECT_EQ(WAVE_FORMAT_RAW_AAC1, rawWfx->wFormatTag);
    EXPECT_EQ(2, rawWfx->cbSize);
    // WAVEFORMATEX takes 18 bytes, so the appended configuration sits at offsets 18 and 19.
    EXPECT_EQ(c.config0, raw.Format()[18]);
    EXPECT_EQ(c.config1, raw.Format()[19]);
  }
}

TEST(AdtsTest, RefusesMalformedHeaders) {
  // A valid header without a checksum: rate index 4, two channels and a frame length of 345. Seven
  // bytes are enough, because parsing the header does not require the rest of the frame.
  const BYTE good[] = {0xFF, 0xF1, 0x50, 0x80, 0x2B, 0x3F, 0xFC};
  CAdtsHeader header;
  ASSERT_TRUE(ParseAdtsHeader(good, sizeof good, &header));
  EXPECT_EQ(7u, header.cbHeader);
  struct Case {
    const char* what;
    int index;
    BYTE value;
  };
  const Case cases[] = {
      {"no sync word", 1, 0xE1},
      {"layer not 0", 1, 0xF3},
      {"reserved rate index", 2, 0x74},
      {"channels in a program config element", 2, 0x50 & 0xFE},
      {"frame shorter than its header", 4, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BYTE bad[sizeof good];
    // Each case starts again from the good header, so the refusal comes from the named field
    // alone.
    std::memcpy(bad, good, sizeof good);
    bad[c.index] = c.value;
    // The channel configuration is split, with its top bit in byte 2 and the other two at the top
    // of byte 3. The first is already clear in 0x50, so clearing byte 3 brings the value from 2 to
    // 0.
    if (c.index == 2 && c.value == (0x50 & 0xFE)) bad[3] = 0x00;  // channel configuration 0
    // The last three bits of the frame length lie at the top of byte 5. With byte 4 zero, 0x1F
    // clears them too and the length becomes 0.
    if (c.index == 4) bad[5] = 0x1F;
    EXPECT_FALSE(ParseAdtsHeader(bad, sizeof bad, &header));
  }
  EXPECT_FALSE(ParseAdtsHeader(good, sizeof good - 1, &header));
}

// A stream ffmpeg encoded with an access unit delimiter before each picture, cut into
// access units (one payload each, as a transport stream's PES packets hold them).
struct AccessUnit {
  Bytes bytes;
  bool idr = false;
  bool picture = false;
};
// Groups units by delimiter, with every unit before the first delimiter going into the first
// group. Units must not be empty, since the type comes from unit[0].
std::vector<AccessUnit> AccessUnits(const std::vector<Bytes>& units) {
  std::vector<AccessUnit> aus;
  for (const Bytes& unit : units) {
    const int type = H264NalType(unit[0]);
    if (type == 9 || aus.empty()) aus.emplace_back();
    // NalUnits removed the start codes, so each unit gets a four-byte one back to form a valid
    // payload.
    aus.back().bytes.insert(aus.back().bytes.end(), {0, 0, 0, 1});
    aus.back().bytes.insert(aus.back().bytes.end(), unit.begin(), unit.end());
    if (type == H264_NAL_IDR) aus.back().idr = true;
    // Types 1 up to the IDR type are coded slice data; parameter sets and delimiters have higher
    // numbers and do not count as a picture.
    if (type >= 1 && type <= H264_NAL_IDR) aus.back().picture = true;
  }
  return aus;
}

TEST(AccessUnitGateTest, HoldsUntilAnIdrWithItsParameterSetsThenMarksSyncPoints) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string path = streams::FfmpegStream(
      "quillcast-gate-aud.h264",
      "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 6 -c:v libx264 -g 3 -bf 0 -x264-params "
      "repeat-headers=1 -bsf:v h264_metadata=aud=insert -f h264");
  ASSERT_FALSE(path.empty());
  const std::vector<Bytes> units = NalUnits(streams::ReadFile(path));
  const std::vector<AccessUnit> aus = AccessUnits(units);

  // A picture that is not an IDR opens nothing, nor does an IDR without its sets.
  CAccessUnitGate gate(CODEC_H264);
  const Bytes* idrSlice = FirstOfType(units, false, H264_NAL_IDR);
  const Bytes* otherSlice = FirstOfType(units, false, 1);
  ASSERT_NE(nullptr, idrSlice);
  ASSERT_NE(nullptr, otherSlice);
  // Each slice goes in alone, without parameter sets. The order matters: the IDR is refused by the
  // same gate that has already refused an ordinary picture, so neither may leave state that opens
  // it.
  for (const Bytes* slice : {otherSlice, idrSlice}) {
    Bytes payload = {0, 0, 1};
    payload.insert(payload.end(), slice->begin(), slice->end());
    EXPECT_FALSE(gate.Examine(payload.data(), ULONG(payload.size()), FALSE).bDeliver);
  }
  EXPECT_FALSE(gate.IsOpen());
  CMediaType none;
  // No sets have been seen yet, so there is nothing to build a type from.
  EXPECT_EQ(VFW_E_UNKNOWN_FILE_TYPE, gate.BuildMediaType(&none));

  // From a join after the first IDR: held until the next one, which is a sync point; later
  // pictures are sync points only when they are IDRs.
  size_t secondIdr = 0;
  // Starts at 1 to imitate joining after the first IDR, and stops at the first match. With an IDR
  // every three of the six pictures it finds index 3.
  for (size_t i = 1; i < aus.size() && secondIdr == 0; ++i) {
    if (aus[i].idr) secondIdr = i;
  }
  // An index above 1 guarantees that at least one access unit comes before it and has to be held.
  ASSERT_GT(secondIdr, 1u);
  int held = 0;
  int syncPoints = 0;
  for (size_t i = 1; i < aus.size(); ++i) {
    const CAccessUnitGate::CVerdict verdict = gate.Examine(aus[i].bytes.data(), ULONG(aus[i].bytes.size()), FALSE);
    EXPECT_EQ(i >= secondIdr, bool(verdict.bDeliver)) << i;
    EXPECT_EQ(aus[i].idr && i >= secondIdr, bool(verdict.bSyncPoint)) << i;
    EXPECT_FALSE(verdict.bNewType);  // the same sets, repeated
    held += !verdict.bDeliver;
    syncPoints += verdict.bSyncPoint;
  }
  // With the second IDR at index 3, units 1 and 2 are held, units 3 to 5 are delivered and only
  // unit 3 is a sync point.
  EXPECT_EQ(int(secondIdr) - 1, held);
  EXPECT_EQ(1, syncPoints);

  // The type holds the sets with their start codes.
  CMediaType mt;
  ASSERT_EQ(S_OK, gate.BuildMediaType(&mt));
  const Bytes* sps = FirstOfType(units, false, H264_NAL_SPS);
  const Bytes* pps = FirstOfType(units, false, H264_NAL_PPS);
  Bytes expected = {0, 0, 0, 1};
  expected.insert(expected.end(), sps->begin(), sps->end());
  expected.insert(expected.end(), {0, 0, 0, 1});
  expected.insert(expected.end(), pps->begin(), pps->end());
  EXPECT_EQ(MEDIATYPE_Video, *mt.Type());
  EXPECT_EQ(MEDIASUBTYPE_H264, *mt.Subtype());
  EXPECT_EQ(FORMAT_MPEG2Video, *mt.FormatType());
  // dwSequenceHeader is a one-element array inside the structure, so sizeof would count its first
  // four bytes twice; the header bytes start at the field's offset.
  const ULONG cbPrefix = FIELD_OFFSET(MPEG2VIDEOINFO, dwSequenceHeader);
  ASSERT_EQ(cbPrefix + expected.size(), mt.FormatLength());
  const MPEG2VIDEOINFO* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.Format());
  EXPECT_EQ(176, info->hdr.bmiHeader.biWidth);
  EXPECT_EQ(144, info->hdr.bmiHeader.biHeight);
  EXPECT_EQ(176, info->hdr.rcSource.right);
  // 25 frames a second is 10000000 / 25 = 400000 units of 100 ns.
  EXPECT_EQ(400000, info->hdr.AvgTimePerFrame);
  EXPECT_EQ(11u, info->hdr.dwPictAspectRatioX);  // 176:144 with square samples
  EXPECT_EQ(9u, info->hdr.dwPictAspectRatioY);
  EXPECT_EQ(expected.size(), info->cbSequenceHeader);
  EXPECT_EQ(expected, Bytes(mt.Format() + cbPrefix, mt.Format() + mt.FormatLength()));
}

TEST(AccessUnitGateTest, ATransportMarkOpensItAndANewSizeChangesTheType) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string small = streams::FfmpegStream(
      "quillcast-gate-hevc-small.hevc",
      "-f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 2 -c:v libx265 -x265-params log-level=none -f hevc");
  const std::string large = streams::FfmpegStream(
      "quillcast-gate-hevc-large.hevc",
      "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 2 -c:v libx265 -x265-params log-level=none -f hevc");
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  const Bytes first = streams::ReadFile(small);
  const Bytes second = streams::ReadFile(large);

  // A payload marked as a random access point opens the gate even without sets.
  CAccessUnitGate marked(CODEC_HEVC);
  // The header byte 0x02 shifted right by one gives NAL type 1, which is not a random access
  // picture, so only the flag passed as the third argument can open the gate.
  const BYTE trailing[] = {0, 0, 1, 0x02, 0x01, 0xAA};  // a trailing picture
  EXPECT_FALSE(marked.Examine(trailing, sizeof trailing, FALSE).bDeliver);
  const CAccessUnitGate::CVerdict opened = marked.Examine(trailing, sizeof trailing, TRUE);
  EXPECT_TRUE(opened.bDeliver);
  EXPECT_TRUE(opened.bSyncPoint);
  // The mark applies to its own payload only, so the same bytes without it are no longer a sync
  // point.
  EXPECT_FALSE(marked.Examine(trailing, sizeof trailing, FALSE).bSyncPoint);

  // The whole first stream as one payload opens at its IRAP; the second stream's new sets
  // change the type at its picture.
  CAccessUnitGate gate(CODEC_HEVC);
  // The sets that open the gate establish the type and do not count as a change, so bNewType stays
  // false here.
  const CAccessUnitGate::CVerdict start = gate.Examine(first.data(), ULONG(first.size()), FALSE);
  EXPECT_TRUE(start.bDeliver && start.bSyncPoint && !start.bNewType);
  CMediaType before;
  // This type has to be built before the second stream is examined, because after that the gate
  // describes the new sets.
  ASSERT_EQ(S_OK, gate.BuildMediaType(&before));
  const CAccessUnitGate::CVerdict change = gate.Examine(second.data(), ULONG(second.size()), FALSE);
  EXPECT_TRUE(change.bDeliver && change.bSyncPoint && change.bNewType);
  CMediaType after;
  ASSERT_EQ(S_OK, gate.BuildMediaType(&after));
  EXPECT_EQ(MEDIASUBTYPE_HEVC, *after.Subtype());
  const MPEG2VIDEOINFO* a = reinterpret_cast<const MPEG2VIDEOINFO*>(before.Format());
  const MPEG2VIDEOINFO* b = reinterpret_cast<const MPEG2VIDEOINFO*>(after.Format());
  EXPECT_EQ(320, a->hdr.bmiHeader.biWidth);
  EXPECT_EQ(180, a->hdr.bmiHeader.biHeight);
  EXPECT_EQ(640, b->hdr.bmiHeader.biWidth);
  EXPECT_EQ(360, b->hdr.bmiHeader.biHeight);
  EXPECT_EQ(400000, b->hdr.AvgTimePerFrame);
  // 640:360 divided by their common factor 40 is 16:9, given square samples.
  EXPECT_EQ(16u, b->hdr.dwPictAspectRatioX);
  EXPECT_EQ(9u, b->hdr.dwPictAspectRatioY);
  // VPS, SPS, PPS, each after a start code.
  const BYTE* header = after.Format() + FIELD_OFFSET(MPEG2VIDEOINFO, dwSequenceHeader);
  // Index 4 skips the four-byte start code and reads the first header byte of the first stored
  // set.
  EXPECT_EQ(HEVC_NAL_VPS, HevcNalType(header[4]));
  // The same sets again are no change.
  EXPECT_FALSE(gate.Examine(second.data(), ULONG(second.size()), FALSE).bNewType);
}

TEST(CodecDeliveryTest, RawAacConnectionGetsOneSampleAFrameWithoutHeaders) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string path = streams::FfmpegStream("quillcast-adts-44100-2.aac",
                                                 "-f lavfi -i sine=sample_rate=44100 -t 0.3 -ac 2 -c:a aac -f adts");
  ASSERT_FALSE(path.empty());
  const Bytes data = streams::ReadFile(path);
  // ffmpeg's own raw frames: the packets of the ADTS demuxer with their headers taken off.
  const std::string rawPath = streams::FfmpegStream("quillcast-adts-44100-2.raw",
                                                    "-i '" + path + "' -map 0:a -c copy -bsf:a aac_adtstoasc -f data");
  ASSERT_FALSE(rawPath.empty());

  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw frames" : "ADTS frames");
    RecordingSink sink(L"Audio");
    LPCWSTR name = nullptr;
    CMediaType adts;
    CMediaType second;
    ASSERT_EQ(S_OK, BuildCodecMediaTypes(STREAM_TYPE_ADTS_AAC, data.data(), ULONG(data.size()), &name, &adts, &second));
    EXPECT_STREQ(L"Audio", name);
    EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, *adts.Subtype());
    EXPECT_EQ(MEDIASUBTYPE_RAW_AAC1, *second.Subtype());
    // The two passes differ only in this connected type. It is set before RefreshDeliveryMode is
    // called, so the mode can follow the connection.
    sink.Connect(raw ? second : adts);
    CCodecDelivery delivery(STREAM_TYPE_ADTS_AAC, &sink);
    delivery.RefreshDeliveryMode();
    // The file in payloads of about 1000 bytes, each starting at a frame, as a muxer cuts them.
    size_t offset = 0;
    int payloads = 0;
    while (offset < data.size()) {
      size_t end = offset;
      // Whole frames are added until the payload reaches 1000 bytes, so it may exceed that by part
      // of a frame but never splits one.
      while (end < data.size() && end - offset < 1000) {
        CAdtsHeader header;
        ASSERT_TRUE(ParseAdtsHeader(data.data() + end, ULONG(data.size() - end), &header));
        end += header.cbFrame;
      }
      // Payload times are 1000000 units apart, or 100 ms, which makes a payload's own time easy to
      // tell from a time advanced by frame length.
      delivery.Deliver(data.data() + offset, ULONG(end - offset), REFERENCE_TIME(payloads) * 1000000, TRUE, FALSE);
      offset = end;
      ++payloads;
    }
    if (!raw) {
      // An ADTS connection gets one delivery per payload with the headers left in, so the joined
      // bytes equal the file.
      EXPECT_EQ(size_t(payloads), sink.m_deliveries.size());
      EXPECT_EQ(data, sink.AllBytes());
      continue;
    }
    EXPECT_EQ(streams::ReadFile(rawPath), sink.AllBytes());
    // Frames after a payload's first are 1024 samples apart.
    ASSERT_GT(sink.m_deliveries.size(), size_t(payloads));
    EXPECT_EQ(0, sink.m_deliveries[0].rtTime);
    // One frame of 1024 samples at 44100 Hz lasts 232199 units after truncation, about 23.2 ms.
    // The second sample therefore takes its time from the first payload, not from the next one at
    // 1000000.
    EXPECT_EQ(1024 * 10000000LL / 44100, sink.m_deliveries[1].rtTime);
  }
}

TEST(ProgramStreamMapTest, ReadsStreamTypesAndRefusesBadLengths) {
  // As GStreamer's muxer writes it: AAC on 0xC0, H.264 on 0xE0 with a registration descriptor.
  const Bytes map = {0x00, 0x00, 0x01, 0xBC, 0x00, 0x1C, 0xE1, 0xFF, 0x00, 0x00, 0x00, 0x12,
                     0x0F, 0xC0, 0x00, 0x00, 0x1B, 0xE0, 0x00, 0x0A, 0x05, 0x08, 0x48, 0x44,
                     0x4D, 0x56, 0xFF, 0x1B, 0x44, 0x3F, 0xA3, 0x7E, 0xCB, 0x41};
  // A zero entry means no type is known for that stream id, so the map has to start cleared.
  CStreamTypeMap types = {};
  // The packet length 0x1C is 28, and with the 6 bytes before it makes 34. The stream map length
  // 0x12 is 18: a 4-byte AAC entry, then a 4-byte H.264 entry with 10 descriptor bytes that have
  // to be stepped over.
  ASSERT_TRUE(ParseProgramStreamMap(map.data(), ULONG(map.size()), &types));
  EXPECT_EQ(STREAM_TYPE_ADTS_AAC, types.abType[0xC0]);
  EXPECT_EQ(STREAM_TYPE_H264, types.abType[0xE0]);
  EXPECT_EQ(0, types.abType[0xE1]);

  struct Case {
    const char* what;
    size_t index;
    BYTE value;
  };
  // Each case changes one byte. Index 5 claims 64 bytes where 28 follow, and index 19 claims 32
  // descriptor bytes where 10 remain in the map. 0x61 at index 6 clears the top bit, which marks
  // the map as not yet in force.
  const Case cases[] = {
      {"packet longer than the bytes", 5, 0x40},
      {"program info past the packet", 9, 0x30},
      {"stream map past the packet", 11, 0x40},
      {"entry info past the map", 19, 0x20},
      {"a map for later", 6, 0x61},
      {"not a map", 3, 0xBD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = map;
    bad[c.index] = c.value;
    // A fresh map for each case means a type left by an earlier parse cannot hide a write made
    // during a refusal.
    CStreamTypeMap untouched = {};
    EXPECT_FALSE(ParseProgramStreamMap(bad.data(), ULONG(bad.size()), &untouched));
    EXPECT_EQ(0, untouched.abType[0xE0]);
  }
  // Every prefix from 0 to 33 bytes is refused, since the packet length calls for all 34.
  for (size_t cb = 0; cb < map.size(); ++cb) EXPECT_FALSE(ParseProgramStreamMap(map.data(), ULONG(cb), &types));
}

}  // namespace
