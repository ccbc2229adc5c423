// Parse: packets cut from windows, payload ranges, sample times.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "Fixtures.h"
#include "ParserDoubles.h"

namespace {

using streams::Bytes;

const LONGLONG kPeriod = LONGLONG(1) << 33;

// 90 kHz ticks above the base to 100 ns units.
REFERENCE_TIME Ticks(LONGLONG ticks) { return ticks * 10000000 / 90000; }

struct Expected {
  Bytes bytes;
  bool timeValid;
  REFERENCE_TIME time;
};

// What each pin must receive, kept while a stream is written.
class ExpectedDeliveries {
 public:
  explicit ExpectedDeliveries(LONG kind) : m_kind(kind) {}

  // A packet for pin (none: stepped over) carrying these delivered bytes.
  void Packet(const wchar_t* pin, const Bytes& delivered, std::optional<uint64_t> pts, bool video) {
    if (pin == nullptr) return;
    const bool setsBase = pts && (m_kind == STREAM_MPEG2 || video);
    if (!m_base && setsBase) m_base = LONGLONG(*pts) - 27000;
    const bool valid = pts && m_base && (m_kind == STREAM_MPEG2 || video);
    const REFERENCE_TIME time = valid ? Ticks((LONGLONG(*pts) - *m_base) & (kPeriod - 1)) : 0;
    m_byPin[pin].push_back({delivered, valid, time});
  }

  void Check(const RecordingCallback& callback) const {
    for (const auto& [pin, expected] : m_byPin) {
      SCOPED_TRACE(testing::Message() << "pin " << std::string(pin.begin(), pin.end()));
      RecordingSink* sink = callback.SinkNamed(pin);
      ASSERT_NE(nullptr, sink);
      ASSERT_EQ(expected.size(), sink->m_deliveries.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].bytes, sink->m_deliveries[i].bytes);
        EXPECT_EQ(expected[i].timeValid, sink->m_deliveries[i].bTimeValid != FALSE);
        if (expected[i].timeValid) {
          EXPECT_EQ(expected[i].time, sink->m_deliveries[i].rtTime);
        }
      }
    }
  }

 private:
  LONG m_kind;
  std::optional<LONGLONG> m_base;
  std::map<std::wstring, std::vector<Expected>> m_byPin;
};

const std::vector<std::vector<size_t>> kCuts = {
    {0}, {1}, {2}, {3, 7, 1}, {5}, {13, 1, 200}, {100}, {4096}, {999, 1},
};

// A program stream with video, audio, AC-3 behind a substream header and subpictures,
// and the things Parse must step over.
struct ProgramStream {
  Bytes first;
  Bytes bytes;
  ExpectedDeliveries expected{STREAM_MPEG2};
};

Bytes Payload(const Bytes& packet, size_t cbHeader) {
  return Bytes(packet.begin() + ptrdiff_t(cbHeader), packet.end());
}

