// Joining a stream anywhere: frame lengths and the check of the next frame's header, headers
// found anywhere in the first data's payloads (and split over two packets), sync patterns
// inside other data refused, and real streams from ffmpeg cut at a table of offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Fixtures.h"
#include "ParserDoubles.h"
#include "parser/DvdAudio.h"
#include "parser/FrameSync.h"
#include "parser/MediaTypes.h"
#include "streams/MediaFixtures.h"

namespace {

using streams::Bytes;

// A packet of padding_stream, id 0xBE, closes the first data of each join case. It carries no
// elementary data, so it must not open a pin. MPEG-1 cases need their own copy because the packet
// header layout differs.
const Bytes kPadding = streams::PesPacket(0xBE, streams::Filler(170, 0xFF));
const Bytes kMpeg1Padding = streams::Mpeg1Packet(0xBE, streams::Filler(170, 0xFF));

// ---- Frame lengths and the next frame's header -------------------------------------------

TEST(FrameLengthTest, MpegAudioAndAc3FramesHaveTheirStandardLengths) {
  struct MpegCase {
    const char* name;
    streams::AudioHeaderFields fields;
    bool padding;
    ULONG length;
  };
  const MpegCase mpeg[] = {
      {"Layer II 192 kbit/s 48 kHz", {2, 10, 1}, false, 576},
      {"Layer II 128 kbit/s 44.1 kHz", {2, 8, 0}, false, 417},
      {"the same padded", {2, 8, 0}, true, 418},
      {"Layer III 128 kbit/s 32 kHz", {3, 9, 2}, false, 576},
      {"Layer I 384 kbit/s 32 kHz", {1, 12, 2}, false, 576},
      {"Layer I 32 kbit/s 44.1 kHz padded", {1, 1, 0}, true, 4 * (8 + 1)},
      {"free format", {2, 0, 1}, false, 0},
  };
  for (const MpegCase& c : mpeg) {
    SCOPED_TRACE(c.name);
    Bytes header = streams::AudioFrameHeader(c.fields);
    // Bit 1 of the third header byte is the padding bit, which makes the frame one slot longer.
    if (c.padding) header[2] |= 0x02;
    EXPECT_EQ(c.length, GetMpegAudioFrameLength(header.data(), ULONG(header.size())));
    // Three bytes are less than a header, so the length must be 0 whatever they hold. Callers read
    // 0 as "no frame here".
    EXPECT_EQ(0u, GetMpegAudioFrameLength(header.data(), 3));
  }
  struct Ac3Case {
    unsigned rateCode, sizeCode;
    bool swapped;
    ULONG length;
  };
  // Size code 30 is 448 kbit/s: 1536 samples at 48 kHz take 1792 bytes. At 44.1 kHz the frame is
  // 975 whole words, 1950 bytes, and the odd code 31 adds one word, giving 1952. Rate code 3 is
  // reserved and size code 38 is past the last defined one, 37, so both give 0. Byte order must
  // not change the length.
  const Ac3Case ac3[] = {
      {0, 30, false, 1792}, {0, 30, true, 1792},  {1, 30, false, 1950}, {1, 31, false, 1952},
      {1, 0, false, 138},   {2, 30, false, 2688}, {3, 30, false, 0},    {0, 38, false, 0},
  };
  for (const Ac3Case& c : ac3) {
    SCOPED_TRACE(testing::Message() << "rate code " << c.rateCode << ", size code " << c.sizeCode
                                    << (c.swapped ? ", byte-swapped" : ""));
    const Bytes header = streams::Ac3SyncHeader(c.rateCode, c.sizeCode, c.swapped);
    EXPECT_EQ(c.length, GetAc3FrameLength(header.data(), ULONG(header.size())));
  }
}

// The frame lengths walk ffmpeg's own elementary streams from their first frame to their end.
TEST(FrameLengthTest, LengthsWalkFfmpegsStreamsFrameByFrame) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  struct WalkCase {
    const char* name;
    // Plain function pointers without parameters. The DTS entry needs arguments, so it wraps its
    // call in a lambda without captures, which converts to this type.
    std::string (*make)();
    const char* format;
    ULONG (*length)(const BYTE*, ULONG);
  };
  const WalkCase cases[] = {
      {"mp2 44.1 kHz mono (padded frames)", streams::Mpeg2ProgramStreamMp2Mono44, "mp2", GetMpegAudioFrameLength},
      {"mp2 44.1 kHz stereo of an SVCD", streams::SvcdProgramStream, "mp2", GetMpegAudioFrameLength},
      {"AC-3 48 kHz", streams::Mpeg2ProgramStreamAc3, "ac3", GetAc3FrameLength},
      {"DTS 5.1 44.1 kHz", [] { return streams::Mpeg2ProgramStreamDts(6, 44100); }, "data", GetDtsFrameLength},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes es = streams::ReadFile(streams::ExtractElementaryStream(c.make(), "a:0", c.format));
    // Guards against an empty or tiny extraction, for which the loop below would pass having
    // walked little or nothing.
    ASSERT_GT(es.size(), 10000u);
    size_t offset = 0;
    size_t frames = 0;
    while (offset < es.size()) {
      const ULONG length = c.length(es.data() + offset, ULONG(es.size() - offset));
      // This must be a fatal assertion: with a length of 0 the offset would stay put and the loop
      // would never end.
      ASSERT_GT(length, 0u) << "no frame at " << offset << " after " << frames << " frames";
      offset += length;
      ++frames;
    }
    // The last frame has to end exactly at the end of the file. An error of a single byte in a
    // length shows here at the latest, if the walk has not already lost the headers.
    EXPECT_EQ(es.size(), offset);
  }
}

