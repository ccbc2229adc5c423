// The RTP step on its own: the header checks, and the sequence numbers (order, gaps,
// duplicates, new runs) over hand-made datagrams whose payload names their sequence number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/RtpReader.h"

namespace {

using Bytes = std::vector<BYTE>;

struct HeaderOptions {
  BYTE bType = 33;
  int nCsrc = 0;
  int nExtensionWords = -1;  // -1: no extension
  int nPadding = 0;
  BYTE bVersion = 2;
};

Bytes Datagram(WORD wSequence, DWORD dwSsrc, const Bytes& payload, const HeaderOptions& o = HeaderOptions()) {
  Bytes d;
  d.push_back(BYTE((o.bVersion << 6) | (o.nPadding ? 0x20 : 0) | (o.nExtensionWords >= 0 ? 0x10 : 0) | o.nCsrc));
  d.push_back(o.bType);
  d.push_back(BYTE(wSequence >> 8));
  d.push_back(BYTE(wSequence));
  for (int i = 0; i < 4; ++i) d.push_back(BYTE(0x10 + i));  // time stamp
  for (int i = 3; i >= 0; --i) d.push_back(BYTE(dwSsrc >> (8 * i)));
  for (int i = 0; i < 4 * o.nCsrc; ++i) d.push_back(0xCC);
  if (o.nExtensionWords >= 0) {
    d.push_back(0xBE);
    d.push_back(0xDE);
    d.push_back(BYTE(o.nExtensionWords >> 8));
    d.push_back(BYTE(o.nExtensionWords));
    for (int i = 0; i < 4 * o.nExtensionWords; ++i) d.push_back(0xEE);
  }
  d.insert(d.end(), payload.begin(), payload.end());
  for (int i = 1; i <= o.nPadding; ++i) d.push_back(i == o.nPadding ? BYTE(o.nPadding) : 0);
  return d;
}

Bytes Payload(WORD wSequence) {
  Bytes p(20, BYTE(wSequence));
  p[0] = BYTE(wSequence >> 8);
  return p;
}

struct HeaderCase {
  const char* name;
  HeaderOptions options;
  int nCut;  // bytes taken off the end after the padding was added
  bool bRtp;
};

class RtpHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RtpHeader, ChecksAndTakesOffTheHeader) {
  const HeaderCase& c = GetParam();
  const Bytes payload = {0x47, 1, 2, 3, 4, 5, 6, 7};
  Bytes d = Datagram(0x1234, 0xA1B2C3D4, payload, c.options);
  d.resize(d.size() - size_t(c.nCut));
  RtpPacket packet = {};
  ASSERT_EQ(c.bRtp ? TRUE : FALSE, ReadRtpPacket(d.data(), ULONG(d.size()), &packet));
  if (!c.bRtp) return;
  EXPECT_EQ(0x1234, packet.wSequence);
  EXPECT_EQ(0xA1B2C3D4u, packet.dwSsrc);
  EXPECT_EQ(0x10111213u, packet.dwTimestamp);
  EXPECT_EQ(c.options.bType, packet.bPayloadType);
  EXPECT_EQ(payload, Bytes(packet.pPayload, packet.pPayload + packet.cbPayload));
}

HeaderOptions With(BYTE bType, int nCsrc, int nExtensionWords, int nPadding, BYTE bVersion = 2) {
  HeaderOptions o;
  o.bType = bType;
  o.nCsrc = nCsrc;
  o.nExtensionWords = nExtensionWords;
  o.nPadding = nPadding;
  o.bVersion = bVersion;
  return o;
}

