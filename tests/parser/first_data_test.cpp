// When first data is enough: every stream it shows or announces has the header detection
// needs. Hand-made first data for each way a stream is named, and real streams whose first
// 64 KB do not hold every header.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Fixtures.h"
#include "ParserDoubles.h"
#include "parser/FirstData.h"
#include "streams/MediaFixtures.h"
#include "support/Messages.h"

namespace {

using streams::Bytes;

std::string Listed(const CFirstDataReport& report) {
  std::string text;
  for (ULONG i = 0; i < report.cHeaderless && i < CFirstDataReport::MAX_LISTED; ++i) {
    char sz[8];
    std::snprintf(sz, sizeof sz, "%02X.%02X", report.abStreamIds[i], report.abSubstreamIds[i]);
    text += (text.empty() ? "" : " ") + std::string(sz);
  }
  return text;
}

// A system header with the given stream ids and audio and video bounds.
Bytes SystemHeaderWithBounds(const std::vector<uint8_t>& streamIds, uint8_t nAudio, uint8_t nVideo) {
  Bytes header = streams::SystemHeader(streamIds);
  header[9] = uint8_t(nAudio << 2);
  header[10] = uint8_t(0xE0 | nVideo);
  return header;
}

TEST(FirstDataTest, EveryNamedStreamNeedsItsHeader) {
  const Bytes pack = streams::PackHeader(2);
  const Bytes video = streams::PesPacket(0xE0, fixtures::Mpeg2VideoPayload(), {uint64_t(900000)});
  const Bytes videoNoHeader = streams::PesPacket(0xE0, streams::Filler(240, 0x00), {uint64_t(900000)});
  const Bytes audio = streams::PesPacket(0xC0, fixtures::AudioPayload(), {uint64_t(896400)});
  const Bytes ac3 = streams::PesPacket(0xBD, fixtures::Ac3Payload(0x80), {uint64_t(4)});
  const Bytes ac3Second = streams::PesPacket(0xBD, fixtures::Ac3Payload(0x81), {uint64_t(4)});
  const Bytes padding = streams::PesPacket(0xBE, streams::Filler(160, 0xFF));
  const Bytes mpeg1Video = streams::Mpeg1Packet(0xE0, fixtures::Mpeg1VideoPayload(), {uint64_t(900000)});
  struct Case {
    const char* name;
    Bytes first;
    bool bComplete;
    const char* pszHeaderless;
  };
  const Case cases[] = {
      {"video and audio with headers", fixtures::Mpeg2FirstData(), true, ""},
      {"the system header's audio stream has sent nothing",
       streams::Concat({pack, streams::SystemHeader({0xE0, 0xC0}), video, padding, pack}), false, "C0.00"},
      {"a video packet without its sequence header",
       streams::Concat({pack, streams::SystemHeader({0xE0, 0xC0}), videoNoHeader, audio, padding, pack}), false,
       "E0.00"},
      {"a second audio stream seen but without a header",
       streams::Concat(
           {pack, video, audio, streams::PesPacket(0xC1, streams::Filler(100, 0), {uint64_t(5)}), padding, pack}),
       false, "C1.00"},
      {"the program stream map's audio stream has sent nothing",
       streams::Concat({pack, streams::ProgramStreamMap({{0x02, 0xE0}, {0x04, 0xC0}}), video, padding, pack}), false, "C0.00"},
      // The system header's audio bound (one here) counts the stream, whatever names it.
      {"private stream 1 announced with an audio bound of one, and no packet of it",
       streams::Concat({pack, streams::SystemHeader({0xE0, 0xBD}), video, padding, pack}), false, "B8.00"},
      {"DVD-style wildcards: the audio bound of two counts the stream not seen yet",
       streams::Concat({pack, SystemHeaderWithBounds({0xB9, 0xB8, 0xBD}, 2, 1), video, ac3, padding, pack}), false,
       "B8.00"},
      {"DVD-style wildcards, both audio streams seen",
       streams::Concat({pack, SystemHeaderWithBounds({0xB9, 0xB8, 0xBD}, 2, 1), video, ac3, audio, padding, pack}),
       true, ""},
      {"no system header, and the packs span too little of the stream",
       streams::Concat({streams::PackHeader(0, 900000), video, padding, streams::PackHeader(0, 900000 + 9000)}), false,
       ""},
      {"no system header, and the packs span half a second",
       streams::Concat({streams::PackHeader(0, 900000), video, padding, streams::PackHeader(0, 900000 + 45000)}), true,
       ""},
      {"a private stream 1 packet that ends before its substream id",
       streams::Concat({pack, streams::SystemHeader({0xE0}), video, streams::PackHeader(),
                        Bytes({0x00, 0x00, 0x01, 0xBD, 0x01, 0x00, 0x81, 0x80, 0x05})}),
       false, "BD.00"},
      {"AC-3 in substream 0x80",
       streams::Concat({pack, streams::SystemHeader({0xE0, 0xBD}), video, ac3, padding, pack}), true, ""},
      {"only a second AC-3 substream, which is never opened",
       streams::Concat({pack, streams::SystemHeader({0xE0, 0xBD}), video, ac3Second, padding, pack}), true, ""},
      // Hand-made MPEG-1 first data: its packs carry no system header and span no time.
      {"MPEG-1 video and audio, spanning no time", fixtures::Mpeg1FirstData(), false, ""},
      {"MPEG-1 with an announced audio stream that sent nothing",
       streams::Concat({streams::Mpeg1PackHeader(), streams::SystemHeader({0xE0, 0xC0}), mpeg1Video,
                        streams::Mpeg1Packet(0xBE, streams::Filler(160, 0xFF)), streams::Mpeg1PackHeader()}),
       false, "C0.00"},
      {"a video elementary stream", fixtures::Mpeg2VideoPayload(400), true, ""},
      {"nothing detection knows", streams::Filler(4000), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFirstDataReport report;
    ASSERT_TRUE(CheckFirstData(c.first.data(), ULONG(c.first.size()), &report));
    EXPECT_EQ(c.bComplete, bool(report.IsComplete()));
    EXPECT_EQ(std::string(c.pszHeaderless), Listed(report));
  }
}

TEST(FirstDataTest, LookingWritesNoLogLineAndMakesNoPin) {
  const Bytes first = fixtures::Mpeg2FirstData();
  const size_t nBefore = fixtures::CountLines("quillcast-reftime.ini", MSG_KIND_MPEG2);
  CFirstDataReport report;
  ASSERT_TRUE(CheckFirstData(first.data(), ULONG(first.size()), &report));
  EXPECT_TRUE(report.IsComplete());
  EXPECT_EQ(nBefore, fixtures::CountLines("quillcast-reftime.ini", MSG_KIND_MPEG2));

  // The stream opened with the same bytes logs its kind once.
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  EXPECT_EQ(nBefore + 1, fixtures::CountLines("quillcast-reftime.ini", MSG_KIND_MPEG2));
}

// A program stream whose first packet is longer than the first data: the sequence header
// inside it must not make it a video elementary stream.
TEST(FirstDataTest, APackWithASystemHeaderIsNeverAVideoElementaryStream) {
  Bytes first = streams::Concat({streams::PackHeader(), streams::SystemHeader({0xE0, 0xC0}),
                                 streams::PesPacket(0xE0, fixtures::Mpeg2VideoPayload(4000), {uint64_t(900000)})});
  first.resize(2000);
  RecordingCallback callback;
  CStreamParser parser(&callback);
  EXPECT_TRUE(FAILED(parser.Init(first.data(), ULONG(first.size()))));
  EXPECT_EQ(STREAM_NONE, parser.GetStreamKind());
  EXPECT_TRUE(callback.m_names.empty());

  // Without the system pack the same bytes from the sequence header on are one.
  const Bytes elementary = fixtures::Mpeg2VideoPayload(4000);
  RecordingCallback elementaryCallback;
  CStreamParser elementaryParser(&elementaryCallback);
  EXPECT_EQ(S_OK, elementaryParser.Init(elementary.data(), ULONG(elementary.size())));
  EXPECT_EQ(STREAM_VIDEO_SEQUENCE, elementaryParser.GetStreamKind());
}

// Opened with the first data: the stream's streams that got a pin, and the count of those
// that did not, which is logged.
TEST(FirstDataTest, TheStreamOpenedCountsAndLogsItsHeaderlessStreams) {
  const Bytes first = streams::Concat({streams::PackHeader(2), streams::SystemHeader({0xE0, 0xC0}),
                                       streams::PesPacket(0xE0, fixtures::Mpeg2VideoPayload(), {uint64_t(900000)}),
                                       streams::PesPacket(0xBE, streams::Filler(160, 0xFF)), streams::PackHeader()});
  char szLine[128];
  std::snprintf(szLine, sizeof szLine, MSG_NO_HEADER, 0xC0u, 0u, unsigned(first.size()));
  const size_t nBefore = fixtures::CountLines("quillcast.ini", szLine);
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  EXPECT_EQ(std::vector<std::wstring>{L"Video"}, callback.m_names);
  EXPECT_EQ(1u, parser.HeaderlessStreams());
  EXPECT_EQ(nBefore + 1, fixtures::CountLines("quillcast.ini", szLine));
}

std::vector<uint8_t> Prefix(const std::vector<uint8_t>& bytes, size_t cb) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + ptrdiff_t(std::min(cb, bytes.size())));
}