// Builds whole frames back to back: the 4-byte header, then filler up to the length the header
// gives. The default fields give 576 bytes. The fields must describe a frame with a known length:
// for free format the length is 0 and the unsigned length - 4 would wrap to a huge filler.
Bytes MpegAudioFrames(size_t count, const streams::AudioHeaderFields& fields = {}) {
  const Bytes header = streams::AudioFrameHeader(fields);
  const ULONG length = GetMpegAudioFrameLength(header.data(), ULONG(header.size()));
  Bytes out;
  for (size_t i = 0; i < count; ++i) streams::Append(out, streams::Concat({header, streams::Filler(length - 4, 0x77)}));
  return out;
}

// As for MPEG audio, but the sync header takes 6 bytes. The defaults give frames of 1792 bytes.
// Reserved codes give length 0 and must not be passed, since length - 6 would wrap.
Bytes Ac3Frames(size_t count, unsigned rateCode = 0, unsigned sizeCode = 30) {
  const Bytes header = streams::Ac3SyncHeader(rateCode, sizeCode);
  const ULONG length = GetAc3FrameLength(header.data(), ULONG(header.size()));
  Bytes out;
  for (size_t i = 0; i < count; ++i) streams::Append(out, streams::Concat({header, streams::Filler(length - 6, 0x33)}));
  return out;
}

