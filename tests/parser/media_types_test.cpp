// Elementary stream headers and the media types built from them, field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "parser/MediaTypes.h"
#include "streams/StreamWriter.h"

using streams::Bytes;

namespace {

// Writes stream headers from known field values and compares what comes back with literal numbers.
// Data runs one way: field values become header bytes, a parse function turns those into an info
// or format structure, and a build function turns that into a CMediaType; the MPEG-2 builder
// starts from the raw payload instead. Format blocks are read back by byte offset through the
// little-endian helpers, so the layout is pinned down along with the values. The format size is
// asserted before those reads, because a shorter block would be read past its end.
DWORD Le32(const BYTE* p, size_t offset) {
  // The DWORD casts matter for the top byte: a BYTE promotes to int, and a value of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return DWORD(p[offset]) | DWORD(p[offset + 1]) << 8 | DWORD(p[offset + 2]) << 16 | DWORD(p[offset + 3]) << 24;
}
WORD Le16(const BYTE* p, size_t offset) { return WORD(p[offset] | p[offset + 1] << 8); }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
ULONGLONG Le64(const BYTE* p, size_t offset) { return Le32(p, offset) | ULONGLONG(Le32(p, offset + 4)) << 32; }

// Holds for the video, AC-3, MPEG audio and subpicture types. The wave type is checked separately
// because its sample size is the block alignment, not 1. These are EXPECTs, so a mismatch lets the
// calling test go on.
void ExpectScratchDefaults(const CMediaType& mt) {
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_FALSE(mt.bTemporalCompression);
  EXPECT_EQ(1u, mt.lSampleSize);
  EXPECT_EQ(nullptr, mt.pUnk);
}

struct SequenceCase {
  const char* name;
  streams::SequenceHeaderFields fields;
  bool accepted;
  // In 100 ns units: 25 pictures a second give 10000000 / 25 = 400000.
  LONGLONG pictureTime;
  // In bits per second. The header field counts units of 400, so 2500 gives 1000000; the all-ones
  // field 0x3FFFF means variable rate and is expected as 0.
  DWORD bitRate;
  // 12 bytes plus 64 for each quantiser matrix: 12, 76 or 140. It is checked for rejected rows
  // too.
  ULONG headerLength;
};

TEST(SequenceHeaderTest, FieldsRatesAndLengths) {
  using F = streams::SequenceHeaderFields;
  // Frame-rate codes above 8 are expected to read as the code less 8, so 12 becomes 4 and 9
  // becomes 1. Code 8 keeps its own period, 10000000 / 60 cut to 166666; a plain three-bit mask
  // would turn it into 0, which is rejected.
  const SequenceCase cases[] = {
      {"25 per second, variable rate", F{720, 576, 2, 3, 0x3FFFF, false, false}, true, 400000, 0, 12},
      {"frame-rate code 12 reads as 4", F{720, 576, 2, 12, 0x3FFFF, false, false}, true, 333667, 0, 12},
      {"frame-rate code 9 reads as 1", F{720, 576, 2, 9, 0x3FFFF, false, false}, true, 417083, 0, 12},
      {"frame-rate code 8", F{720, 576, 2, 8, 0x3FFFF, false, false}, true, 166666, 0, 12},
      {"bit-rate field 1", F{352, 288, 1, 5, 1, false, false}, true, 333333, 400, 12},
      {"bit-rate field 2500", F{352, 288, 1, 5, 2500, false, false}, true, 333333, 1000000, 12},
      {"intra matrix only", F{720, 576, 2, 3, 0x3FFFF, true, false}, true, 400000, 0, 76},
      {"non-intra matrix only", F{720, 576, 2, 3, 0x3FFFF, false, true}, true, 400000, 0, 76},
      {"both matrices", F{720, 576, 2, 3, 0x3FFFF, true, true}, true, 400000, 0, 140},
      {"aspect code 0", F{720, 576, 0, 3, 0x3FFFF, false, false}, false, 0, 0, 12},
      {"frame-rate code 0", F{720, 576, 2, 0, 0x3FFFF, false, false}, false, 0, 0, 12},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes header = streams::SequenceHeader(c.fields);
    // Checks the writer before the parser: if the two disagreed on length, the comparisons below
    // would blame the wrong side.
    ASSERT_EQ(c.headerLength, header.size());
    // The length depends on the matrix flags alone, so it comes out right even for a header that
    // the parser refuses for its aspect or frame-rate code.
    EXPECT_EQ(c.headerLength, GetSequenceHeaderLength(header.data(), ULONG(header.size())));
    CSequenceInfo info = {};
    EXPECT_EQ(c.accepted, ParseSequenceHeader(header.data(), ULONG(header.size()), &info) != FALSE);
    // The time and rate in a rejected row are fillers, not expected results.
    if (!c.accepted) continue;
    EXPECT_EQ(LONG(c.fields.width), info.lWidth);
    EXPECT_EQ(LONG(c.fields.height), info.lHeight);
    EXPECT_EQ(c.pictureTime, info.llPictureTime);
    EXPECT_EQ(c.bitRate, info.dwBitRate);
    EXPECT_EQ(c.headerLength, info.cbHeader);
    EXPECT_EQ(0, std::memcmp(header.data(), info.abHeader, c.headerLength));
    // One byte short of the header is not a header.
    EXPECT_FALSE(ParseSequenceHeader(header.data(), ULONG(header.size()) - 1, &info));
  }
}

TEST(SequenceHeaderTest, MarkerAndShortBytes) {
  Bytes header = streams::SequenceHeader();
  CSequenceInfo info;
  // Byte 10 holds the last two bits of the 18-bit rate, then the marker bit, 0x20. Clearing it
  // leaves the other fields intact, so the refusal can only come from the marker.
  header[10] &= ~0x20;
  EXPECT_FALSE(ParseSequenceHeader(header.data(), ULONG(header.size()), &info));

  const Bytes intra = streams::SequenceHeader({720, 576, 2, 3, 0x3FFFF, true, true});
  // With an intra matrix present, the flag for the second matrix is the lowest bit of byte 75, so
  // 75 bytes are one too few to know the length.
  EXPECT_EQ(0u, GetSequenceHeaderLength(intra.data(), 75));
  // Once that flag is readable the full length is reported, although only 76 of the 140 bytes were
  // offered. A caller must still compare the result with what it holds, as the 139-byte parse
  // below shows.
  EXPECT_EQ(140u, GetSequenceHeaderLength(intra.data(), 76));
  // The first matrix flag sits in byte 11, out of reach of an 11-byte range.
  EXPECT_EQ(0u, GetSequenceHeaderLength(intra.data(), 11));
  EXPECT_FALSE(ParseSequenceHeader(intra.data(), 139, &info));
}

TEST(SequenceHeaderTest, PelsPerMeterByAspectCode) {
  // Indexed by aspect code. Entry 0 is never read, as the loop starts at 1; code 15 must still
  // parse, with a vertical value of 0. The horizontal value stays 2000 whatever the code.
  const LONG expectedY[16] = {0,     78740, 53031, 55362, 59960, 63425, 66433, 70354,
                              73819, 77283, 80748, 84212, 88582, 91141, 94606, 0};
  for (unsigned aspect = 1; aspect < 16; ++aspect) {
    SCOPED_TRACE(aspect);
    const Bytes header = streams::SequenceHeader({720, 576, aspect, 3, 0x3FFFF, false, false});
    CSequenceInfo info;
    ASSERT_TRUE(ParseSequenceHeader(header.data(), ULONG(header.size()), &info));
    EXPECT_EQ(2000, info.lXPelsPerMeter);
    EXPECT_EQ(expectedY[aspect], info.lYPelsPerMeter);
  }
}

TEST(VideoMediaTypeTest, Mpeg1TypeLayoutFieldByField) {
  // Run with and without matrices, so the format is 96 + 12 = 108 bytes and then 96 + 140 = 236,
  // while the fixed fields must keep their offsets.
  for (bool matrices : {false, true}) {
    SCOPED_TRACE(matrices);
    const Bytes header = streams::SequenceHeader({352, 288, 2, 3, 2500, matrices, matrices});
    CSequenceInfo info;
    ASSERT_TRUE(ParseSequenceHeader(header.data(), ULONG(header.size()), &info));
    CMediaType mt;
    ASSERT_EQ(S_OK, BuildVideoMediaType(&mt, &info));
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG1Payload, mt.subtype);
    EXPECT_EQ(FORMAT_MPEGVideo, mt.formattype);
    ExpectScratchDefaults(mt);
    // The fixed part takes 96 bytes and the sequence header follows directly, with no padding
    // counted.
    ASSERT_EQ(96u + header.size(), mt.cbFormat);
    const BYTE* f = mt.pbFormat;
    const size_t offsets[] = {0, 4, 16, 20, 24, 28};  // rcSource left, top; rcTarget
    for (size_t offset : offsets) EXPECT_EQ(0u, Le32(f, offset)) << offset;
    EXPECT_EQ(352u, Le32(f, 8));       // rcSource.right
    EXPECT_EQ(288u, Le32(f, 12));      // rcSource.bottom
    EXPECT_EQ(1000000u, Le32(f, 32));  // dwBitRate
    EXPECT_EQ(0u, Le32(f, 36));        // dwBitErrorRate
    EXPECT_EQ(400000u, Le64(f, 40));   // AvgTimePerFrame
    // The bitmap header starts at 48 and its 40 bytes end at 88, where the MPEG-specific fields
    // begin.
    EXPECT_EQ(40u, Le32(f, 48));       // biSize
    EXPECT_EQ(352u, Le32(f, 52));
    EXPECT_EQ(288u, Le32(f, 56));
    EXPECT_EQ(0u, Le16(f, 60));  // biPlanes
    EXPECT_EQ(0u, Le16(f, 62));  // biBitCount
    EXPECT_EQ(0u, Le32(f, 64));  // biCompression
    EXPECT_EQ(0u, Le32(f, 68));  // biSizeImage
    EXPECT_EQ(2000u, Le32(f, 72));
    // The vertical value for aspect code 2, the same as in the pels-per-meter table.
    EXPECT_EQ(53031u, Le32(f, 76));
    EXPECT_EQ(0u, Le32(f, 80));
    EXPECT_EQ(0u, Le32(f, 84));
    EXPECT_EQ(0u, Le32(f, 88));  // dwStartTimeCode
    EXPECT_EQ(header.size(), Le32(f, 92));
    EXPECT_EQ(0, std::memcmp(header.data(), f + 96, header.size()));
  }
}