// The pins' names in sorted order: a join finds the streams in either order.
std::vector<std::wstring> PinsFor(const std::vector<uint8_t>& first) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  parser.Init(first.data(), ULONG(first.size()));
  std::vector<std::wstring> names = callback.m_names;
  std::sort(names.begin(), names.end());
  return names;
}

// Real streams whose first 64 KB miss a header: GStreamer's 65,509-byte video packets, and
// ffmpeg's 16 KB packs, whose first audio packet lies past 64 KB. The rule reads on until
// every stream has its header, and then both open.
TEST(FirstDataTest, RealStreamsReadOnUntilEveryStreamHasItsHeader) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {{"GStreamer mpegpsmux", streams::GstreamerProgramStream()},
                        {"ffmpeg -packetsize 16384", streams::Mpeg2ProgramStreamLargePacks()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path.empty()) {
      ADD_FAILURE() << "the fixture could not be made (is GStreamer installed?)";
      continue;
    }
    const std::vector<uint8_t> stream = streams::ReadFile(c.path);
    ASSERT_GT(stream.size(), size_t(4) * 65536);

    CFirstDataReport report;
    ASSERT_TRUE(CheckFirstData(stream.data(), 65536, &report));
    EXPECT_FALSE(report.IsComplete());
    EXPECT_NE(std::vector<std::wstring>({L"Audio", L"Video"}), PinsFor(Prefix(stream, 65536)));

    const ULONG cb = ChooseFirstDataLength(stream.data(), ULONG(stream.size()), FIRST_DATA_CAP, &report);
    EXPECT_TRUE(report.IsComplete()) << Listed(report);
    EXPECT_GT(cb, 65536u);
    EXPECT_LT(cb, FIRST_DATA_CAP);
    EXPECT_EQ(std::vector<std::wstring>({L"Audio", L"Video"}), PinsFor(Prefix(stream, cb)));
  }
}