// A check looks one frame length ahead. A matching header there confirms the frame, other bytes
// refute it, and data that ends before that header is complete leaves it unconfirmed. Matching
// means more than a sync word: layer, sample rate, channel mode and, for AC-3, byte order have to
// agree as well.
TEST(FrameCheckTest, TheNextFramesHeaderConfirmsOrRefutes) {
  streams::AudioHeaderFields mono;
  mono.mode = 3;
  streams::AudioHeaderFields at44;
  at44.sampleRateIndex = 0;
  streams::AudioHeaderFields layer3;
  layer3.layer = 3;
  const Bytes mp2 = MpegAudioFrames(2);
  struct Case {
    const char* name;
    Bytes bytes;
    FrameCheck (*check)(const BYTE*, ULONG);
    FrameCheck expected;
  };
  Bytes secondMono = MpegAudioFrames(1);
  streams::Append(secondMono, MpegAudioFrames(1, mono));
  // The second frame can be a bare header here, since the check needs nothing behind it.
  Bytes secondAt44 = MpegAudioFrames(1);
  streams::Append(secondAt44, streams::AudioFrameHeader(at44));
  Bytes secondLayer3 = MpegAudioFrames(1);
  streams::Append(secondLayer3, streams::AudioFrameHeader(layer3));
  // With length 0 there is no place to look for the next header, so the check answers
  // FRAME_REFUTED however much data follows. A free-format header at a payload start still opens
  // its stream, as the free-format join case below expects.
  const Bytes freeFormat = streams::Concat({streams::AudioFrameHeader({2, 0, 1}), streams::Filler(2000, 0x77)});
  // One frame of 1792 bytes and 5 of the next header's 6 bytes: what is there agrees, but the
  // header is incomplete, so the answer is unconfirmed rather than refuted.
  Bytes ac3Short = Ac3Frames(1);
  const Bytes ac3Sync = streams::Ac3SyncHeader();
  streams::Append(ac3Short, Bytes(ac3Sync.begin(), ac3Sync.begin() + 5));
  Bytes ac3Swapped = Ac3Frames(1);
  streams::Append(ac3Swapped, streams::Ac3SyncHeader(0, 30, true));
  Bytes ac3OtherRate = Ac3Frames(1);
  streams::Append(ac3OtherRate, streams::Ac3SyncHeader(2, 30));
  // The truncated MPEG case keeps 1152 - 576 + 3 = 579 bytes, one frame and three of the next
  // header's four bytes. In the late case the header is due at 576 but starts at 577, so a shift
  // of one byte is enough to refute.
  const Case cases[] = {
      {"MPEG audio followed by its next frame", mp2, CheckMpegAudioFrame, FRAME_CONFIRMED},
      {"MPEG audio with one byte of the next header missing", Bytes(mp2.begin(), mp2.end() - 576 + 3),
       CheckMpegAudioFrame, FRAME_UNCONFIRMED},
      {"MPEG audio: the next frame one byte late", streams::Concat({MpegAudioFrames(1), Bytes{0}, MpegAudioFrames(1)}),
       CheckMpegAudioFrame, FRAME_REFUTED},
      {"MPEG audio: stereo then mono", secondMono, CheckMpegAudioFrame, FRAME_REFUTED},
      {"MPEG audio: 48 kHz then 44.1 kHz", secondAt44, CheckMpegAudioFrame, FRAME_REFUTED},
      {"MPEG audio: Layer II then Layer III", secondLayer3, CheckMpegAudioFrame, FRAME_REFUTED},
      {"free format cannot be followed", freeFormat, CheckMpegAudioFrame, FRAME_REFUTED},
      {"AC-3 followed by its next frame", Ac3Frames(2), CheckAc3Frame, FRAME_CONFIRMED},
      {"AC-3 whose data ends inside the frame", ac3Short, CheckAc3Frame, FRAME_UNCONFIRMED},
      {"AC-3 then the other byte order", ac3Swapped, CheckAc3Frame, FRAME_REFUTED},
      {"AC-3 then another sample rate", ac3OtherRate, CheckAc3Frame, FRAME_REFUTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.check(c.bytes.data(), ULONG(c.bytes.size())));
  }
}

// ---- Headers anywhere in the first data --------------------------------------------------

// The elementary stream cut into packets of cbEach payload bytes, each after the header.
Bytes Packetise(uint8_t streamId, const Bytes& es, size_t cbEach, const Bytes& substreamHeader = {},
                bool mpeg1 = false) {
  Bytes out;
  // Time stamps count at 90 kHz: the first is 10 seconds and each packet adds 3600, or 40 ms.
  uint64_t pts = 900000;
  for (size_t i = 0; i < es.size(); i += cbEach, pts += 3600) {
    // The last packet carries what is left. cbEach does not count substreamHeader, which is
    // repeated in front of every piece, and it must not be 0 or the loop would not advance.
    const size_t n = std::min(cbEach, es.size() - i);
    const Bytes payload =
        streams::Concat({substreamHeader, Bytes(es.begin() + ptrdiff_t(i), es.begin() + ptrdiff_t(i + n))});
    streams::Append(
        out, mpeg1 ? streams::Mpeg1Packet(streamId, payload, {pts}) : streams::PesPacket(streamId, payload, {pts}));
  }
  return out;
}

