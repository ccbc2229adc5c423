// Stream detection from the first data, and CreateStream.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "ParserDoubles.h"

namespace {

using streams::Bytes;

// Detection stops 140 bytes before the end of the data, so a 170-byte padding payload at the end
// keeps every packet in front of it within reach.
const Bytes kPadding = streams::PesPacket(0xBE, streams::Filler(170, 0xFF));
const Bytes kMpeg1Padding = streams::Mpeg1Packet(0xBE, streams::Filler(170, 0xFF));

// One input for Init with everything it should cause. pins lists the names in the order of
// creation, and a null logLine means that the log must not grow at all.
struct DetectionCase {
  const char* name;
  Bytes first;
  HRESULT result;
  LONG kind;
  std::vector<std::wstring> pins;
  const char* logLine;  // time-stamp log line of the decision, or none
};

// Builds single packets first and then joins them into streams, so that neighbouring cases differ
// by a packet or two and show which one decides the result.
std::vector<DetectionCase> DetectionCases() {
  const Bytes video1 = streams::Mpeg1Packet(0xE0, fixtures::Mpeg1VideoPayload(), {uint64_t(900000)});
  const Bytes audio1 = streams::Mpeg1Packet(0xC0, fixtures::AudioPayload(), {uint64_t(896400)});
  // An audio frame header found by the search: behind other bytes, FF with bit 0 of the second byte set.
  const Bytes audio1Later = streams::Mpeg1Packet(
      0xC0, streams::Concat({streams::Filler(9, 0x00), fixtures::AudioPayload()}), {uint64_t(896400)});
  // Positions the search must pass over although CheckAudioHeader accepts them: one whose
  // first byte is not 0xFF (offset 1), one whose second byte has bit 0 clear (offset 5).
  Bytes pseudoHeaders = {0x00, 0x00, 0x0C, 0x10, 0x00, 0xFF, 0xFC, 0x10, 0x00};
  // The added bytes are zeros, so offset 5 stays the one place with 0xFF. The byte after it is
  // 0xFC, whose bit 0 is clear, and so the search finds no header in this packet.
  pseudoHeaders.resize(100, 0x00);
  const Bytes audio1PseudoHeaders = streams::Mpeg1Packet(0xC0, pseudoHeaders, {uint64_t(896400)});
  // Differs from video1 by the missing PTS alone. The payload is still good enough for a pin,
  // which is why its case expects a "Video" pin together with a failure code.
  const Bytes video1NoPts = streams::Mpeg1Packet(0xE0, fixtures::Mpeg1VideoPayload());
  // A hundred zeros hold no frame header, so this packet brings a PTS but can't give an audio pin.
  // A later packet of the same stream, audio2, still can.
  const Bytes audio2NoHeader = streams::PesPacket(0xC0, streams::Filler(100, 0x00), {uint64_t(1)});
  const Bytes audio2 = streams::PesPacket(0xC0, fixtures::AudioPayload(), {uint64_t(2)});
  const Bytes video2 = streams::PesPacket(0xE0, fixtures::Mpeg2VideoPayload(), {uint64_t(3)});
  const Bytes ac3 = streams::PesPacket(0xBD, fixtures::Ac3Payload(0x80), {uint64_t(4)});
  const Bytes ac3Substream81 = streams::PesPacket(0xBD, fixtures::Ac3Payload(0x81), {uint64_t(4)});
  // 0x20 and 0x3F are the first and last substream ids of DVD subpictures, so the pair covers both
  // ends of the range.
  const Bytes subpicture20 = streams::PesPacket(0xBD, fixtures::SubpicturePayload(0x20), {uint64_t(5)});
  const Bytes subpicture3F = streams::PesPacket(0xBD, fixtures::SubpicturePayload(0x3F), {uint64_t(6)});
  const Bytes pack = streams::PackHeader(1);
  // Names audio stream 0xC0 although the cases that use it contain no 0xC0 packet. The AC-3 case
  // without this header ends as an unknown type, those with it as MPEG-2.
  const Bytes system = streams::SystemHeader({0xBD, 0xC0});

  // Begins like a valid video stream but is cut to 139 bytes, one short of the 140 that detection
  // needs. An input of exactly 140 bytes gets a different code, VFW_E_UNKNOWN_FILE_TYPE, in
  // HeaderReadsStopAtTheEndOfTheFirstData.
  Bytes truncated = fixtures::Mpeg2VideoPayload(300);
  truncated.resize(139);

  // Two failure codes are kept apart: VFW_E_TYPE_NOT_ACCEPTED for data that is too short or has no
  // start code, and VFW_E_UNKNOWN_FILE_TYPE where start codes were found but no kind could be
  // settled. The result and the pins are independent: a failed Init may leave a pin behind, and a
  // successful one may have made none.
  return {
      {"139 bytes", truncated, VFW_E_TYPE_NOT_ACCEPTED, STREAM_NONE, {}, nullptr},
      {"no start code at all", streams::Filler(500), VFW_E_TYPE_NOT_ACCEPTED, STREAM_NONE, {}, nullptr},
      {"MPEG-1 video then audio",
       streams::Concat({streams::Mpeg1PackHeader(), video1, audio1, kMpeg1Padding}),
       S_OK,
       STREAM_MPEG1,
       {L"Video", L"Audio"},
       "the media type is mpeg1"},
      {"MPEG-1 audio then video",
       streams::Concat({audio1, video1, kMpeg1Padding}),
       S_OK,
       STREAM_MPEG1,
       {L"Audio", L"Video"},
       "the media type is mpeg1"},
      {"MPEG-1 audio header found by search",
       streams::Concat({audio1Later, kMpeg1Padding}),
       S_OK,
       STREAM_MPEG1,
       {L"Audio"},
       "the media type is mpeg1"},
      {"MPEG-1 audio search needs the sync byte and bit 0 of the second byte",
       streams::Concat({video1, audio1PseudoHeaders, kMpeg1Padding}),
       S_OK,
       STREAM_MPEG1,
       {L"Video"},
       "the media type is mpeg1"},
      {"MPEG-1 second packet of a stream makes no second pin",
       streams::Concat({video1, video1, audio1, audio1, kMpeg1Padding}),
       S_OK,
       STREAM_MPEG1,
       {L"Video", L"Audio"},
       "the media type is mpeg1"},
      {"MPEG-1 without PTS is not kind 1; its pin stays",
       streams::Concat({video1NoPts, kMpeg1Padding}),
       VFW_E_UNKNOWN_FILE_TYPE,
       STREAM_NONE,
       {L"Video"},
       nullptr},
      {"MPEG-2 system header and a PTS without usable payloads",
       streams::Concat({pack, streams::SystemHeader({0xE0, 0xC0}), audio2NoHeader, kPadding}),
       S_OK,
       STREAM_MPEG2,
       {},
       "the media type is mpeg2"},
      {"MPEG-2 audio header only in a later packet",
       streams::Concat({pack, audio2NoHeader, audio2, video2, kPadding}),
       S_OK,
       STREAM_MPEG2,
       {L"Audio", L"Video"},
       "the media type is mpeg2"},
      {"MPEG-2 streams registered once",
       streams::Concat({pack, video2, audio2, video2, audio2, kPadding}),
       S_OK,
       STREAM_MPEG2,
       {L"Video", L"Audio"},
       "the media type is mpeg2"},
      {"AC-3 alone names no audio or video stream",
       streams::Concat({pack, ac3, kPadding}),
       VFW_E_UNKNOWN_FILE_TYPE,
       STREAM_NONE,
       {L"AC3"},
       nullptr},
      {"AC-3 behind substream 0x80",
       streams::Concat({pack, system, ac3, ac3, kPadding}),
       S_OK,
       STREAM_MPEG2,
       {L"AC3"},
       "the media type is mpeg2"},
      {"AC-3 behind substream 0x81 is refused",
       streams::Concat({pack, system, ac3Substream81, kPadding}),
       S_OK,
       STREAM_MPEG2,
       {},
       "the media type is mpeg2"},
      {"one subpicture pin per substream",
       streams::Concat({pack, system, subpicture20, subpicture3F, subpicture20, kPadding}),
       S_OK,
       STREAM_MPEG2,
       {L"Subpicture", L"Subpicture"},
       "the media type is mpeg2"},
      {"MPEG-2 video elementary stream",
       streams::Concat({streams::Filler(10), fixtures::Mpeg2VideoPayload(400)}),
       S_OK,
       STREAM_VIDEO_SEQUENCE,
       {L"Video"},
       "the media type is mpeg video sequence"},
      {"MPEG-1 video elementary stream is refused",
       fixtures::Mpeg1VideoPayload(400),
       VFW_E_UNKNOWN_FILE_TYPE,
       STREAM_NONE,
       {},
       nullptr},
  };
}

// Each case gets a new callback and parser, so no stream entry carries over. The checks are
// EXPECTs, so a failing case doesn't keep the later ones from running.
TEST(DetectionTest, DecidesKindAndCreatesPins) {
  for (const DetectionCase& c : DetectionCases()) {
    SCOPED_TRACE(c.name);
    // The log file outlives a case and grows from one to the next, so it is judged by its growth.
    // The count is taken before the parser exists, and a missing file counts as 0 lines.
    const size_t logLines = fixtures::LogLines("quillcast-reftime.ini").size();
    RecordingCallback callback;
    CStreamParser parser(&callback);
    EXPECT_EQ(c.result, parser.Init(c.first.data(), ULONG(c.first.size())));
    EXPECT_EQ(c.kind, parser.GetStreamKind());
    EXPECT_EQ(c.pins, callback.m_names);
    const auto lines = fixtures::LogLines("quillcast-reftime.ini");
    if (c.logLine != nullptr) {
      EXPECT_EQ(logLines + 1, lines.size());
      // back() on an empty vector is undefined, and the EXPECT above doesn't stop the test, so an
      // empty log is compared as an empty string.
      EXPECT_EQ(c.logLine, lines.empty() ? "" : lines.back());
    } else {
      EXPECT_EQ(logLines, lines.size());
    }
  }
}

// Checks the types offered to each sink and the parser's stream entries, using one packet for each
// of the four kinds of stream.
TEST(DetectionTest, PinsCarryTheirMediaTypes) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  const Bytes first =
      streams::Concat({streams::PackHeader(), streams::PesPacket(0xE0, fixtures::Mpeg2VideoPayload(), {uint64_t(3)}),
                       streams::PesPacket(0xC0, fixtures::AudioPayload(), {uint64_t(2)}),
                       streams::PesPacket(0xBD, fixtures::Ac3Payload(0x80), {uint64_t(4)}),
                       streams::PesPacket(0xBD, fixtures::SubpicturePayload(0x25), {uint64_t(5)}), kPadding});
  // These two checks are ASSERTs because the loop below dereferences the sinks that it looks up by
  // name.
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  ASSERT_EQ((std::vector<std::wstring>{L"Video", L"Audio", L"AC3", L"Subpicture"}), callback.m_names);