struct Mpeg2Case {
  const char* name;
  Bytes payload;
  HRESULT result;
  // Width, height and rate are compared only when the result is S_OK; failing rows leave them at
  // 0.
  LONG width;
  LONG height;
  DWORD bitRate;
};

// Joins header, extension and picture start code, then pads to length. A longer payload is not
// cut. The default of 240 clears the 200-byte minimum that the builder is expected to demand, and
// an empty extension puts the picture straight after the header, as in MPEG-1.
Bytes Mpeg2Payload(const streams::SequenceHeaderFields& fields, const Bytes& extension, size_t length = 240) {
  Bytes payload = streams::Concat({streams::SequenceHeader(fields), extension, streams::PictureStart()});
  // The test also keeps the unsigned subtraction from wrapping when the payload is already long
  // enough.
  if (payload.size() < length) streams::Append(payload, streams::Filler(length - payload.size()));
  return payload;
}

TEST(VideoMediaTypeTest, Mpeg2TypeWithSequenceExtension) {
  const streams::SequenceHeaderFields pal{720, 576, 2, 3, 0x3FFFF, false, false};
  // A rate field of 1 is 400 bits per second, giving the rate extension a known base to add to.
  const streams::SequenceHeaderFields rated{720, 576, 2, 3, 1, false, false};
  Bytes otherExtension = streams::SequenceExtension();
  // Byte 4 follows the start code and carries the extension identifier in its high four bits: 2
  // here, where a sequence extension has 1. The start code itself is unchanged, so the builder has
  // to look past it.
  otherExtension[4] = 0x24;  // sequence display extension
  // Size extensions add multiples of 4096: 720 + 4096 = 4816. Rate extensions add multiples of
  // 2^18 units of 400 bits per second. On a variable rate the base counts as 0, not as 0x3FFFF
  // units, so extension 1 gives 104857600; on a base of 400, extension 2 gives 209715600.
  const Mpeg2Case cases[] = {
      {"zero extension", Mpeg2Payload(pal, streams::SequenceExtension()), S_OK, 720, 576, 0},
      {"horizontal extension 1", Mpeg2Payload(pal, streams::SequenceExtension(1, 0, 0)), S_OK, 720 + 4096, 576, 0},
      {"horizontal extension 2", Mpeg2Payload(pal, streams::SequenceExtension(2, 0, 0)), S_OK, 720 + 8192, 576, 0},
      {"vertical extension 3", Mpeg2Payload(pal, streams::SequenceExtension(0, 3, 0)), S_OK, 720, 576 + 3 * 4096, 0},
      {"rate extension on a variable rate", Mpeg2Payload(pal, streams::SequenceExtension(0, 0, 1)), S_OK, 720, 576,
       262144u * 400u},
      {"rate extension 2 on 400", Mpeg2Payload(rated, streams::SequenceExtension(0, 0, 2)), S_OK, 720, 576,
       400u + 2u * 262144u * 400u},
      {"leading bytes before the header",
       streams::Concat({streams::Filler(7), Mpeg2Payload(pal, streams::SequenceExtension())}), S_OK, 720, 576, 0},
      {"no extension (MPEG-1)", Mpeg2Payload(pal, {}), VFW_E_UNKNOWN_FILE_TYPE, 0, 0, 0},
      {"another extension", Mpeg2Payload(pal, otherExtension), VFW_E_UNKNOWN_FILE_TYPE, 0, 0, 0},
      {"fewer than 200 bytes", Mpeg2Payload(pal, streams::SequenceExtension(), 199), VFW_E_UNKNOWN_FILE_TYPE, 0, 0, 0},
      {"first start code is a picture",
       streams::Concat({streams::PictureStart(), Mpeg2Payload(pal, streams::SequenceExtension())}),
       VFW_E_UNKNOWN_FILE_TYPE, 0, 0, 0},
  };
  for (const Mpeg2Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMediaType mt;
    ASSERT_EQ(c.result, BuildMpeg2VideoMediaType(&mt, c.payload.data(), ULONG(c.payload.size())));
    if (c.result != S_OK) continue;
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG2_VIDEO, mt.subtype);
    EXPECT_EQ(FORMAT_MPEGVideo, mt.formattype);
    // 12 bytes follow the fixed part because no row has matrices and the sequence extension is
    // left out of the format.
    ASSERT_EQ(96u + 12u, mt.cbFormat);
    EXPECT_EQ(ULONG(c.width), Le32(mt.pbFormat, 8));
    EXPECT_EQ(ULONG(c.height), Le32(mt.pbFormat, 12));
    // The extended size must reach the bitmap header as well as the source rectangle checked
    // above.
    EXPECT_EQ(ULONG(c.width), Le32(mt.pbFormat, 52));
    EXPECT_EQ(ULONG(c.height), Le32(mt.pbFormat, 56));
    EXPECT_EQ(c.bitRate, Le32(mt.pbFormat, 32));
    EXPECT_EQ(12u, Le32(mt.pbFormat, 92));
    // The format carries the sequence header alone, as it stands in the payload.
    const BYTE code[] = {0x00, 0x00, 0x01, 0xB3};
    // The header need not open the payload: in the row with leading bytes it starts at offset 7.
    const auto at = std::search(c.payload.begin(), c.payload.end(), code, code + 4);
    // Has to stop the test, since the next line dereferences the iterator.
    ASSERT_NE(c.payload.end(), at);
    EXPECT_EQ(0, std::memcmp(&*at, mt.pbFormat + 96, 12));
  }
}