// Builds the type straight from a header standing at the start of its buffer. The join cases
// compare the first type offered with it, which shows that the parser picked the right header; the
// fields of the type themselves are not checked here.
CMediaType MpegAudioType(const streams::AudioHeaderFields& fields = {}) {
  const Bytes header = streams::AudioFrameHeader(fields);
  MPEG1WAVEFORMAT format;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(ParseAudioHeader(header.data(), ULONG(header.size()), &format));
  CMediaType mt;
  BuildMpegAudioMediaType(&mt, &format);
  return mt;
}

CMediaType Mpeg2VideoType() {
  // The same 600-byte payload that the split video case embeds, so both types come from one
  // sequence header.
  const Bytes payload = fixtures::Mpeg2VideoPayload(600);
  CMediaType mt;
  EXPECT_EQ(S_OK, BuildMpeg2VideoMediaType(&mt, payload.data(), ULONG(payload.size())));
  return mt;
}

CMediaType Mpeg1VideoType() {
  const Bytes payload = fixtures::Mpeg1VideoPayload(600);
  CSequenceInfo info;
  EXPECT_TRUE(ParseSequenceHeader(payload.data(), ULONG(payload.size()), &info));
  CMediaType mt;
  BuildVideoMediaType(&mt, &info);
  return mt;
}

CMediaType Ac3Type(unsigned rateCode = 0, unsigned sizeCode = 30) {
  const Bytes header = streams::Ac3SyncHeader(rateCode, sizeCode);
  CAc3WaveFormat format;
  EXPECT_TRUE(ParseAc3Header(header.data(), ULONG(header.size()), &format));
  CMediaType mt;
  BuildAc3MediaType(&mt, &format);
  return mt;
}

// One block of first data and what detection must make of it. An empty list of pins means that no
// pin may be created.
struct JoinCase {
  const char* name;
  Bytes first;
  LONG kind;
  // Each pin and the elementary type it must offer first.
  std::vector<std::pair<std::wstring, CMediaType>> pins;
};