ProgramStream MakeProgramStream(bool videoWhole) {
  ProgramStream s;
  auto add = [&](const wchar_t* pin, const Bytes& packet, size_t cbDeliveredOffset, std::optional<uint64_t> pts) {
    streams::Append(s.bytes, packet);
    s.expected.Packet(pin, Payload(packet, cbDeliveredOffset), pts, false);
  };
  auto pes = [](uint8_t id, const Bytes& payload, std::optional<uint64_t> pts) {
    return streams::PesPacket(id, payload, {pts});
  };
  auto headerOf = [](std::optional<uint64_t> pts) -> size_t { return pts ? 14 : 9; };

  streams::Append(s.bytes, streams::PackHeader(3));
  streams::Append(s.bytes, streams::SystemHeader({0xE0, 0xC0, 0xBD}));
  // Stray bytes before the first packet are stepped over.
  streams::Append(s.bytes, streams::Filler(5));
  const size_t videoOffset = videoWhole ? 0 : 14;
  add(L"Video", pes(0xE0, fixtures::Mpeg2VideoPayload(), 900000), videoOffset, 900000);
  add(L"Audio", pes(0xC0, fixtures::AudioPayload(), 896400), 14, 896400);
  add(L"AC3", pes(0xBD, fixtures::Ac3Payload(0x80), 898000), 14 + 4, 898000);
  add(L"Subpicture", pes(0xBD, fixtures::SubpicturePayload(0x21), 899000), 14, 899000);
  streams::Append(s.bytes, streams::PesPacket(0xBE, streams::Filler(170, 0xFF)));
  s.first = s.bytes;

  for (int i = 0; i < 12; ++i) {
    const uint64_t pts = 903600 + uint64_t(i) * 3600;
    const std::optional<uint64_t> videoPts = i % 3 == 1 ? std::nullopt : std::optional<uint64_t>(pts);
    const Bytes video = pes(0xE0, streams::Counting(50 + size_t(i) * 37, uint8_t(i)), videoPts);
    add(L"Video", video, videoWhole ? 0 : headerOf(videoPts), videoPts);
    add(L"Audio", pes(0xC0, streams::Counting(96, uint8_t(0x40 + i)), pts - 2000), 14, pts - 2000);
    if (i % 4 == 0) streams::Append(s.bytes, streams::PackHeader(uint8_t(i % 8)));
    if (i % 3 == 0) {
      Bytes ac3 = {0x80, 0x01, 0x00, 0x01};
      streams::Append(ac3, streams::Counting(64, uint8_t(i)));
      add(L"AC3", pes(0xBD, ac3, std::nullopt), 9 + 4, std::nullopt);
    }
    if (i == 2) {
      // A stream without an entry, a subpicture substream without one, and damage.
      add(nullptr, pes(0xC1, streams::Counting(30), pts), 0, pts);
      add(nullptr, pes(0xBD, fixtures::SubpicturePayload(0x22), pts), 0, pts);
      streams::Append(s.bytes, Bytes{0x00, 0x00, 0x01, 0xE0, 0x00, 0x02, 0x81, 0x00});
      streams::Append(s.bytes, streams::Filler(3));
      // An AC-3 payload shorter than its skip is stepped over.
      add(nullptr, pes(0xBD, Bytes{0x80, 0x01}, std::nullopt), 0, std::nullopt);
    }
    if (i == 5) add(L"Subpicture", pes(0xBD, fixtures::SubpicturePayload(0x21, 9), pts), 14, pts);
    if (i == 7) add(L"Video", pes(0xE0, {}, std::nullopt), videoWhole ? 0 : 9, std::nullopt);  // empty payload
  }
  streams::Append(s.bytes, streams::EndCode());
  return s;
}

TEST(ParseProgramStreamTest, SamePayloadsWhereverTheWindowsAreCut) {
  for (bool videoWhole : {false, true}) {
    for (const auto& cuts : kCuts) {
      SCOPED_TRACE(testing::Message() << "whole video packets " << videoWhole << ", first cut " << cuts[0]
                                      << ", pattern size " << cuts.size());
      ProgramStream s = MakeProgramStream(videoWhole);
      RecordingCallback callback;
      CStreamParser parser(&callback);
      ASSERT_EQ(S_OK, parser.Init(s.first.data(), ULONG(s.first.size())));
      ASSERT_EQ(STREAM_MPEG2, parser.GetStreamKind());
      ASSERT_EQ((std::vector<std::wstring>{L"Video", L"Audio", L"AC3", L"Subpicture"}), callback.m_names);
      if (videoWhole) {
        RecordingSink* video = callback.SinkNamed(L"Video");
        video->Connect(video->m_offered[1]);
        parser.RefreshDeliveryModes();
      }
      const FeedResult result = FeedInWindows(parser, callback, s.bytes, cuts);
      EXPECT_TRUE(result.bRangesInside);
      EXPECT_EQ(4u, result.cbLeft);  // the end code: the last 4 bytes are never examined
      s.expected.Check(callback);
    }
  }
}

// A system stream with video, audio and what Parse must step over.
struct SystemStream {
  Bytes first;
  Bytes bytes;
  ExpectedDeliveries expected{STREAM_MPEG1};
};