struct AudioCase {
  const char* name;
  streams::AudioHeaderFields fields;
  DWORD sampleRate;
  DWORD bitRate;
  WORD blockAlign;
  WORD layer;
  WORD mode;
  WORD channels;
  // A single bit, 1 << (4 * mode + extension), with the mode as coded in the header: joint stereo
  // is 1, so extension 2 gives 1 << 6 = 64, and single channel is 3, giving 1 << 12 = 4096.
  WORD modeExt;
};

TEST(AudioHeaderTest, FormatFieldByField) {
  using F = streams::AudioHeaderFields;
  const AudioCase cases[] = {
      {"Layer II 192k 48k stereo", F{2, 10, 1, 0, 0}, 48000, 192000, 576, ACM_MPEG_LAYER2, ACM_MPEG_STEREO, 2, 1},
      {"Layer II 192k 44.1k", F{2, 10, 0, 0, 0}, 44100, 192000, 1, ACM_MPEG_LAYER2, ACM_MPEG_STEREO, 2, 1},
      {"Layer II 192k 32k", F{2, 10, 2, 0, 0}, 32000, 192000, 864, ACM_MPEG_LAYER2, ACM_MPEG_STEREO, 2, 1},
      {"Layer I 384k 32k", F{1, 12, 2, 0, 0}, 32000, 384000, 576, ACM_MPEG_LAYER1, ACM_MPEG_STEREO, 2, 1},
      {"Layer I 384k 48k", F{1, 12, 1, 0, 0}, 48000, 384000, 384, ACM_MPEG_LAYER1, ACM_MPEG_STEREO, 2, 1},
      {"Layer I 384k 44.1k", F{1, 12, 0, 0, 0}, 44100, 384000, 1, ACM_MPEG_LAYER1, ACM_MPEG_STEREO, 2, 1},
      {"Layer III 128k 48k", F{3, 9, 1, 0, 0}, 48000, 128000, 384, ACM_MPEG_LAYER3, ACM_MPEG_STEREO, 2, 1},
      {"Layer III free format", F{3, 0, 1, 0, 0}, 48000, 0, 1, ACM_MPEG_LAYER3, ACM_MPEG_STEREO, 2, 1},
      {"joint stereo, extension 2", F{2, 10, 1, 1, 2}, 48000, 192000, 576, ACM_MPEG_LAYER2, ACM_MPEG_JOINTSTEREO, 2,
       64},
      {"dual channel", F{2, 4, 1, 2, 0}, 48000, 64000, 192, ACM_MPEG_LAYER2, ACM_MPEG_DUALCHANNEL, 2, 256},
      {"single channel", F{2, 4, 1, 3, 0}, 48000, 64000, 192, ACM_MPEG_LAYER2, ACM_MPEG_SINGLECHANNEL, 1, 4096},
  };
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes header = streams::AudioFrameHeader(c.fields);
    EXPECT_TRUE(CheckAudioHeader(header.data(), 4));
    EXPECT_EQ(c.sampleRate, GetAudioSampleRate(header.data(), 4));
    MPEG1WAVEFORMAT format;
    // Filled with a non-zero pattern so that the fields expected to be 0, such as the two PTS
    // words, pass only if the parser writes them.
    std::memset(&format, 0xCD, sizeof format);
    ASSERT_TRUE(ParseAudioHeader(header.data(), 4, &format));
    EXPECT_EQ(WAVE_FORMAT_MPEG, format.wfx.wFormatTag);
    EXPECT_EQ(c.channels, format.wfx.nChannels);
    EXPECT_EQ(c.sampleRate, format.wfx.nSamplesPerSec);
    EXPECT_EQ(c.bitRate / 8, format.wfx.nAvgBytesPerSec);
    EXPECT_EQ(c.blockAlign, format.wfx.nBlockAlign);
    EXPECT_EQ(0, format.wfx.wBitsPerSample);
    // The 40-byte structure less the 18 bytes of WAVEFORMATEX.
    EXPECT_EQ(22, format.wfx.cbSize);
    EXPECT_EQ(c.layer, format.fwHeadLayer);
    EXPECT_EQ(c.bitRate, format.dwHeadBitrate);
    EXPECT_EQ(c.mode, format.fwHeadMode);
    EXPECT_EQ(c.modeExt, format.fwHeadModeExt);
    // The stored emphasis is the header's two-bit value plus one: 0 gives 1 here, and 2 gives 3 in
    // the next test.
    EXPECT_EQ(1, format.wHeadEmphasis);
    EXPECT_EQ(ACM_MPEG_PROTECTIONBIT | ACM_MPEG_ID_MPEG1, format.fwHeadFlags);
    EXPECT_EQ(0u, format.dwPTSLow);
    EXPECT_EQ(0u, format.dwPTSHigh);
  }
}