std::vector<JoinCase> JoinCases() {
  const Bytes pack = streams::PackHeader();
  // The system header names a video, an audio and a private stream, yet several cases expect no
  // pin or only one: being listed here must not open a stream, only a header found in its payload
  // does.
  const Bytes system = streams::SystemHeader({0xE0, 0xC0, 0xBD});

  // Audio joined mid-frame: the payloads begin inside frames; headers lie within them.
  const Bytes audioMidFrame = Packetise(0xC0, streams::Concat({streams::Filler(300, 0x77), MpegAudioFrames(4)}), 1000);

  // The measured fault: a payload starting with bytes that read as a Layer III header at
  // 44.1 kHz, inside a Layer II stream at 48 kHz.
  const Bytes falseHeader = {0xFF, 0xFB, 0x90, 0x64};
  // The false header gives a length of 417, but offset 417 is inside the filler of the first real
  // frame, which starts at 204. It is refuted, and the search must go on to 204, where the next
  // header at 780 confirms the frame.
  const Bytes falseAtStart =
      Packetise(0xC0, streams::Concat({falseHeader, streams::Filler(200, 0x77), MpegAudioFrames(4)}), 1000);

  // A video sequence header that starts 10 bytes before the end of one packet.
  const Bytes videoEs = streams::Concat({streams::Filler(500, 0x66), fixtures::Mpeg2VideoPayload(600)});
  // The first payload ends with 10 bytes of the sequence header and the second goes on from there,
  // with a packet header between them in the data. The header can only be read by joining the
  // payloads.
  const Bytes splitVideo =
      streams::Concat({streams::PesPacket(0xE0, Bytes(videoEs.begin(), videoEs.begin() + 510), {uint64_t(900000)}),
                       streams::PesPacket(0xE0, Bytes(videoEs.begin() + 510, videoEs.end()), {uint64_t(903600)})});

  // AC-3 substream 0x80 whose first sync word is a false one (44.1 kHz, 32 kbit/s), then
  // real 48 kHz frames.
  const Bytes falseAc3 = streams::Concat({streams::Ac3SyncHeader(1, 0), streams::Filler(94, 0x33), Ac3Frames(3)});
  // In front of each payload stand the substream number and three more bytes, the same in every
  // packet. They do not tell where the real frames begin, so the parser has to search for them.
  const Bytes ac3 = Packetise(0xBD, falseAc3, 2000, {0x80, 0x01, 0x00, 0x01});

  // DTS joined mid-frame.
  streams::DtsHeaderFields dtsFields;
  // The first header lies at 700. Each frame is an 11-byte header and filler up to frameBytes, the
  // length the header states, so the next header stands where it is looked for.
  Bytes dtsEs = streams::Filler(700, 0x5A);
  for (int i = 0; i < 3; ++i) {
    streams::Append(dtsEs, streams::DtsFrameHeader(dtsFields));
    streams::Append(dtsEs, streams::Filler(dtsFields.frameBytes - 11, 0x5A));
  }
  const Bytes dts = Packetise(0xBD, dtsEs, 2000, {0x88, 0x01, 0x00, 0x01});
  WAVEFORMATEX dtsFormat;
  const Bytes dtsHeader = streams::DtsFrameHeader(dtsFields);
  ParseDtsHeader(dtsHeader.data(), ULONG(dtsHeader.size()), &dtsFormat);
  CMediaType dtsType;
  BuildDtsMediaType(&dtsType, &dtsFormat);

  // A lone header inside other data: nothing confirms it, and it is not at a payload start.
  const Bytes loneHeader = streams::PesPacket(
      0xC0, streams::Concat({streams::Filler(100, 0x77), streams::AudioFrameHeader(), streams::Filler(1500, 0x77)}),
      {uint64_t(900000)});

  // Headers at a payload start that the first data refutes: where the next frame's header
  // belongs there are other bytes. Free format, whose frame length the header does not
  // give, can be neither confirmed nor refuted and still opens its stream.
  const Bytes refutedAudio = streams::PesPacket(
      0xC0, streams::Concat({streams::AudioFrameHeader(), streams::Filler(1500, 0x77)}), {uint64_t(900000)});
  const Bytes refutedAc3 = streams::PesPacket(
      0xBD, streams::Concat({Bytes{0x80, 0x01, 0x00, 0x01}, streams::Ac3SyncHeader(), streams::Filler(2500, 0x33)}),
      {uint64_t(900000)});
  streams::AudioHeaderFields freeFormat;
  freeFormat.bitRateIndex = 0;
  const Bytes freeFormatAudio = streams::PesPacket(
      0xC0, streams::Concat({streams::AudioFrameHeader(freeFormat), streams::Filler(1500, 0x77)}), {uint64_t(900000)});

  // MPEG-1: audio with CRC (the old search wanted bit 0 of the second byte set) mid-payload,
  // and a video sequence header split over two packets.
  streams::AudioHeaderFields crc;
  // A zero protection bit announces a CRC and clears bit 0 of the second header byte: 0xFC instead
  // of 0xFD for Layer II.
  crc.protectionBit = false;
  const Bytes mpeg1Audio =
      Packetise(0xC0, streams::Concat({streams::Filler(300, 0x77), MpegAudioFrames(4, crc)}), 1000, {}, true);
  const Bytes mpeg1VideoEs = streams::Concat({streams::Filler(400, 0x66), fixtures::Mpeg1VideoPayload(600)});
  // Only 5 bytes of the sequence header fall in the first packet: the 4-byte start code and one
  // more.
  const Bytes mpeg1Video = streams::Concat(
      {streams::Mpeg1Packet(0xE0, Bytes(mpeg1VideoEs.begin(), mpeg1VideoEs.begin() + 405), {uint64_t(900000)}),
       streams::Mpeg1Packet(0xE0, Bytes(mpeg1VideoEs.begin() + 405, mpeg1VideoEs.end()), {uint64_t(903600)})});

  // The order of pins matters, since the test compares the names as a sequence. In the MPEG-1 case
  // video comes first because its packets do.
  return {
      {"audio header inside a payload",
       streams::Concat({pack, system, audioMidFrame, kPadding}),
       STREAM_MPEG2,
       {{L"Audio", MpegAudioType()}}},
      {"false header at a payload start",
       streams::Concat({pack, system, falseAtStart, kPadding}),
       STREAM_MPEG2,
       {{L"Audio", MpegAudioType()}}},
      {"sequence header split over two packets",
       streams::Concat({pack, system, splitVideo, kPadding}),
       STREAM_MPEG2,
       {{L"Video", Mpeg2VideoType()}}},
      {"AC-3 after a false sync word",
       streams::Concat({pack, system, ac3, kPadding}),
       STREAM_MPEG2,
       {{L"AC3", Ac3Type()}}},
      {"DTS inside a payload", streams::Concat({pack, system, dts, kPadding}), STREAM_MPEG2, {{L"DTS", dtsType}}},
      {"a lone header inside other data", streams::Concat({pack, system, loneHeader, kPadding}), STREAM_MPEG2, {}},
      {"MPEG audio header at a payload start, refuted",
       streams::Concat({pack, system, refutedAudio, kPadding}),
       STREAM_MPEG2,
       {}},
      {"AC-3 header at a payload start, refuted", streams::Concat({pack, system, refutedAc3, kPadding}), STREAM_MPEG2, {}},
      {"free-format MPEG audio at a payload start",
       streams::Concat({pack, system, freeFormatAudio, kPadding}),
       STREAM_MPEG2,
       {{L"Audio", MpegAudioType(freeFormat)}}},
      {"MPEG-1 audio with CRC inside a payload, video header split",
       streams::Concat({streams::Mpeg1PackHeader(), mpeg1Video, mpeg1Audio, kMpeg1Padding}),
       STREAM_MPEG1,
       {{L"Video", Mpeg1VideoType()}, {L"Audio", MpegAudioType(crc)}}},
  };
}