  // pesAlternative marks the pins that offer a second type for the same stream, with
  // MEDIATYPE_MPEG2_PES as its major type. Audio is the one pin without it.
  struct PinCase {
    const wchar_t* name;
    GUID major;
    GUID subtype;
    bool pesAlternative;
  };
  const PinCase pins[] = {
      {L"Video", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, true},
      {L"Audio", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload, false},
      {L"AC3", MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, true},
      {L"Subpicture", MEDIATYPE_Video, MEDIASUBTYPE_DVD_SUBPICTURE, true},
  };
  for (const PinCase& p : pins) {
    SCOPED_TRACE(std::string(p.name, p.name + wcslen(p.name)));
    RecordingSink* sink = callback.SinkNamed(p.name);
    ASSERT_EQ(p.pesAlternative ? 2u : 1u, sink->m_offered.size());
    EXPECT_EQ(p.major, sink->m_offered[0].majortype);
    EXPECT_EQ(p.subtype, sink->m_offered[0].subtype);
    if (p.pesAlternative) {
      // Copies the first offer and changes its major type alone, so the comparison also proves
      // that the subtype and the format block are the same in both offers.
      CMediaType pes(sink->m_offered[0]);
      pes.majortype = MEDIATYPE_MPEG2_PES;
      EXPECT_TRUE(pes == sink->m_offered[1]);
    }
  }
  // 4 is the length of the substream header that Ac3Payload puts before the sync frame. The
  // subpicture entry has 0 although its payload also starts with a substream byte.
  EXPECT_EQ(4u, parser.FindEntry(0xBD, 0x80)->cbSkip);
  EXPECT_TRUE(parser.FindEntry(0xBD, 0x80)->bHasSubstream);
  EXPECT_EQ(0u, parser.FindEntry(0xBD, 0x25)->cbSkip);
  // Entries of 0xBD are told apart by the exact substream id: 0x25 was in the data, 0x26 was not.
  EXPECT_EQ(nullptr, parser.FindEntry(0xBD, 0x26));
}