// Joined anywhere, a stream with a sequence header every second gets every pin within the
// default cap.
TEST(FirstDataTest, AJoinAnywhereInAStreamWithAHeaderEverySecondGetsEveryPin) {
  const std::string path = streams::Mpeg2ProgramStreamHeaderEverySecond();
  if (path.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::vector<uint8_t> stream = streams::ReadFile(path);
  ASSERT_GT(stream.size(), size_t(8) * FIRST_DATA_CAP);
  const size_t kJoins = 24;
  ULONG cbLongest = 0;
  for (size_t i = 0; i < kJoins; ++i) {
    // Odd offsets, so that joins land inside packets, between them and inside headers.
    const size_t offset = (stream.size() - FIRST_DATA_CAP) / kJoins * i + i * 977;
    SCOPED_TRACE(testing::Message() << "joined at byte " << offset);
    const std::vector<uint8_t> tail(stream.begin() + ptrdiff_t(offset), stream.end());
    CFirstDataReport report;
    const ULONG cb = ChooseFirstDataLength(tail.data(), ULONG(tail.size()), FIRST_DATA_CAP, &report);
    EXPECT_TRUE(report.IsComplete()) << Listed(report);
    EXPECT_EQ(std::vector<std::wstring>({L"Audio", L"Video"}), PinsFor(Prefix(tail, cb)));
    cbLongest = std::max(cbLongest, cb);
  }
  RecordProperty("longest_first_data", int(cbLongest));
}

// A transport stream joined anywhere: its tables decide, not program-stream packets seen
// inside its payloads; the first data ends once the program's map and every stream's header
// are there, and every pin opens.
TEST(FirstDataTest, ATransportStreamJoinedAnywhereWaitsForItsTablesAndHeaders) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::vector<uint8_t> stream = streams::ReadFile(streams::TransportStream());
  ASSERT_GT(stream.size(), size_t(8) * 65536);
  const std::vector<std::wstring> expected = {L"AC3", L"Audio", L"Video"};
  for (size_t offset : {size_t(0), size_t(188) * 100 + 77, size_t(188) * 1000, stream.size() / 3 + 5}) {
    SCOPED_TRACE(testing::Message() << "joined at byte " << offset);
    const std::vector<uint8_t> tail(stream.begin() + ptrdiff_t(offset), stream.end());
    CFirstDataReport report;
    const ULONG cb = ChooseFirstDataLength(tail.data(), ULONG(tail.size()), FIRST_DATA_CAP, &report);
    EXPECT_TRUE(report.IsComplete());
    EXPECT_EQ(STREAM_TRANSPORT, report.nKind);
    EXPECT_EQ(0u, report.cHeaderless);
    EXPECT_EQ(expected, PinsFor(Prefix(tail, cb)));
  }
  // A few packets hold no table yet: not complete, and no program-stream kind either.
  CFirstDataReport report;
  ASSERT_TRUE(CheckFirstData(stream.data() + 188 * 1001, 188 * 6, &report));
  EXPECT_FALSE(report.IsComplete());
}

}  // namespace