INSTANTIATE_TEST_SUITE_P(Cases, RtpHeader,
                         ::testing::Values(HeaderCase{"Plain", With(33, 0, -1, 0), 0, true},
                                           HeaderCase{"DynamicType", With(96, 0, -1, 0), 0, true},
                                           HeaderCase{"HighestDynamicType", With(127, 0, -1, 0), 0, true},
                                           HeaderCase{"CsrcList", With(33, 3, -1, 0), 0, true},
                                           HeaderCase{"Extension", With(33, 0, 2, 0), 0, true},
                                           HeaderCase{"EmptyExtension", With(33, 0, 0, 0), 0, true},
                                           HeaderCase{"Padding", With(33, 0, -1, 4), 0, true},
                                           HeaderCase{"AllAtOnce", With(100, 15, 3, 7), 0, true},
                                           HeaderCase{"VersionOne", With(33, 0, -1, 0, 1), 0, false},
                                           HeaderCase{"VersionZeroIsPlainData", With(33, 0, -1, 0, 0), 0, false},
                                           HeaderCase{"StaticAudioType", With(14, 0, -1, 0), 0, false},
                                           HeaderCase{"ControlPacketType", With(72, 0, -1, 0), 0, false},
                                           HeaderCase{"CsrcListPastTheEnd", With(33, 15, -1, 0), 8 + 50, false},
                                           HeaderCase{"ExtensionPastTheEnd", With(33, 0, 4, 0), 8 + 1, false}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(RtpHeaderBounds, RefusesShortDatagramsAndImpossiblePadding) {
  const Bytes d = Datagram(1, 2, {1, 2, 3});
  RtpPacket packet = {};
  for (size_t cb = 0; cb < 12; ++cb) EXPECT_FALSE(ReadRtpPacket(d.data(), ULONG(cb), &packet)) << cb;
  // A header alone is RTP with an empty payload.
  ASSERT_TRUE(ReadRtpPacket(d.data(), 12, &packet));
  EXPECT_EQ(0u, packet.cbPayload);
  // Padding that counts more bytes than the payload has, or none at all.
  for (BYTE bCount : {BYTE(0), BYTE(5), BYTE(255)}) {
    Bytes padded = d;
    padded[0] |= 0x20;
    padded.push_back(bCount);
    EXPECT_FALSE(ReadRtpPacket(padded.data(), ULONG(padded.size()), &packet)) << int(bCount);
  }
}

// A reader fed a script of datagrams; what comes out, in order.
class RtpSequence : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_Reader.Init(2048, &m_Counters)); }

  void Push(WORD wSequence, DWORD dwSsrc = 7, BOOL bKeep = TRUE) {
    const Bytes d = Datagram(wSequence, dwSsrc, Payload(wSequence));
    m_Reader.Push(d.data(), ULONG(d.size()), m_dwNow, bKeep);
    Drain();
  }
  void PushAll(const std::vector<int>& sequence) {
    for (int n : sequence) Push(WORD(n));
  }
  void Tick(DWORD dwMilliseconds) {
    m_dwNow += dwMilliseconds;
    m_Reader.Tick(m_dwNow);
    Drain();
  }
  void Drain() {
    const BYTE* p = nullptr;
    ULONG cb = 0;
    BOOL bNewRun = FALSE;
    while (m_Reader.Next(&p, &cb, &bNewRun)) {
      ASSERT_EQ(20u, cb);
      m_Out.push_back(int((p[0] << 8) | p[1]));
      if (bNewRun) m_NewRunsAt.push_back(int((p[0] << 8) | p[1]));
    }
  }
  std::vector<int> Range(int nFirst, int nLast) {
    std::vector<int> v;
    for (int n = nFirst; n <= nLast; ++n) v.push_back(n & 0xFFFF);
    return v;
  }

  CRtpReader::Counters m_Counters;
  CRtpReader m_Reader;
  DWORD m_dwNow = 1000;
  std::vector<int> m_Out;
  std::vector<int> m_NewRunsAt;
};

TEST_F(RtpSequence, InOrderPassesStraightThroughAcrossTheWrap) {
  PushAll(Range(65530, 65540));
  EXPECT_EQ(Range(65530, 65540), m_Out);
  EXPECT_EQ(0, m_Reader.HeldCount());
  EXPECT_EQ(0u, m_Counters.lost.Read() + m_Counters.reordered.Read() + m_Counters.duplicates.Read() +
                    m_Counters.newRuns.Read() + m_Counters.notRtp.Read());
}

TEST_F(RtpSequence, OutOfOrderIsPutBackAndDuplicatesDropped) {
  // 3 before 2, 6 before 4 and 5, 5 again (held), 2 again (handed on), 7 twice in a row.
  PushAll({1, 3, 2, 6, 5, 5, 4, 2, 7, 7, 8});
  EXPECT_EQ(Range(1, 8), m_Out);
  EXPECT_EQ(3u, m_Counters.reordered.Read());  // 2, 5 and 4 came after a later one
  EXPECT_EQ(3u, m_Counters.duplicates.Read());
  EXPECT_EQ(0u, m_Counters.lost.Read());
}