TEST(DetectionTest, HeaderReadsStopAtTheEndOfTheFirstData) {
  // A video packet starting exactly 140 bytes before the end, whose 140-byte sequence header
  // would run past the end: the header is not taken and no pin is made.
  const Bytes header = streams::SequenceHeader({720, 576, 2, 3, 0x3FFFF, true, true});
  Bytes packet = streams::Mpeg1Packet(0xE0, header, {uint64_t(900000)});
  packet.resize(140);
  // Bytes 4 and 5 hold the packet length, high byte first, counted from byte 6. The value 134
  // therefore ends the packet at byte 140.
  packet[4] = 0;
  packet[5] = 140 - 6;  // the packet itself ends with the first data
  {
    RecordingCallback callback;
    CStreamParser parser(&callback);
    // After the resize, packet may still hold the cut-off header bytes in its spare capacity. A
    // fresh copy has room for just the 140 bytes, so reading on can't quietly find a complete
    // header.
    std::vector<BYTE> first(packet.begin(), packet.end());  // nothing after the bytes given
    EXPECT_EQ(VFW_E_UNKNOWN_FILE_TYPE, parser.Init(first.data(), ULONG(first.size())));
    EXPECT_TRUE(callback.m_names.empty());
    // The slot takes the stream id even though no pin came of the packet.
    EXPECT_EQ(0xE0, parser.GetVideoSlot().bStreamId);
  }
  // With the whole header present the same packet gives the pin.
  {
    // The padding moves the end of the data more than 140 bytes away from the packet's start, and
    // the sequence header is complete this time.
    Bytes longer = streams::Concat({streams::Mpeg1Packet(0xE0, header, {uint64_t(900000)}), kMpeg1Padding});
    RecordingCallback callback;
    CStreamParser parser(&callback);
    EXPECT_EQ(S_OK, parser.Init(longer.data(), ULONG(longer.size())));
    EXPECT_EQ(std::vector<std::wstring>{L"Video"}, callback.m_names);
  }
}