TEST(JoinDetectionTest, HeadersAnywhereInThePayloadsOpenTheirStreams) {
  for (const JoinCase& c : JoinCases()) {
    SCOPED_TRACE(c.name);
    RecordingCallback callback;
    CStreamParser parser(&callback);
    // Init alone has to create the pins and offer their types; Parse is not called in this test.
    ASSERT_EQ(S_OK, parser.Init(c.first.data(), ULONG(c.first.size())));
    EXPECT_EQ(c.kind, parser.GetStreamKind());
    std::vector<std::wstring> names;
    for (const auto& pin : c.pins) names.push_back(pin.first);
    EXPECT_EQ(names, callback.m_names);
    // With a different set of pins the lookups by name below could miss, so this case ends here
    // and the next one still runs.
    if (names != callback.m_names) continue;
    for (const auto& pin : c.pins) {
      SCOPED_TRACE(std::string(pin.first.begin(), pin.first.end()));
      RecordingSink* sink = callback.SinkNamed(pin.first);
      ASSERT_FALSE(sink->m_offered.empty());
      EXPECT_TRUE(pin.second == sink->m_offered[0]) << "not the type the header gives at a payload start";
    }
  }
}

// ---- Real streams cut anywhere -----------------------------------------------------------

struct RealJoinCase {
  const char* name;
  std::string (*make)();
  // ffmpeg map and format of each pin's extraction; LPCM keeps 3 header bytes per packet.
  std::map<std::wstring, std::pair<std::string, std::string>> extractions;
  // First data that holds every stream's header at every offset.
  size_t firstBytes;
};

// Named functions without parameters, so that they fit the make pointer of RealJoinCase.
std::string Lpcm24Stereo48() { return streams::Mpeg2ProgramStreamLpcm(24, 2, 48000); }
std::string DtsStereo48() { return streams::Mpeg2ProgramStreamDts(2, 48000); }

std::vector<RealJoinCase> RealJoinCases() {
  return {
      {"vob, mp2 44.1 kHz mono",
       streams::Mpeg2ProgramStreamMp2Mono44,
       {{L"Video", {"v:0", "mpeg2video"}}, {L"Audio", {"a:0", "mp2"}}},
       256 * 1024},
      {"vob, AC-3",
       streams::Mpeg2ProgramStreamAc3,
       {{L"Video", {"v:0", "mpeg2video"}}, {L"AC3", {"a:0", "ac3"}}},
       256 * 1024},
      {"svcd", streams::SvcdProgramStream, {{L"Video", {"v:0", "mpeg2video"}}, {L"Audio", {"a:0", "mp2"}}}, 256 * 1024},
      {"mpeg", streams::Mpeg1SystemStream, {{L"Video", {"v:0", "mpeg1video"}}, {L"Audio", {"a:0", "mp2"}}}, 96 * 1024},
      {"dvd", streams::DvdProgramStream, {{L"Video", {"v:0", "mpeg2video"}}, {L"AC3", {"a:0", "ac3"}}}, 256 * 1024},
      {"vob, LPCM", Lpcm24Stereo48, {{L"Video", {"v:0", "mpeg2video"}}, {L"LPCM", {"a:0", "data"}}}, 256 * 1024},
      {"vob, DTS", DtsStereo48, {{L"Video", {"v:0", "mpeg2video"}}, {L"DTS", {"a:0", "data"}}}, 256 * 1024},
  };
}

