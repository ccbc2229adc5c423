// Packet headers, time stamps, pack and system headers.
#include <gtest/gtest.h>

#include "parser/SystemStream.h"
#include "streams/StreamWriter.h"

using streams::Bytes;

namespace {

// Checks the header parsers on small byte sequences, some written out by hand and some built by
// the stream writer. Most tests walk a table whose rows hold the input, the expected return value
// and the expected fields. The PES, pack and system header functions share a convention: 0 asks
// for more bytes, HEADER_MALFORMED refuses the data, and a larger value is the total length in
// bytes. The fields of CPesInfo are therefore compared just for results above HEADER_MALFORMED.
struct PtsCase {
  const char* name;
  Bytes field;
  bool accepted;
  LONGLONG value;
};

TEST(ParsePtsTest, DecodesFieldsAndChecksMarkers) {
  // The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits. For 21 00 05 BF 21 the third
  // byte gives 2 << 15 = 65536, the fourth 191 << 7 = 24448 and the fifth 16, together 90000. In
  // 0x29 the three top bits are 100, which is bit 32.
  const PtsCase cases[] = {
      {"one second", {0x21, 0x00, 0x05, 0xBF, 0x21}, true, 90000},
      {"bit 32", {0x29, 0x00, 0x01, 0x00, 0x01}, true, LONGLONG(1) << 32},
      {"all 33 bits", {0x2F, 0xFF, 0xFF, 0xFF, 0xFF}, true, (LONGLONG(1) << 33) - 1},
      {"zero", {0x21, 0x00, 0x01, 0x00, 0x01}, true, 0},
      {"PTS with DTS prefix", {0x31, 0x00, 0x05, 0xBF, 0x21}, true, 90000},
      {"b0 marker not tested", {0x20, 0x00, 0x05, 0xBF, 0x21}, true, 90000},
      {"third byte marker clear", {0x21, 0x00, 0x04, 0xBF, 0x21}, false, 0},
      {"fifth byte marker clear", {0x21, 0x00, 0x05, 0xBF, 0x20}, false, 0},
      {"wrong prefix", {0x41, 0x00, 0x05, 0xBF, 0x21}, false, 0},
  };
  for (const PtsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects -7, so a call that reports success without writing the value is caught.
    LONGLONG value = -7;
    EXPECT_EQ(c.accepted, ParsePts(c.field.data(), ULONG(c.field.size()), &value) != FALSE);
    if (c.accepted) {
      EXPECT_EQ(c.value, value);
    }
  }
}

TEST(ParsePtsTest, WriterRoundTripsAndShortFieldIsRefused) {
  // The values include both ends of the 33-bit range.
  for (uint64_t ticks : {uint64_t(0), uint64_t(1), uint64_t(123456789), (uint64_t(1) << 33) - 1}) {
    const Bytes field = streams::TimeStampField(0x2, ticks);
    LONGLONG value = 0;
    ASSERT_TRUE(ParsePts(field.data(), 5, &value));
    EXPECT_EQ(LONGLONG(ticks), value);
    // The same valid field is refused when one byte fewer is announced, so the length argument is
    // what decides.
    EXPECT_FALSE(ParsePts(field.data(), 4, &value));
  }
}

// A row for either PES parser. In result, 0 stands for an incomplete packet and 4 for a malformed
// one; otherwise it is the packet's total length, and the remaining fields apply.
struct HeaderCase {
  const char* name;
  Bytes packet;
  ULONG available;  // 0: the whole packet
  ULONG result;
  ULONG cbHeader;
  bool hasPts;
  LONGLONG pts;
};

TEST(ParseMpeg1PesHeaderTest, HeaderLengthsAndResults) {
  const Bytes payload = streams::Counting(20);
  // The length field is 11, so the packet has 17 bytes. The header takes 15 of them: 6 fixed
  // bytes, 2 of stuffing, 2 of buffer size and 5 of PTS. AA BB is the payload.
  const Bytes stuffedPts = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x0B, 0xFF, 0xFF, 0x60,
                            0x2E, 0x21, 0x00, 0x05, 0xBF, 0x21, 0xAA, 0xBB};
  // With 20 payload bytes, a packet without a stamp has a 7-byte header and 27 bytes in all; PTS
  // and DTS add ten bytes to the fixed six, giving 16 and 36. Announcing 26 bytes of the 27-byte
  // packet must give 0, not a malformed result, since the rest may still arrive.
  const HeaderCase cases[] = {
      {"stuffing, buffer size, PTS", stuffedPts, 0, 17, 15, true, 90000},
      {"no time stamp", streams::Mpeg1Packet(0xC0, payload), 0, 27, 7, false, 0},
      {"PTS and DTS", streams::Mpeg1Packet(0xE0, payload, {uint64_t(1000), uint64_t(900)}), 0, 36, 16, true, 1000},
      {"private stream 2", streams::Mpeg1Packet(0xBF, payload), 0, 26, 6, false, 0},
      {"byte 0x80 is malformed", {0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x80, 0x0F, 0x00}, 0, 4, 0, false, 0},
      {"no ending inside the packet", {0x00, 0x00, 0x01, 0xE0, 0x00, 0x02, 0xFF, 0xFF}, 0, 4, 0, false, 0},
      {"PTS field past the packet",
       {0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x21, 0x00, 0x05, 0xBF, 0x21},
       0,
       4,
       0,
       false,
       0},
      {"PTS marker clear", {0x00, 0x00, 0x01, 0xE0, 0x00, 0x05, 0x21, 0x00, 0x04, 0xBF, 0x21}, 0, 4, 0, false, 0},
      {"unknown field", {0x00, 0x00, 0x01, 0xE0, 0x00, 0x02, 0x10, 0x00}, 0, 4, 0, false, 0},
      {"packet incomplete", streams::Mpeg1Packet(0xC0, payload), 26, 0, 0, false, 0},
      {"fewer than 6 bytes", streams::Mpeg1Packet(0xC0, payload), 5, 0, 0, false, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    CPesInfo info;
    const ULONG available = c.available ? c.available : ULONG(c.packet.size());
    const ULONG result = ParseMpeg1PesHeader(c.packet.data(), available, &info);
    EXPECT_EQ(c.result, result);
    if (result > HEADER_MALFORMED) {
      EXPECT_EQ(c.cbHeader, info.cbHeader);
      EXPECT_EQ(result, info.cbPacket);
      EXPECT_EQ(c.hasPts, info.bHasPts != FALSE);
      if (c.hasPts) {
        EXPECT_EQ(c.pts, info.llPts);
      }
    }
  }
}

TEST(ParseMpeg2PesHeaderTest, HeaderLengthsAndResults) {
  Bytes big = {0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21};
  // 0x07EC is 2028, plus 6 makes 2034. Four more bytes are added because the parser wants them
  // after the packet; filled with 0x11 they form no start code, so their value does not matter
  // here.
  big.resize(0x07EC + 6 + 4, 0x11);
  const Bytes payload = streams::Counting(30);
  // Takes its argument by value, so the caller's packet stays as it was. Most rows need the tail
  // to get past the incomplete result.
  auto withTail = [](Bytes b) {
    streams::Append(b, streams::EndCode());
    return b;
  };
  Bytes badMarker = withTail(streams::PesPacket(0xC0, payload, {uint64_t(5)}));
  // The PTS field starts at offset 9, after the fixed header, and clearing bit 0 damages its
  // marker. Unlike in the MPEG-1 parser, the packet is still accepted and its PTS reads as -1.
  badMarker[11] &= 0xFE;  // third byte of the PTS field
  // The last three rows each break one size rule. A length of 2 gives 8 bytes, fewer than the 9 of
  // the fixed header. A header data length of 8 needs 17 bytes in a packet of 11. A PTS needs 14
  // bytes in a packet of 13.
  const HeaderCase cases[] = {
      {"2034-byte packet with PTS", big, 0, 2034, 14, true, 90000},
      {"no PTS", withTail(streams::PesPacket(0xC0, payload)), 0, 39, 9, false, 0},
      {"header stuffing", withTail(streams::PesPacket(0xBD, payload, {uint64_t(7), std::nullopt, 3})), 0, 47, 17, true,
       7},
      {"damaged PTS field counts with all bits set", badMarker, 0, 44, 14, true, -1},
      {"padding stream has no optional header", withTail(streams::PesPacket(0xBE, payload)), 0, 36, 6, false, 0},
      {"private stream 2", withTail(streams::PesPacket(0xBF, payload)), 0, 36, 6, false, 0},
      {"packet without the four bytes after it", streams::PesPacket(0xC0, payload), 0, 0, 0, false, 0},
      {"fewer than 6 bytes", withTail(streams::PesPacket(0xC0, payload)), 5, 0, 0, false, 0},
      {"length below 9", withTail({0x00, 0x00, 0x01, 0xE0, 0x00, 0x02, 0x81, 0x00}), 0, 4, 0, false, 0},
      {"header longer than packet", withTail({0x00, 0x00, 0x01, 0xE0, 0x00, 0x05, 0x81, 0x00, 0x08, 0xFF, 0xFF}), 0, 4,
       0, false, 0},
      {"PTS flag in a packet too short for it",
       withTail({0x00, 0x00, 0x01, 0xE0, 0x00, 0x07, 0x81, 0x80, 0x00, 0x21, 0x00, 0x05, 0xBF}), 0, 4, 0, false, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    CPesInfo info;
    const ULONG available = c.available ? c.available : ULONG(c.packet.size());
    const ULONG result = ParseMpeg2PesHeader(c.packet.data(), available, &info);
    EXPECT_EQ(c.result, result);
    if (result > HEADER_MALFORMED) {
      EXPECT_EQ(c.cbHeader, info.cbHeader);
      EXPECT_EQ(result, info.cbPacket);
      EXPECT_EQ(c.hasPts, info.bHasPts != FALSE);
      if (c.hasPts) {
        EXPECT_EQ(c.pts, info.llPts);
      }
      EXPECT_LE(info.cbHeader, info.cbPacket);
    }
  }
}

TEST(PackAndSystemHeaderTest, Lengths) {
  for (uint8_t stuffing = 0; stuffing < 8; ++stuffing) {
    const Bytes pack = streams::PackHeader(stuffing);
    EXPECT_EQ(14u + stuffing, GetPackHeaderLength(pack.data(), ULONG(pack.size())));
    // One missing stuffing byte makes the header incomplete, so the stuffing counts as part of it.
    EXPECT_EQ(0u, GetPackHeaderLength(pack.data(), ULONG(pack.size()) - 1));
  }
  EXPECT_EQ(0u, GetPackHeaderLength(streams::PackHeader().data(), 13));

  const Bytes system = streams::SystemHeader({0xE0, 0xC0, 0xB9});
  // Twelve fixed bytes and three per stream entry: 12 + 3 * 3 = 21.
  EXPECT_EQ(21u, CheckSystemHeader(system.data(), ULONG(system.size())));
  EXPECT_EQ(0u, CheckSystemHeader(system.data(), ULONG(system.size()) - 1));
  EXPECT_EQ(0u, CheckSystemHeader(system.data(), 5));

  struct Damage {
    const char* name;
    size_t index;
    uint8_t value;
  };
  // The intact length field is 15. A value of 5 gives 11 bytes in all, below the fixed 12, and 16
  // gives 22, which leaves 10 bytes for entries of three.
  const Damage damages[] = {
      {"marker of byte 6", 6, 0x00},      {"marker of byte 8", 8, 0x90}, {"marker of byte 10", 10, 0xC1},
      {"stream id below 0xBC", 12, 0xBA}, {"length below 12", 5, 5},     {"entries not whole", 5, 16},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    Bytes damaged = system;
    damaged[d.index] = d.value;
    // Padding to 40 bytes gives each altered length enough data, so the result has to be malformed
    // and not merely incomplete.
    damaged.resize(40, 0xFF);
    EXPECT_EQ(HEADER_MALFORMED, CheckSystemHeader(damaged.data(), ULONG(damaged.size())));
  }
}

}  // namespace