TEST(DetectionTest, SecondStreamIdOfAKindTakesOverTheSlot) {
  // Two video streams with their own sequence headers: each gets a pin. The slot ends with
  // the id of the last video packet (0xE0) and the sink of the last pin made (0xE1's), so
  // 0xE0 payloads go to the second pin and 0xE1 packets are stepped over.
  RecordingCallback callback;
  // Init fills the slot from three packets, and Parse then shows where payloads go with the slot
  // in that state.
  CStreamParser parser(&callback);
  const Bytes first = streams::Concat({streams::Mpeg1Packet(0xE0, fixtures::Mpeg1VideoPayload(), {uint64_t(900000)}),
                                       streams::Mpeg1Packet(0xE1, fixtures::Mpeg1VideoPayload(), {uint64_t(900000)}),
                                       streams::Mpeg1Packet(0xE0, fixtures::Mpeg1VideoPayload(), {uint64_t(903600)}),
                                       kMpeg1Padding});
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  ASSERT_EQ(STREAM_MPEG1, parser.GetStreamKind());
  ASSERT_EQ((std::vector<std::wstring>{L"Video", L"Video"}), callback.m_names);
  EXPECT_EQ(0xE0, parser.GetVideoSlot().bStreamId);  // the last video packet's id
  EXPECT_EQ(callback.Sink(1), parser.GetVideoSlot().pSink);

  // The payloads differ in length, 30 bytes for 0xE1 and 40 for 0xE0, so the delivery shows which
  // packet it came from.
  const Bytes window = streams::Concat({streams::Mpeg1Packet(0xE1, streams::Counting(30), {uint64_t(990000)}),
                                        streams::Mpeg1Packet(0xE0, streams::Counting(40, 5), {uint64_t(990000)}),
                                        streams::EndCode()});
  ULONG cbConsumed = 0;
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  // The four bytes of the end code stay unconsumed, while the skipped 0xE1 packet does count as
  // consumed.
  EXPECT_EQ(window.size() - 4, cbConsumed);
  EXPECT_TRUE(callback.Sink(0)->m_deliveries.empty());
  ASSERT_EQ(1u, callback.Sink(1)->m_deliveries.size());
  EXPECT_EQ(streams::Counting(40, 5), callback.Sink(1)->m_deliveries[0].bytes);
}