SystemStream MakeSystemStream() {
  SystemStream s;
  auto add = [&](const wchar_t* pin, uint8_t id, const Bytes& payload, std::optional<uint64_t> pts,
                 const streams::Mpeg1PacketOptions& extra = {}) {
    streams::Mpeg1PacketOptions options = extra;
    options.pts = pts;
    streams::Append(s.bytes, streams::Mpeg1Packet(id, payload, options));
    s.expected.Packet(pin, payload, pts, id == 0xE0);
  };
  streams::Append(s.bytes, streams::Mpeg1PackHeader());
  streams::Append(s.bytes, streams::SystemHeader({0xE0, 0xC0}));
  // Audio first: it carries no time and does not set the base.
  add(L"Audio", 0xC0, fixtures::AudioPayload(), 896400);
  add(L"Video", 0xE0, fixtures::Mpeg1VideoPayload(), 900000, {std::nullopt, uint64_t(896400), 2, true});
  add(nullptr, 0xBE, streams::Filler(170, 0xFF), std::nullopt);
  s.first = s.bytes;
  for (int i = 0; i < 10; ++i) {
    const uint64_t pts = 903600 + uint64_t(i) * 3600;
    streams::Append(s.bytes, streams::Mpeg1PackHeader());
    add(L"Video", 0xE0, streams::Counting(40 + size_t(i) * 51, uint8_t(i)),
        i % 2 ? std::optional<uint64_t>(pts) : std::nullopt, {std::nullopt, std::nullopt, size_t(i % 3), i % 2 == 0});
    add(L"Audio", 0xC0, streams::Counting(80, uint8_t(0x30 + i)), pts);
    if (i == 3) {
      add(nullptr, 0xC1, streams::Counting(20), pts);
      add(nullptr, 0xBF, streams::Counting(20), std::nullopt);
      streams::Append(s.bytes, Bytes{0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x80, 0x0F, 0x00});  // malformed
    }
  }
  streams::Append(s.bytes, streams::EndCode());
  return s;
}

TEST(ParseSystemStreamTest, SamePayloadsWhereverTheWindowsAreCut) {
  for (const auto& cuts : kCuts) {
    SCOPED_TRACE(testing::Message() << "first cut " << cuts[0] << ", pattern size " << cuts.size());
    SystemStream s = MakeSystemStream();
    RecordingCallback callback;
    CStreamParser parser(&callback);
    ASSERT_EQ(S_OK, parser.Init(s.first.data(), ULONG(s.first.size())));
    ASSERT_EQ(STREAM_MPEG1, parser.GetStreamKind());
    ASSERT_EQ((std::vector<std::wstring>{L"Audio", L"Video"}), callback.m_names);
    const FeedResult result = FeedInWindows(parser, callback, s.bytes, cuts);
    EXPECT_TRUE(result.bRangesInside);
    EXPECT_EQ(4u, result.cbLeft);
    s.expected.Check(callback);
  }
}

TEST(ParseSystemStreamTest, IncompleteThirdPacketStaysForTheNextCall) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  const Bytes first = fixtures::Mpeg1FirstData();
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  const Bytes one = streams::Mpeg1Packet(0xE0, streams::Counting(300), {uint64_t(900000)});
  const Bytes two = streams::Mpeg1Packet(0xC0, streams::Counting(200, 9));
  const Bytes three = streams::Mpeg1Packet(0xE0, streams::Counting(400, 3), {uint64_t(990000)});
  const Bytes junk = streams::Filler(6);
  Bytes window = streams::Concat({junk, one, two, Bytes(three.begin(), three.begin() + 100)});
  ULONG cbConsumed = 0;
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  EXPECT_EQ(junk.size() + one.size() + two.size(), cbConsumed);
  RecordingSink* video = callback.SinkNamed(L"Video");
  RecordingSink* audio = callback.SinkNamed(L"Audio");
  ASSERT_EQ(1u, video->m_deliveries.size());
  ASSERT_EQ(1u, audio->m_deliveries.size());
  EXPECT_EQ(3000000, video->m_deliveries[0].rtTime);
  EXPECT_FALSE(audio->m_deliveries[0].bTimeValid);

  window.erase(window.begin(), window.begin() + cbConsumed);
  streams::Append(window, Bytes(three.begin() + 100, three.end()));
  streams::Append(window, streams::EndCode());
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  EXPECT_EQ(three.size(), cbConsumed);
  ASSERT_EQ(2u, video->m_deliveries.size());
  EXPECT_EQ(13000000, video->m_deliveries[1].rtTime);
  EXPECT_EQ(streams::Counting(400, 3), video->m_deliveries[1].bytes);
}