TEST(AudioHeaderTest, FlagsEmphasisAndRejections) {
  streams::AudioHeaderFields f;
  f.privateBit = f.copyright = f.original = true;
  f.emphasis = 2;
  MPEG1WAVEFORMAT format;
  Bytes header = streams::AudioFrameHeader(f);
  ASSERT_TRUE(ParseAudioHeader(header.data(), 4, &format));
  EXPECT_EQ(0x1F, format.fwHeadFlags);
  EXPECT_EQ(3, format.wHeadEmphasis);
  f.protectionBit = false;
  header = streams::AudioFrameHeader(f);
  ASSERT_TRUE(ParseAudioHeader(header.data(), 4, &format));
  EXPECT_EQ(0x17, format.fwHeadFlags);

  // A single-field fault for a valid header: the byte at index is ANDed, then ORed, so one row can
  // clear bits and another set them.
  struct Reject {
    const char* name;
    size_t index;
    BYTE andMask;
    BYTE orMask;
  };
  const Reject rejects[] = {
      {"sampling frequency 11", 2, 0xFF, 0x0C},
      {"ID bit clear", 1, 0xF7, 0x00},
      {"layer 00", 1, 0xF9, 0x00},
      {"bit-rate index 15", 2, 0xFF, 0xF0},
  };
  for (const Reject& r : rejects) {
    SCOPED_TRACE(r.name);
    // Rebuilt for each row so that faults do not pile up and each refusal has one cause.
    Bytes bad = streams::AudioFrameHeader();
    bad[r.index] = BYTE((bad[r.index] & r.andMask) | r.orMask);
    EXPECT_FALSE(CheckAudioHeader(bad.data(), 4));
    EXPECT_FALSE(ParseAudioHeader(bad.data(), 4, &format));
  }
  const Bytes good = streams::AudioFrameHeader();
  // The bytes are valid; only the stated length of 3 makes them fail.
  EXPECT_FALSE(CheckAudioHeader(good.data(), 3));
  EXPECT_FALSE(ParseAudioHeader(good.data(), 3, &format));
}