// One call of CreateStream: a stream id and a bare payload without its packet header. types is the
// number of media types the new pin must be offered.
struct CreateCase {
  const char* name;
  BYTE id;
  Bytes payload;
  HRESULT result;
  const wchar_t* pin;  // or none
  size_t types;
};

// CreateStream is stricter than Init. A single zero before the audio header is enough for a
// refusal here, while Init's search finds one behind nine zeros, and MPEG-1 video, which gets a
// pin from Init in MPEG-1 packets, is refused.
TEST(CreateStreamTest, RecognisesOneStreamFromOnePayload) {
  Bytes rawAc3 = streams::Concat({streams::Ac3SyncHeader(1, 20, true), streams::Filler(40, 0x33)});
  // In both 0x80 cases the AC-3 sync header sits at offset 4, and the payload length alone
  // decides: 80 bytes pass, 24 do not. Padding gives S_FALSE, a success code, because it is passed
  // over and not an unknown type.
  const CreateCase cases[] = {
      {"audio with a frame header", 0xC3, fixtures::AudioPayload(), S_OK, L"Audio", 1},
      {"audio header not at the start", 0xC0, streams::Concat({Bytes{0x00}, fixtures::AudioPayload()}),
       VFW_E_UNKNOWN_FILE_TYPE, nullptr, 0},
      {"empty audio payload", 0xC0, {}, VFW_E_UNKNOWN_FILE_TYPE, nullptr, 0},
      {"MPEG-2 video", 0xE1, fixtures::Mpeg2VideoPayload(), S_OK, L"Video", 2},
      {"MPEG-1 video", 0xE0, fixtures::Mpeg1VideoPayload(300), VFW_E_UNKNOWN_FILE_TYPE, nullptr, 0},
      {"AC-3 behind substream 0x80", 0xBD, fixtures::Ac3Payload(0x80), S_OK, L"AC3", 2},
      {"AC-3 without substream header", 0xBD, rawAc3, S_OK, L"AC3", 2},
      {"AC-3 behind substream 0x87", 0xBD, fixtures::Ac3Payload(0x87), VFW_E_UNKNOWN_FILE_TYPE, nullptr, 0},
      {"AC-3 sync beyond the search", 0xBD, fixtures::Ac3Payload(0x80, 24), VFW_E_UNKNOWN_FILE_TYPE, nullptr, 0},
      {"subpicture 0x3F", 0xBD, fixtures::SubpicturePayload(0x3F), S_OK, L"Subpicture", 2},
      {"neither AC-3 nor subpicture", 0xBD, fixtures::SubpicturePayload(0x40), VFW_E_UNKNOWN_FILE_TYPE, nullptr, 0},
      {"empty private payload", 0xBD, {}, VFW_E_UNKNOWN_FILE_TYPE, nullptr, 0},
      {"padding stream", 0xBE, streams::Filler(50), S_FALSE, nullptr, 0},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallback callback;
    CStreamParser parser(&callback);
    // An empty payload passes length 0, and its data() may be null. This is an ASSERT, so the
    // first wrong result ends the whole test, later cases included.
    ASSERT_EQ(c.result, parser.CreateStream(c.id, c.payload.data(), ULONG(c.payload.size())));
    // Refused and ignored payloads must not have asked for a pin at all, and there is no known
    // stream to repeat, so the rest of the loop is skipped.
    if (c.pin == nullptr) {
      EXPECT_TRUE(callback.m_names.empty());
      continue;
    }
    ASSERT_EQ(std::vector<std::wstring>{c.pin}, callback.m_names);
    EXPECT_EQ(c.types, callback.Sink(0)->m_offered.size());
    // The same payload again finds the stream known and changes nothing.
    EXPECT_EQ(S_OK, parser.CreateStream(c.id, c.payload.data(), ULONG(c.payload.size())));
    // Still one name after two calls: the repeat returned S_OK without asking the callback for
    // another pin.
    EXPECT_EQ(1u, callback.m_names.size());
  }
}

}  // namespace