TEST(ParseSystemStreamTest, AudioIdWithoutPinIsSteppedOverAndTimesAreLogged) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  // The audio packet has no usable frame header: the slot gets the id but no pin.
  const Bytes first = streams::Concat({streams::Mpeg1Packet(0xE0, fixtures::Mpeg1VideoPayload(), {uint64_t(900000)}),
                                       streams::Mpeg1Packet(0xC0, streams::Filler(100, 0x00)),
                                       streams::Mpeg1Packet(0xBE, streams::Filler(170, 0xFF))});
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  ASSERT_EQ(STREAM_MPEG1, parser.GetStreamKind());
  ASSERT_EQ(std::vector<std::wstring>{L"Video"}, callback.m_names);
  EXPECT_EQ(0xC0, parser.GetAudioSlot().bStreamId);
  EXPECT_FALSE(parser.GetAudioSlot().IsValid());

  const uint64_t bigPts = (uint64_t(1) << 32) + 0x1234;
  const size_t linesBefore = fixtures::LogLines("quillcast-reftime.ini").size();
  const Bytes window =
      streams::Concat({streams::Mpeg1Packet(0xC0, streams::Counting(50), {uint64_t(1)}),
                       streams::Mpeg1Packet(0xE0, streams::Counting(60), {bigPts}), streams::EndCode()});
  ULONG cbConsumed = 0;
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  EXPECT_EQ(window.size() - 4, cbConsumed);
  ASSERT_EQ(1u, callback.Sink(0)->m_deliveries.size());
  EXPECT_EQ(streams::Counting(60), callback.Sink(0)->m_deliveries[0].bytes);
  // Only the delivered video packet's stamp is logged, with its bit 32 and low word.
  const auto lines = fixtures::LogLines("quillcast-reftime.ini");
  ASSERT_EQ(linesBefore + 1, lines.size());
  const std::string suffix = ", the pts high is 1, the pts low is 1234";
  EXPECT_EQ(0u, lines.back().rfind("the get time is ", 0));
  ASSERT_GE(lines.back().size(), suffix.size());
  EXPECT_EQ(suffix, lines.back().substr(lines.back().size() - suffix.size()));
}

TEST(ParseProgramStreamTest, PacketEndingTheWindowWaitsForFourMoreBytes) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  const Bytes first = fixtures::Mpeg2FirstData();
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  const Bytes packet = streams::PesPacket(0xC0, streams::Counting(120), {uint64_t(900000)});
  Bytes window = packet;
  ULONG cbConsumed = 99;
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  EXPECT_EQ(0u, cbConsumed);
  RecordingSink* audio = callback.SinkNamed(L"Audio");
  EXPECT_TRUE(audio->m_deliveries.empty());
  EXPECT_FALSE(parser.IsFirstPtsSet());

  streams::Append(window, streams::EndCode());
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  EXPECT_EQ(packet.size(), cbConsumed);
  ASSERT_EQ(1u, audio->m_deliveries.size());
  EXPECT_EQ(window.data() + 14, audio->m_deliveries[0].pData);  // a range of the window
  EXPECT_EQ(3000000, audio->m_deliveries[0].rtTime);
  EXPECT_TRUE(audio->m_deliveries[0].bTimeValid);
}

TEST(ParseVideoSequenceTest, WholeWindowsWithoutTimes) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  const Bytes first = streams::Concat({streams::Filler(3), fixtures::Mpeg2VideoPayload(300)});
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  ASSERT_EQ(STREAM_VIDEO_SEQUENCE, parser.GetStreamKind());
  RecordingSink* video = callback.SinkNamed(L"Video");
  ASSERT_NE(nullptr, video);

  struct Case {
    size_t length;
    ULONG consumed;
  };
  for (const Case& c : {Case{0, 0}, Case{4, 0}, Case{5, 5}, Case{1000, 1000}}) {
    SCOPED_TRACE(c.length);
    const Bytes window = streams::Counting(c.length, 7);
    const size_t before = video->m_deliveries.size();
    ULONG cbConsumed = 42;
    ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
    EXPECT_EQ(c.consumed, cbConsumed);
    ASSERT_EQ(before + (c.consumed ? 1 : 0), video->m_deliveries.size());
    if (c.consumed) {
      EXPECT_EQ(window.data(), video->m_deliveries.back().pData);
      EXPECT_EQ(LONG(c.length), video->m_deliveries.back().cbData);
      EXPECT_FALSE(video->m_deliveries.back().bTimeValid);
    }
  }
}