TEST_F(RtpSequence, AMissingDatagramIsWaitedForThenCountedLost) {
  PushAll({10, 11, 13, 14});
  EXPECT_EQ(Range(10, 11), m_Out) << "13 and 14 wait for 12";
  Tick(CRtpReader::kWindowMilliseconds - 1);
  EXPECT_EQ(Range(10, 11), m_Out);
  Tick(1);
  EXPECT_EQ((std::vector<int>{10, 11, 13, 14}), m_Out);
  EXPECT_EQ(1u, m_Counters.lost.Read());
  // 12 comes after all: too late, dropped, not counted again.
  Push(12);
  Push(15);
  EXPECT_EQ((std::vector<int>{10, 11, 13, 14, 15}), m_Out);
  EXPECT_EQ(1u, m_Counters.lost.Read());
  EXPECT_EQ(0u, m_Counters.duplicates.Read());
}

TEST_F(RtpSequence, AFullWindowGivesUpTheMissingOneAtOnce) {
  Push(100);
  // 101 is missing; the window fills behind it.
  PushAll(Range(102, 100 + CRtpReader::kWindowPackets));
  EXPECT_EQ((std::vector<int>{100}), m_Out);
  Push(WORD(101 + CRtpReader::kWindowPackets));
  std::vector<int> expected = {100};
  for (int n : Range(102, 101 + CRtpReader::kWindowPackets)) expected.push_back(n);
  EXPECT_EQ(expected, m_Out);
  EXPECT_EQ(1u, m_Counters.lost.Read());
}

TEST_F(RtpSequence, AGapBeyondTheWindowIsCountedNotANewRun) {
  PushAll({1, 2, 3});
  Push(3 + 200);
  Push(3 + 201);
  // The last few of the gap could still come out of order: they are waited for.
  EXPECT_EQ((std::vector<int>{1, 2, 3}), m_Out);
  Tick(CRtpReader::kWindowMilliseconds);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 203, 204}), m_Out);
  EXPECT_EQ(199u, m_Counters.lost.Read());
  EXPECT_EQ(0u, m_Counters.newRuns.Read());
  EXPECT_TRUE(m_NewRunsAt.empty());
}

TEST_F(RtpSequence, ANewSsrcOrAFarJumpStartsANewRunAfterTheOldOnesHeld) {
  PushAll({1, 2, 4});
  // The sender restarts: new SSRC, new sequence. 4 goes out first (3 given up), then the new run.
  Push(40000, 8);
  Push(40001, 8);
  EXPECT_EQ((std::vector<int>{1, 2, 4, 40000, 40001}), m_Out);
  EXPECT_EQ((std::vector<int>{40000}), m_NewRunsAt);
  // Same SSRC, sequence far away.
  Push(WORD(40002 + CRtpReader::kFarJump), 8);
  Push(WORD(40003 + CRtpReader::kFarJump), 8);
  EXPECT_EQ((std::vector<int>{40000, 40002 + CRtpReader::kFarJump}), m_NewRunsAt);
  EXPECT_EQ(2u, m_Counters.newRuns.Read());
  EXPECT_EQ(1u, m_Counters.lost.Read());
  // Far behind is a new run too, not a late datagram.
  Push(5, 8);
  EXPECT_EQ(3u, m_Counters.newRuns.Read());
  EXPECT_EQ(5, m_Out.back());
}

TEST_F(RtpSequence, ThrownAwayDatagramsKeepTheirPlaceAndNonRtpIsCounted) {
  Push(1);
  Push(2, 7, FALSE);
  const Bytes junk = {0x47, 0x1F, 0xFF, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  m_Reader.Push(junk.data(), ULONG(junk.size()), m_dwNow);
  Push(3);
  EXPECT_EQ((std::vector<int>{1, 3}), m_Out);
  EXPECT_EQ(0u, m_Counters.lost.Read());
  EXPECT_EQ(1u, m_Counters.notRtp.Read());
}

TEST_F(RtpSequence, FlushHandsOnWhatIsHeld) {
  PushAll({1, 3, 5});
  m_Reader.Flush();
  Drain();
  EXPECT_EQ((std::vector<int>{1, 3, 5}), m_Out);
  EXPECT_EQ(2u, m_Counters.lost.Read());
}

}  // namespace