struct Ac3Case {
  const char* name;
  unsigned sampleRateCode;
  unsigned frameSizeCode;
  bool swapped;
  bool accepted;
  DWORD sampleRate;
  DWORD avgBytes;
  // Bytes in a frame of 1536 samples, rounded down: 56000 * 1536 / 48000 = 1792, and 56000 * 1536
  // / 44100 = 1950.
  WORD blockAlign;
};

TEST(Ac3HeaderTest, FormatFieldByField) {
  // Frame-size codes come in pairs with one bit rate, hence equal results for 30 and 31. Code 37
  // is the last accepted and 38 the first refused. Sample-rate code 3 is not refused but taken as
  // 48 kHz.
  const Ac3Case cases[] = {
      {"code 30 at 48 kHz", 0, 30, false, true, 48000, 56000, 1792},
      {"code 31 at 48 kHz", 0, 31, false, true, 48000, 56000, 1792},
      {"code 30 at 44.1 kHz", 1, 30, false, true, 44100, 56000, 1950},
      {"code 0 at 32 kHz", 2, 0, false, true, 32000, 4000, 192},
      {"code 37 at 48 kHz", 0, 37, false, true, 48000, 80000, 2560},
      {"sample-rate code 3 reads 48 kHz", 3, 20, false, true, 48000, 24000, 768},
      {"byte-swapped", 0, 30, true, true, 48000, 56000, 1792},
      {"code 38 rejected", 0, 38, false, false, 0, 0, 0},
      {"code 63 rejected swapped", 0, 63, true, false, 0, 0, 0},
  };
  for (const Ac3Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes header = streams::Ac3SyncHeader(c.sampleRateCode, c.frameSizeCode, c.swapped);
    CAc3WaveFormat format;
    ASSERT_EQ(c.accepted, ParseAc3Header(header.data(), ULONG(header.size()), &format) != FALSE);
    if (!c.accepted) continue;
    CMediaType mt;
    ASSERT_EQ(S_OK, BuildAc3MediaType(&mt, &format));
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_DOLBY_AC3, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    ExpectScratchDefaults(mt);
    // 18 bytes of WAVEFORMATEX plus 5 extra, which only works out if the structure is packed.
    ASSERT_EQ(23u, mt.cbFormat);
    const BYTE* f = mt.pbFormat;
    EXPECT_EQ(0x2000, Le16(f, 0));
    EXPECT_EQ(6, Le16(f, 2));
    EXPECT_EQ(c.sampleRate, Le32(f, 4));
    EXPECT_EQ(c.avgBytes, Le32(f, 8));
    EXPECT_EQ(c.blockAlign, Le16(f, 12));
    EXPECT_EQ(0, Le16(f, 14));
    EXPECT_EQ(5, Le16(f, 16));
    // This flag tells the two byte orders apart: 1 for the normal sync order, 0 for a swapped
    // header.
    EXPECT_EQ(c.swapped ? 0 : 1, f[18]);
    // Offset 19 is odd; the helper reads byte by byte, so alignment does not matter.
    EXPECT_EQ(0u, Le32(f, 19));
  }
  const Bytes header = streams::Ac3SyncHeader();
  CAc3WaveFormat format;
  EXPECT_FALSE(ParseAc3Header(header.data(), 5, &format));
  // Only the second sync byte is wrong, 0x78 for 0x77. Byte 4, 0x1E, would read as 48 kHz with
  // frame-size code 30, which is acceptable, so the sync word alone causes the refusal.
  const Bytes notSync = {0x0B, 0x78, 0x00, 0x00, 0x1E, 0x40};
  EXPECT_FALSE(ParseAc3Header(notSync.data(), 6, &format));
}

