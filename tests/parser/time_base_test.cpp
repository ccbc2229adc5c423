// The time base: signed distances from the base, roll-overs, re-bases on stamp jumps and
// breaks; and the parser marking every pin after a re-base.
#include <gtest/gtest.h>

#include <vector>

#include "Fixtures.h"
#include "ParserDoubles.h"
#include "parser/TimeBase.h"

namespace {

using streams::Bytes;

const LONGLONG kPeriod = CTimeBase::kPeriod;
const LONGLONG kSecond = 90000;

// 90 kHz ticks in 100 ns units.
REFERENCE_TIME Ticks(LONGLONG ticks) { return ticks * 1000 / 9; }

struct Stamp {
  LONGLONG pts;
  REFERENCE_TIME time;  // expected
  bool rebased;         // expected
};

void Check(CTimeBase& base, const std::vector<Stamp>& stamps) {
  for (size_t i = 0; i < stamps.size(); ++i) {
    SCOPED_TRACE(i);
    BOOL bRebased = TRUE;
    EXPECT_EQ(stamps[i].time, base.Convert(stamps[i].pts & (kPeriod - 1), &bRebased));
    EXPECT_EQ(stamps[i].rebased, bRebased != FALSE);
  }
}

// Each stream starts with a first stamp P (base P - 0.3 s) and goes on as listed.
TEST(TimeBase, StepsJumpsAndWraps) {
  const LONGLONG P = 900000;
  struct Case {
    const char* name;
    LONGLONG first;
    std::vector<Stamp> stamps;
  };
  const Case cases[] = {
      // A live multiplex joined mid-way: the audio at the same bytes runs 0.4 s behind the
      // video that set the base, so it lies a little below the base, not a period later.
      {"audio behind the video below the base",
       P,
       {{P - 36000, Ticks(-9000), false}, {P + 3600, Ticks(27000 + 3600), false}, {P - 32400, Ticks(-5400), false}}},
      // Pictures in coding order (I P B B): stamps go back a little, no new base.
      {"reordered pictures",
       P,
       {{P + 10800, Ticks(37800), false}, {P + 3600, Ticks(30600), false}, {P + 7200, Ticks(34200), false}}},
      // The 33-bit clock passing its end: the times go on counting.
      {"a real wrap",
       kPeriod - kSecond,
       {{kPeriod - 3600, Ticks(27000 + kSecond - 3600), false},
        {kPeriod + 3600, Ticks(27000 + kSecond + 3600), false},
        {kPeriod + 2 * kSecond, Ticks(27000 + 3 * kSecond), false}}},
      // A sender that loops a 12 s file: back to its start, the times go on from where
      // they were and the stamps after it follow from there.
      {"a loop back to the start",
       P,
       {{P + 4 * kSecond, Ticks(27000 + 4 * kSecond), false},
        {P + 8 * kSecond, Ticks(27000 + 8 * kSecond), false},
        {P + 12 * kSecond, Ticks(27000 + 12 * kSecond), false},
        {P, Ticks(27000 + 12 * kSecond), true},
        {P + kSecond, Ticks(27000 + 13 * kSecond), false}}},
      // A jump far forward (a splice): a new base too.
      {"an hour forward",
       P,
       {{P + kSecond, Ticks(27000 + kSecond), false},
        {P + 3600 * kSecond, Ticks(27000 + kSecond), true},
        {P + 3601 * kSecond, Ticks(27000 + 2 * kSecond), false}}},
      // Up to the limit either way from the furthest point is still this stream's step.
      {"steps within the limit",
       P,
       {{P + CTimeBase::kJumpTicks, Ticks(27000 + CTimeBase::kJumpTicks), false},
        {P, Ticks(27000), false},
        {P + CTimeBase::kJumpTicks - 1, Ticks(27000 + CTimeBase::kJumpTicks - 1), false},
        {P - 1, Ticks(27000 + CTimeBase::kJumpTicks), true}}},
      // A stamp just past a wrap that goes backwards is a jump back, not a period forward.
      {"back across the wrap",
       3600,
       {{kPeriod - 10 * kSecond, Ticks(27000), true}, {kPeriod - 9 * kSecond, Ticks(27000 + kSecond), false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTimeBase base;
    base.Set(c.first);
    ASSERT_TRUE(base.IsSet());
    EXPECT_EQ(3000000, base.Convert(c.first, nullptr));
    Check(base, c.stamps);
  }
}

TEST(TimeBase, BreakAdjustAndReset) {
  const LONGLONG P = 900000;
  CTimeBase base;
  base.Set(P);
  Check(base, {{P + 2 * kSecond, Ticks(27000 + 2 * kSecond), false}});

  // A known break: the next stamp, however near, goes on from the furthest point.
  base.BreakAtNextStamp();
  Check(base, {{P + kSecond, Ticks(27000 + 2 * kSecond), true}, {P + 2 * kSecond, Ticks(27000 + 3 * kSecond), false}});

  // Shifts of the base move the times, however far they add up, and never look like a jump.
  for (int i = 0; i < 40; ++i) base.Adjust(18000);  // 40 x 0.2 s earlier
  Check(base, {{P + 3 * kSecond, Ticks(27000 + 4 * kSecond - 8 * kSecond), false}});
  base.Adjust(-8 * kSecond);
  Check(base, {{P + 4 * kSecond, Ticks(27000 + 5 * kSecond), false}});

  // Re-armed: the next stamp sets the base anew, and a break asked for before does not apply.
  base.BreakAtNextStamp();
  base.Reset();
  EXPECT_FALSE(base.IsSet());
  base.Set(5 * P);
  Check(base, {{5 * P, 3000000, false}, {5 * P + kSecond, 13000000, false}});
}

// A kind-2 parser with a video and an audio pin, base set by the video stamp 900000.
class ParserRebaseTest : public testing::Test {
 protected:
  void SetUp() override {
    const Bytes first = fixtures::Mpeg2FirstData();
    ASSERT_EQ(S_OK, m_parser.Init(first.data(), ULONG(first.size())));
    m_video = m_callback.SinkNamed(L"Video");
    m_audio = m_callback.SinkNamed(L"Audio");
    ASSERT_NE(nullptr, m_video);
    ASSERT_NE(nullptr, m_audio);
  }
  void Deliver(BYTE bStreamId, uint64_t pts) {
    const Bytes payload = bStreamId == 0xE0 ? fixtures::Mpeg2VideoPayload() : fixtures::AudioPayload();
    const Bytes window = streams::Concat({streams::PesPacket(bStreamId, payload, {pts}), streams::EndCode()});
    ULONG cbConsumed = 0;
    ASSERT_EQ(S_OK, m_parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  }
  static const Delivery& Last(RecordingSink* pSink) { return pSink->m_deliveries.back(); }

  RecordingCallback m_callback;
  CStreamParser m_parser{&m_callback};
  RecordingSink* m_video = nullptr;
  RecordingSink* m_audio = nullptr;
};

// The issue of a joined live stream: the base comes from the video, the audio lies behind.
TEST_F(ParserRebaseTest, AudioBelowTheBaseGetsATimeJustBelowIt) {
  Deliver(0xE0, 900000);
  Deliver(0xC0, 900000 - 45000);  // 0.5 s behind the video
  EXPECT_EQ(3000000, Last(m_video).rtTime);
  EXPECT_TRUE(Last(m_audio).bTimeValid);
  EXPECT_EQ(-2000000, Last(m_audio).rtTime);
  EXPECT_EQ(0u, m_parser.Rebases().Read());
}

// A loop back marks the next sample of every pin, once, and is counted.
TEST_F(ParserRebaseTest, AJumpMarksEveryPinOnce) {
  for (LONGLONG t = 0; t <= 60 * kSecond; t += kSecond) {
    Deliver(0xE0, 900000 + t);
    Deliver(0xC0, 896400 + t);
  }
  EXPECT_FALSE(Last(m_video).bDiscontinuity);
  EXPECT_FALSE(Last(m_audio).bDiscontinuity);

  Deliver(0xE0, 900000);  // back to the start
  EXPECT_EQ(Ticks(27000 + 60 * kSecond), Last(m_video).rtTime);
  EXPECT_TRUE(Last(m_video).bDiscontinuity);
  Deliver(0xC0, 896400);
  EXPECT_EQ(Ticks(27000 + 60 * kSecond - 3600), Last(m_audio).rtTime);
  EXPECT_TRUE(Last(m_audio).bDiscontinuity);
  Deliver(0xE0, 903600);
  Deliver(0xC0, 900000);
  EXPECT_FALSE(Last(m_video).bDiscontinuity);
  EXPECT_FALSE(Last(m_audio).bDiscontinuity);
  EXPECT_EQ(1u, m_parser.Rebases().Read());
}

// A break (a gap the filter knows of) moves the base by the gap and marks every pin; before
// the base is set it only marks.
TEST_F(ParserRebaseTest, ABreakContinuesTheTimesAndMarks) {
  m_parser.MarkBreak(10 * kSecond);
  Deliver(0xE0, 900000);
  EXPECT_EQ(3000000, Last(m_video).rtTime) << "no base yet: the first stamp sets it as always";
  EXPECT_TRUE(Last(m_video).bDiscontinuity);
  EXPECT_EQ(0u, m_parser.Rebases().Read());

  Deliver(0xC0, 896400);
  Deliver(0xE0, 903600);
  EXPECT_FALSE(Last(m_video).bDiscontinuity);
  m_parser.MarkBreak(20 * kSecond);
  Deliver(0xC0, 896400 + 20 * kSecond + 3600);
  Deliver(0xE0, 903600 + 20 * kSecond + 3600);
  EXPECT_EQ(Ticks(27000), Last(m_audio).rtTime);
  EXPECT_EQ(Ticks(27000 + 7200), Last(m_video).rtTime);
  EXPECT_TRUE(Last(m_audio).bDiscontinuity);
  EXPECT_TRUE(Last(m_video).bDiscontinuity);
  EXPECT_EQ(1u, m_parser.Rebases().Read());
}

// A restart (an RTP sender that started again) takes a new base at the next stamp, even one
// near the old ones, so that the times go on from the furthest point; every pin is marked.
TEST_F(ParserRebaseTest, ARestartContinuesTheTimesFromTheFurthestPoint) {
  for (LONGLONG t = 0; t <= 10 * kSecond; t += kSecond) {
    Deliver(0xE0, 900000 + t);
    Deliver(0xC0, 896400 + t);
  }
  m_parser.MarkRestart();
  Deliver(0xE0, 900000 + 8 * kSecond);  // two seconds back: no jump by itself
  EXPECT_EQ(Ticks(27000 + 10 * kSecond), Last(m_video).rtTime);
  EXPECT_TRUE(Last(m_video).bDiscontinuity);
  Deliver(0xC0, 896400 + 8 * kSecond);
  EXPECT_EQ(Ticks(27000 + 10 * kSecond - 3600), Last(m_audio).rtTime);
  EXPECT_TRUE(Last(m_audio).bDiscontinuity);
  Deliver(0xE0, 903600 + 8 * kSecond);
  EXPECT_EQ(Ticks(27000 + 10 * kSecond + 3600), Last(m_video).rtTime);
  EXPECT_FALSE(Last(m_video).bDiscontinuity);
  EXPECT_EQ(1u, m_parser.Rebases().Read());
}

}  // namespace