// A kind-2 parser whose base is set by a video stamp of 900000 (base 873000).
class TimeBaseTest : public testing::Test {
 protected:
  void SetUp() override {
    const Bytes first = fixtures::Mpeg2FirstData();
    ASSERT_EQ(S_OK, m_parser.Init(first.data(), ULONG(first.size())));
    Deliver(900000);
    ASSERT_EQ(3000000, LastTime());
  }
  void Deliver(uint64_t pts) {
    const Bytes window = streams::Concat({streams::PesPacket(0xE0, streams::Counting(20), {pts}), streams::EndCode()});
    ULONG cbConsumed = 0;
    m_parser.Parse(window.data(), ULONG(window.size()), &cbConsumed);
  }
  REFERENCE_TIME LastTime() const { return m_callback.SinkNamed(L"Video")->m_deliveries.back().rtTime; }

  RecordingCallback m_callback;
  CStreamParser m_parser{&m_callback};
};

TEST_F(TimeBaseTest, Conversions) {
  struct Case {
    const char* name;
    LONGLONG pts;
    REFERENCE_TIME time;
  };
  const Case cases[] = {
      {"first stamp", 900000, 3000000},
      {"one second later", 990000, 13000000},
      {"90 ticks below the base", 873000 - 90, -10000},
      {"the base itself", 873000, 0},
      {"one period later", 900000 + kPeriod, 3000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.time, m_parser.PtsToReferenceTime(c.pts));
  }
}

// A stream one stamp a second: the clock passes its end twice, and each time one period is
// added, so the times go on growing by exactly one second.
TEST_F(TimeBaseTest, TheClockPassingItsEndAddsOnePeriod) {
  const LONGLONG kSecond = 90000;
  const LONGLONG nStamps = 2 * (kPeriod / kSecond) + 100;
  LONGLONG nWrong = 0, firstWrong = -1;
  for (LONGLONG k = 0; k < nStamps; ++k) {
    const REFERENCE_TIME time = m_parser.PtsToReferenceTime((900000 + k * kSecond) & (kPeriod - 1));
    if (time != Ticks(27000 + k * kSecond) && nWrong++ == 0) firstWrong = k;
  }
  EXPECT_EQ(0, nWrong) << "first wrong at stamp " << firstWrong;
}

// A sender looping a short clip: its stamps keep coming back near the first one. Going back
// to an earlier stamp is not the clock coming round, however many stamps came before: each
// pass is a new time base that goes on from where the last pass got to.
TEST_F(TimeBaseTest, StampsReturningNearTheBaseAreNoRollover) {
  struct Loop {
    const char* name;
    LONGLONG firstOffset;  // of each pass through the clip, from the first stamp
  };
  const Loop loops[] = {{"from the first stamp", 0}, {"from a second before it", -90000}};
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    m_parser.ResetTimeBase();
    Deliver(900000);
    const ULONGLONG ullRebasesBefore = m_parser.Rebases().Read();
    const LONGLONG kClipStamps = 750, kStep = 3600;  // 30 s at 25 stamps a second
    const LONGLONG kPasses = 1600;
    LONGLONG nWrong = 0, firstWrong = -1;
    // Well over a million conversions: enough for the counts of a rule that takes many
    // stamps for a roll-over to overflow the time arithmetic.
    for (LONGLONG n = 0; n < kPasses * kClipStamps; ++n) {
      const LONGLONG pass = n / kClipStamps, i = n % kClipStamps;
      const LONGLONG offset = loop.firstOffset + i * kStep;
      const REFERENCE_TIME time = m_parser.PtsToReferenceTime((900000 + offset) & (kPeriod - 1));
      // The first stamp of a pass takes the place of the last one of the pass before.
      const REFERENCE_TIME expected = Ticks(27000 + loop.firstOffset + (pass * (kClipStamps - 1) + i) * kStep);
      if (time != expected && nWrong++ == 0) firstWrong = n;
    }
    EXPECT_EQ(0, nWrong) << "first wrong at conversion " << firstWrong;
    EXPECT_EQ(ULONGLONG(kPasses - 1), m_parser.Rebases().Read() - ullRebasesBefore);
  }
}