TEST(OtherMediaTypesTest, MpegAudioSubpictureAndWave) {
  const Bytes header = streams::AudioFrameHeader();
  MPEG1WAVEFORMAT format;
  ASSERT_TRUE(ParseAudioHeader(header.data(), 4, &format));
  CMediaType audio;
  ASSERT_EQ(S_OK, BuildMpegAudioMediaType(&audio, &format));
  EXPECT_EQ(MEDIATYPE_Audio, audio.majortype);
  EXPECT_EQ(MEDIASUBTYPE_MPEG1AudioPayload, audio.subtype);
  EXPECT_EQ(FORMAT_WaveFormatEx, audio.formattype);
  ExpectScratchDefaults(audio);
  ASSERT_EQ(40u, audio.cbFormat);
  EXPECT_EQ(0, std::memcmp(&format, audio.pbFormat, 40));
  // The comparison above would hold for any structure layout; these two reads fix the actual byte
  // offsets.
  EXPECT_EQ(2u, Le16(audio.pbFormat, 18));       // fwHeadLayer
  EXPECT_EQ(192000u, Le32(audio.pbFormat, 20));  // dwHeadBitrate

  CMediaType subpicture;
  ASSERT_EQ(S_OK, BuildSubpictureMediaType(&subpicture));
  EXPECT_EQ(MEDIATYPE_Video, subpicture.majortype);
  EXPECT_EQ(MEDIASUBTYPE_DVD_SUBPICTURE, subpicture.subtype);
  EXPECT_EQ(GUID_NULL, subpicture.formattype);
  // A subpicture type has no format block, so size and pointer must both be empty.
  EXPECT_EQ(0u, subpicture.cbFormat);
  EXPECT_EQ(nullptr, subpicture.pbFormat);
  ExpectScratchDefaults(subpicture);
}