// Each stream must be longer than the offset plus its firstBytes, which the test asserts. For the
// largest offset and 256 KiB that is more than 100001 + 262144 = 362145 bytes.
const size_t kJoinOffsets[] = {1000, 2049, 33333, 100001};

// Where each packet starts, by a walk of the pack and packet lengths.
std::vector<size_t> PacketStarts(const Bytes& data) {
  std::vector<size_t> starts;
  size_t i = 0;
  while (i + 6 <= data.size()) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t code = data[i + 3];
    if (code == 0xBA) {
      if (i + 14 > data.size()) break;
      // An MPEG-2 pack header, marked by the top bits 01, has 14 bytes and up to 7 stuffing bytes
      // counted in the low three bits of its last byte. An MPEG-1 pack header has 12.
      i += (data[i + 4] & 0xC0) == 0x40 ? 14 + (data[i + 13] & 7) : 12;
    } else if (code == 0xB9) {
      i += 4;
    } else if (code >= 0xBB) {
      starts.push_back(i);
      // The 16-bit length counts what follows these 6 bytes: 0x07 0xEC is 2028, so the next start
      // is 2034 bytes on. The system header, 0xBB, has the same layout and is listed too; this
      // does no harm, as no delivery lies in it.
      i += 6 + ((size_t(data[i + 4]) << 8) | data[i + 5]);
    } else {
      ++i;
    }
  }
  return starts;
}

struct DemuxRun {
  std::vector<std::wstring> names;
  std::map<std::wstring, std::vector<CMediaType>> types;
  // Each pin's deliveries: offset in the data given, and the bytes.
  std::map<std::wstring, std::vector<std::pair<size_t, Bytes>>> deliveries;
};

// Init with the first data, then the whole stream in one window.
DemuxRun Demultiplex(const Bytes& data, size_t cbFirst) {
  DemuxRun run;
  RecordingCallback callback;
  // The parser holds a pointer to the callback, so the callback is declared first and outlives it.
  // The results are copied into run before both go.
  CStreamParser parser(&callback);
  EXPECT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min(data.size(), cbFirst))));
  ULONG cbConsumed = 0;
  parser.Parse(data.data(), ULONG(data.size()), &cbConsumed);
  run.names = callback.m_names;
  for (const auto& sink : callback.m_sinks) {
    run.types[sink->m_name] = sink->m_offered;
    // The subtraction needs pData to point into data itself, which is why the whole stream is
    // parsed as one window. The offsets count from the start of the buffer given, so those of a
    // joined run are smaller than those of the whole run by the join offset.
    for (const Delivery& d : sink->m_deliveries)
      run.deliveries[sink->m_name].push_back({size_t(d.pData - data.data()), d.bytes});
  }
  return run;
}

Bytes Extraction(const std::string& path, const std::wstring& pin, const std::pair<std::string, std::string>& how) {
  const Bytes whole = streams::ReadFile(streams::ExtractElementaryStream(path, how.first, how.second));
  if (pin != L"LPCM") return whole;
  // ffmpeg keeps LPCM's 3-byte audio header at the start of each of its packets.
  int index = -1;
  // The packet list covers all streams of the file, so the audio stream's index is needed to pick
  // out its packets.
  for (const auto& s : streams::ProbeStreams(path)) {
    if (s.count("codec_type") && s.at("codec_type") == "audio") index = std::atoi(s.at("index").c_str());
  }
  Bytes samples;
  size_t offset = 0;
  for (const auto& packet : streams::ProbePackets(path)) {
    // offset runs over the extracted file, which holds audio packets only, so packets of other
    // streams must not advance it.
    if (packet.streamIndex != index || packet.size < 3 || offset + size_t(packet.size) > whole.size()) continue;
    // With two packets of 2000 bytes, this copies bytes 3 to 1999 and then 2003 to 3999, leaving
    // the bare samples that the pin delivers.
    samples.insert(samples.end(), whole.begin() + ptrdiff_t(offset + 3),
                   whole.begin() + ptrdiff_t(offset + packet.size));
    offset += size_t(packet.size);
  }
  return samples;
}

