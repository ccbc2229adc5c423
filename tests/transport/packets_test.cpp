// The packet layer alone: packet headers and adaptation fields, the stride test, continuity.
#include <gtest/gtest.h>

#include "TsWriter.h"
#include "transport/TransportPackets.h"

namespace {

using ts::Append;
using ts::Bytes;

// A packet is 4 header bytes, one length byte, the field, then the payload, so the payload starts
// at 5 + cbField. At 183 the field reaches byte 188 and nothing is left over, which makes it the
// one length here without payload.
TEST(TsPacketTest, AdaptationFieldsOfEveryLengthLeaveTheRestAsPayload) {
  for (unsigned cbField = 0; cbField <= 183; ++cbField) {
    Bytes packet = {0x47, 0x41, 0x00, 0x35};  // PID 0x100, payload start, counter 5
    const bool bPayload = cbField < 183;
    // The high half of this byte says what follows: 3 for field and payload, 2 for the field
    // alone. The low half stays 5, the counter checked below.
    packet[3] = uint8_t(bPayload ? 0x35 : 0x25);
    packet.push_back(uint8_t(cbField));
    if (cbField > 0) packet.push_back(0x40);  // random access
    // The order of the two resizes matters: the first stuffs the field with 0xFF up to its end,
    // the second fills what remains with 0xAB. At length 183 the second adds nothing.
    packet.resize(5 + cbField, 0xFF);
    packet.resize(188, 0xAB);
    CTsPacket info;
    ASSERT_TRUE(ReadTsPacket(packet.data(), ULONG(packet.size()), &info)) << cbField;
    EXPECT_EQ(0x100, info.wPid);
    EXPECT_TRUE(info.bPayloadStart);
    EXPECT_EQ(5, info.bContinuity);
    // A field of length 0 has no flags byte, so random access cannot be signalled there.
    EXPECT_EQ(cbField > 0, bool(info.bRandomAccess)) << cbField;
    EXPECT_EQ(bPayload, bool(info.bHasPayload)) << cbField;
    if (bPayload) {
      // Runs from 183 bytes at length 0 down to 1 byte at length 182.
      EXPECT_EQ(188u - 5 - cbField, info.cbPayload) << cbField;
      EXPECT_EQ(packet.data() + 5 + cbField, info.pPayload);
    }
  }
}

TEST(TsPacketTest, RefusesWhatIsNoPacket) {
  Bytes packet(188, 0);
  packet[0] = 0x47;
  packet[3] = 0x30;  // adaptation field and payload
  packet[4] = 183;   // leaves no room for the payload it announces
  CTsPacket info;
  EXPECT_FALSE(ReadTsPacket(packet.data(), 188, &info));
  // One less, and the field ends at byte 187, leaving exactly one payload byte.
  packet[4] = 182;
  EXPECT_TRUE(ReadTsPacket(packet.data(), 188, &info));
  EXPECT_EQ(1u, info.cbPayload);
  packet[3] = 0x20;  // adaptation only: 184 bytes would run past the packet
  packet[4] = 184;
  EXPECT_FALSE(ReadTsPacket(packet.data(), 188, &info));
  packet[0] = 0x46;
  packet[4] = 0;
  EXPECT_FALSE(ReadTsPacket(packet.data(), 188, &info));
  EXPECT_FALSE(ReadTsPacket(packet.data(), 187, &info));
}

TEST(TsPacketTest, ReadsFlagsAndThePcr) {
  ts::Mux mux;
  ts::PacketOptions o;
  // The value needs bit 32, so a reader that kept only 32 bits would return 0xABCDEF01 and fail.
  o.pcr = 0x1ABCDEF01ull;  // 33 bits
  o.discontinuity = true;
  o.error = true;
  o.scrambled = true;
  const Bytes packet = mux.Packet(0x1FF, Bytes(100, 1), o);
  CTsPacket info;
  ASSERT_TRUE(ReadTsPacket(packet.data(), 188, &info));
  EXPECT_TRUE(info.bHasPcr);
  EXPECT_EQ(LONGLONG(0x1ABCDEF01ull), info.llPcr);
  EXPECT_TRUE(info.bDiscontinuity);
  EXPECT_TRUE(info.bError);
  EXPECT_TRUE(info.bScrambled);
  // With 100 payload bytes after the 4-byte header, the adaptation field and its length byte must
  // take the other 84.
  EXPECT_EQ(100u, info.cbPayload);
}

// Packets at each stride, behind a few bytes of something else.
TEST(TsLayoutTest, FindsEachStrideWhereverTheFirstPacketBegins) {
  for (ULONG cbStride : {188u, 192u, 204u}) {
    // The leads include one byte short of a packet and one longer than the widest stride.
    for (size_t cbLead : {0u, 1u, 100u, 187u, 300u}) {
      Bytes data(cbLead, 0x00);
      ts::Mux mux;
      for (int i = 0; i < 8; ++i) {
        Bytes packet = mux.Packet(0x100, streams::Counting(184));
        if (cbStride == 192) data.insert(data.end(), 4, 0x12);  // the time-stamp prefix
        Append(data, packet);
        if (cbStride == 204) data.insert(data.end(), 16, 0x5A);  // parity
      }
      ULONG cbFound = 0, ulFirst = 0;
      ASSERT_TRUE(FindTsLayout(data.data(), ULONG(data.size()), TS_SYNC_PACKETS, &cbFound, &ulFirst));
      EXPECT_EQ(cbStride, cbFound) << cbLead;
      // The reported offset is that of the sync byte, not of the prefix: a lead of 100 gives 104
      // at stride 192, but 100 at 188 and 204.
      EXPECT_EQ(cbLead + (cbStride == 192 ? 4 : 0), ulFirst) << cbStride;
    }
  }
}

TEST(TsLayoutTest, TooFewPacketsOrOtherBytesAreNoLayout) {
  ts::Mux mux;
  Bytes data;
  for (int i = 0; i < 4; ++i) Append(data, mux.Packet(0x100, Bytes(184, 0)));
  ULONG cbStride = 0, ulFirst = 0;
  EXPECT_FALSE(FindTsLayout(data.data(), ULONG(data.size()), TS_SYNC_PACKETS, &cbStride, &ulFirst));
  // The fifth packet tips the result, which pins the required run at five.
  Append(data, mux.Packet(0x100, Bytes(184, 0)));
  EXPECT_TRUE(FindTsLayout(data.data(), ULONG(data.size()), TS_SYNC_PACKETS, &cbStride, &ulFirst));
  // Offset 376 is the third packet's sync byte, so only two good packets remain on either side.
  data[188 * 2] = 0x48;  // one packet without its sync byte breaks the run
  EXPECT_FALSE(FindTsLayout(data.data(), ULONG(data.size()), TS_SYNC_PACKETS, &cbStride, &ulFirst));
}

TEST(TsContinuityTest, CountersInOrderRepeatsAndGaps) {
  struct Step {
    uint8_t counter;
    bool payload;
    bool discontinuity;
    CContinuity::Result expected;
  };
  // The rows form one sequence, so moving or inserting one changes what later rows expect. After a
  // gap the count goes on from the counter just received: 12 is a gap after 10, yet 13 is then in
  // order.
  const Step steps[] = {
      {7, true, false, CContinuity::CC_IN_ORDER},   // the first starts the count
      {8, true, false, CContinuity::CC_IN_ORDER},   //
      {8, true, false, CContinuity::CC_REPEAT},     // a duplicate, once
      {9, true, false, CContinuity::CC_IN_ORDER},   //
      {9, false, false, CContinuity::CC_IN_ORDER},  // no payload: the counter stays
      {10, true, false, CContinuity::CC_IN_ORDER},  //
      {10, true, false, CContinuity::CC_REPEAT},    //
      {10, true, false, CContinuity::CC_GAP},       // a second repeat is no duplicate
      {12, true, false, CContinuity::CC_GAP},       // one lost
      {13, true, false, CContinuity::CC_IN_ORDER},  //
      {3, true, true, CContinuity::CC_IN_ORDER},    // the sender said so
      {15, true, false, CContinuity::CC_GAP},       //
      {0, true, false, CContinuity::CC_IN_ORDER},   // wraps round
  };
  // One object sees all the steps, since each verdict depends on the packets before it.
  CContinuity continuity;
  int i = 0;
  for (const Step& step : steps) {
    // Zeroing the packet keeps the error and scrambling flags clear, so only the three fields set
    // below vary.
    CTsPacket packet = {};
    packet.bContinuity = step.counter;
    packet.bHasPayload = step.payload;
    packet.bDiscontinuity = step.discontinuity;
    EXPECT_EQ(step.expected, continuity.Check(packet)) << "step " << i;
    ++i;
  }
}

}  // namespace