// Hostile stamps: any 33-bit value (and the all-ones value of a failed marker test) in any
// order gives a defined time, never further than the jump limit from the furthest time
// reached before it; a stream that runs ahead by almost half a period at every stamp is a
// new base at every stamp, and its times stand still instead of overflowing.
TEST_F(TimeBaseTest, AnyStampsGiveDefinedTimes) {
  uint64_t seed = 99;
  auto next = [&seed]() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 11;
  };
  const REFERENCE_TIME kJump = Ticks(CTimeBase::kJumpTicks);
  REFERENCE_TIME furthest = 3000000;
  LONGLONG nOutside = 0;
  for (int i = 0; i < 200000; ++i) {
    const LONGLONG pts = i % 1000 == 0 ? -1 : LONGLONG(next() & uint64_t(kPeriod - 1));
    const REFERENCE_TIME time = m_parser.PtsToReferenceTime(pts);
    if (time < furthest - kJump || time > furthest + kJump) ++nOutside;
    furthest = std::max(furthest, time);
  }
  EXPECT_EQ(0, nOutside);

  m_parser.ResetTimeBase();
  Deliver(900000);
  ASSERT_EQ(3000000, LastTime());
  const ULONGLONG ullRebasesBefore = m_parser.Rebases().Read();
  const LONGLONG kStride = (kPeriod / 2) - 1;
  LONGLONG nMoved = 0;
  LONGLONG pts = 900000;
  for (int i = 0; i < 2200000; ++i) {
    pts = (pts + kStride) & (kPeriod - 1);
    if (m_parser.PtsToReferenceTime(pts) != 3000000) ++nMoved;
  }
  EXPECT_EQ(0, nMoved);
  EXPECT_EQ(2200000u, m_parser.Rebases().Read() - ullRebasesBefore);
}

TEST_F(TimeBaseTest, RestartAfterManyStampsIsNoRollover) {
  // A long run with stamps far from the base, then a stop and a new run: the stamps near
  // the new base are the start of a new stream, not a clock that went round.
  for (int i = 0; i < 10001; ++i) Deliver(5000000 + uint64_t(i) * 3600);
  m_parser.ResetTimeBase();
  Deliver(7000000);
  EXPECT_EQ(3000000, LastTime());
  Deliver(7090000);
  EXPECT_EQ(13000000, LastTime());
}

TEST_F(TimeBaseTest, AdjustAndResetMoveLaterSampleTimes) {
  struct Step {
    LONG tenths;  // 0: none
    bool reset;
    uint64_t pts;
    REFERENCE_TIME time;
  };
  const Step steps[] = {
      {0, false, 990000, 13000000},  {2, false, 990000, 11000000}, {-2, false, 990000, 13000000},
      {-2, false, 990000, 15000000}, {0, true, 5000000, 3000000},  {0, false, 5090000, 13000000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pts);
    if (s.tenths) m_parser.AdjustTimeBase(s.tenths);
    if (s.reset) m_parser.ResetTimeBase();
    Deliver(s.pts);
    EXPECT_EQ(s.time, LastTime());
  }
}

}  // namespace

namespace {

// Damaged streams: random byte changes and cuts anywhere. Nothing may be read or delivered
// outside the bytes given; every window ends consumed up to at most its length.
TEST(DamagedStreamTest, DeliveriesStayInsideTheWindows) {
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const Bytes program = MakeProgramStream(false).bytes;
  const Bytes system = MakeSystemStream().bytes;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Bytes damaged = round % 2 ? program : system;
    const int changes = 1 + int(next() % 40);
    for (int i = 0; i < changes; ++i) damaged[next() % damaged.size()] = uint8_t(next());
    damaged.resize(damaged.size() - next() % 300);

    RecordingCallback callback;
    CStreamParser parser(&callback);
    // Detection on a prefix of the damaged bytes, held in a buffer of exactly that size.
    const Bytes first(damaged.begin(),
                      damaged.begin() + ptrdiff_t(std::min<size_t>(damaged.size(), 200 + next() % 700)));
    parser.Init(first.data(), ULONG(first.size()));
    const std::vector<size_t> cuts = {1 + next() % 50, 1 + next() % 700, 1 + next() % 3};
    const FeedResult result = FeedInWindows(parser, callback, damaged, cuts);
    EXPECT_TRUE(result.bRangesInside);
  }
}

}  // namespace