TEST(OtherMediaTypesTest, WaveAudioType) {
  struct WaveCase {
    const char* name;
    WORD tag;
    // The value given in the input. PCM is expected to ignore it, so 22 still yields an 18-byte
    // format with cbSize 0, while the ADPCM row keeps its 2 extra bytes: 18 + 2 = 20.
    WORD cbSize;
    ULONG cbFormat;
  };
  const WaveCase cases[] = {
      {"PCM with cbSize 22", WAVE_FORMAT_PCM, 22, 18},
      {"PCM", WAVE_FORMAT_PCM, 0, 18},
      {"IMA ADPCM with 2 extra bytes", 0x0011, 2, 20},
  };
  for (const WaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    BYTE raw[64] = {};
    WAVEFORMATEX wfx = {c.tag, 2, 22050, 88200, 4, 16, c.cbSize};
    std::memcpy(raw, &wfx, sizeof wfx);
    // Recognisable extra bytes just behind the 18-byte header, present for PCM too, where they
    // must not be copied.
    raw[18] = 0xA1;
    raw[19] = 0xB2;
    CMediaType mt;
    ASSERT_EQ(S_OK, BuildWaveAudioMediaType(&mt, reinterpret_cast<const WAVEFORMATEX*>(raw)));
    GUID subtype = MEDIASUBTYPE_PCM;
    // The subtype is the PCM GUID with its first field replaced by the format tag, so for PCM
    // itself nothing changes.
    subtype.Data1 = c.tag;
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(subtype, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_FALSE(mt.bTemporalCompression);
    EXPECT_EQ(4u, mt.lSampleSize);
    ASSERT_EQ(c.cbFormat, mt.cbFormat);
    // Stops before cbSize at offset 16, which may differ from the input and is compared on its
    // own.
    EXPECT_EQ(0, std::memcmp(raw, mt.pbFormat, 16));
    EXPECT_EQ(c.tag == WAVE_FORMAT_PCM ? 0 : c.cbSize, Le16(mt.pbFormat, 16));
    if (c.cbFormat > 18) {
      EXPECT_EQ(0, std::memcmp(raw + 18, mt.pbFormat + 18, c.cbFormat - 18));
    }
  }
}

TEST(FindStartCodeTest, PositionsAndCounts) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool found;
    ULONG offset;
  };
  // In the second row the match is at 2, not 1, because the last two zeros before the 01 belong to
  // the code. The third row shows that TRUE can also mean that the scan stopped with four bytes
  // left, so a caller has to look at the bytes themselves.
  const Case cases[] = {
      {"at the start", {0x00, 0x00, 0x01, 0xB3, 0x10}, true, 0},
      {"after filler", {0x55, 0x00, 0x00, 0x00, 0x01, 0xB5, 0x00}, true, 2},
      {"exactly four bytes left stop the scan", {0x55, 0x55, 0x55, 0x55, 0x55}, true, 1},
      {"none", {0x55, 0x55, 0x55}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BYTE* p = c.bytes.data();
    ULONG cb = ULONG(c.bytes.size());
    EXPECT_EQ(c.found, FindStartCode(&p, &cb) != FALSE);
    EXPECT_EQ(c.offset, ULONG(p - c.bytes.data()));
    // Pointer and count must move together, so that offset plus remaining bytes equals the
    // original size.
    EXPECT_EQ(c.bytes.size() - c.offset, cb);
  }
}

}  // namespace