// Compares a run from the join point with two references: the parser's own run from the start,
// which tells exactly where delivery must begin, and ffmpeg's extraction, which is independent of
// the parser and shows that the bytes themselves are right.
TEST(RealJoinTest, EveryPinFromTheJoinPointAsFromTheStart) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  for (const RealJoinCase& c : RealJoinCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make the stream";
    const Bytes data = streams::ReadFile(path);
    const DemuxRun whole = Demultiplex(data, c.firstBytes);
    ASSERT_EQ(c.extractions.size(), whole.names.size());
    const std::vector<size_t> starts = PacketStarts(data);

    std::map<std::wstring, Bytes> extracted;
    for (const auto& [pin, how] : c.extractions) {
      extracted[pin] = Extraction(path, pin, how);
      ASSERT_FALSE(extracted[pin].empty());
    }

    for (size_t offset : kJoinOffsets) {
      SCOPED_TRACE(testing::Message() << "joined at " << offset);
      ASSERT_LT(offset + c.firstBytes, data.size());
      const Bytes joined(data.begin() + ptrdiff_t(offset), data.end());
      const DemuxRun run = Demultiplex(joined, c.firstBytes);
      // Pins appear in the order their headers are found, and this can change with the join point,
      // so the names are compared sorted.
      std::vector<std::wstring> sorted = run.names, expectedNames = whole.names;
      std::sort(sorted.begin(), sorted.end());
      std::sort(expectedNames.begin(), expectedNames.end());
      ASSERT_EQ(expectedNames, sorted) << "the first data holds every stream's header";

      for (const auto& [pin, how] : c.extractions) {
        SCOPED_TRACE(std::string(pin.begin(), pin.end()));
        ASSERT_EQ(whole.types.at(pin).size(), run.types.at(pin).size());
        for (size_t t = 0; t < run.types.at(pin).size(); ++t)
          EXPECT_TRUE(whole.types.at(pin)[t] == run.types.at(pin)[t]) << "type " << t << " differs from the start's";

        // From the first whole packet after the join on, the payloads of the whole stream.
        Bytes expected;
        // The start of the packet decides, not that of the payload. Joined at 2049, a payload at
        // 2060 whose packet starts at 2040 has lost its packet header and must not be expected.
        // upper_bound finds the first start after the payload, and the one before it is the
        // payload's packet; every delivery has such a packet, so stepping back is valid.
        for (const auto& [at, bytes] : whole.deliveries.at(pin)) {
          const size_t packet = *(std::upper_bound(starts.begin(), starts.end(), at) - 1);
          if (packet >= offset) expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        Bytes delivered;
        // A pin that delivered nothing has no entry in the map, and at() would throw. Leaving
        // delivered empty lets the size check below report it.
        if (run.deliveries.count(pin)) {
          for (const auto& delivery : run.deliveries.at(pin))
            delivered.insert(delivered.end(), delivery.second.begin(), delivery.second.end());
        }
        // Comparing the sizes first gives a short message with two numbers instead of a bare
        // mismatch of long buffers.
        ASSERT_EQ(expected.size(), delivered.size());
        EXPECT_TRUE(expected == delivered);
        // And those are the end of what ffmpeg extracts.
        const Bytes& oracle = extracted.at(pin);
        // Must be fatal: if more was delivered than ffmpeg extracted, the subtraction below would
        // step before the beginning of oracle.
        ASSERT_LE(delivered.size(), oracle.size());
        // The join loses the head of the stream, so the two are aligned at their ends: 5000 bytes
        // delivered must equal the last 5000 extracted.
        EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), oracle.end() - ptrdiff_t(delivered.size())));
      }
    }
  }
}

}  // namespace
