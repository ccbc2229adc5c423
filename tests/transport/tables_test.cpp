// The section layer alone: sections gathered across packets, their CRC, PAT and PMT.
#include <gtest/gtest.h>

#include "TsWriter.h"
#include "transport/ProgramTables.h"
#include "transport/StreamTypes.h"

namespace {

using ts::Append;
using ts::Bytes;

class Collector : public CSectionAssembler::CSink {
 public:
  void OnSection(const BYTE* p, ULONG cb) override { sections.emplace_back(p, p + cb); }
  void OnCrcError() override { ++crcErrors; }
  std::vector<Bytes> sections;
  int crcErrors = 0;
};

TEST(SectionCrcTest, AgreesWithTheBitwiseCrcAndChecksToZero) {
  const Bytes section = ts::Pat({{1, 0x100}, {2, 0x200}});
  EXPECT_EQ(0u, SectionCrc32(section.data(), ULONG(section.size())));
  const Bytes body(section.begin(), section.end() - 4);
  EXPECT_EQ(ts::Crc32(body), SectionCrc32(body.data(), ULONG(body.size())));
}

// Payloads cut every way: a pointer field, sections spanning packets, two in one payload.
TEST(SectionAssemblerTest, GathersSectionsHoweverThePayloadsCutThem) {
  const Bytes a = ts::Pmt(1, 0x100, {{0x02, 0x100}, {0x03, 0x101}});
  std::vector<ts::Stream> many;
  for (uint16_t i = 0; i < 60; ++i) many.push_back({0x06, uint16_t(0x300 + i), {0x0A, 0x04, 'e', 'n', 'g', 0}});
  const Bytes b = ts::Pmt(2, 0x300, many);  // longer than one packet
  ASSERT_GT(b.size(), 184u);

  Bytes stream = {0x05, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};  // pointer 5: the end of an unseen section
  Append(stream, a);
  Append(stream, b);
  stream.push_back(0xFF);
  for (size_t cut : {7u, 11u, 184u, 50u}) {
    Collector collector;
    CSectionAssembler assembler;
    for (size_t at = 0; at < stream.size(); at += cut) {
      const size_t n = std::min(cut, stream.size() - at);
      // Only the first piece starts with the pointer field (and holds the bytes it skips).
      assembler.Add(stream.data() + at, ULONG(n), at == 0, &collector);
    }
    ASSERT_EQ(2u, collector.sections.size()) << cut;
    EXPECT_EQ(a, collector.sections[0]);
    EXPECT_EQ(b, collector.sections[1]);
    EXPECT_EQ(0, collector.crcErrors);
  }
}

TEST(SectionAssemblerTest, DropsBadCrcsBreaksAndLengthsPastTheMost) {
  Bytes section = ts::Pat({{1, 0x100}});
  Collector collector;
  CSectionAssembler assembler;
  Bytes payload = {0x00};
  Append(payload, section);
  payload[5] ^= 0x01;  // damaged
  assembler.Add(payload.data(), ULONG(payload.size()), TRUE, &collector);
  EXPECT_EQ(1, collector.crcErrors);
  EXPECT_TRUE(collector.sections.empty());

  // A break in the middle: the half section is gone, the next one comes whole.
  payload[5] ^= 0x01;
  assembler.Add(payload.data(), 6, TRUE, &collector);
  assembler.Break();
  assembler.Add(payload.data() + 6, ULONG(payload.size() - 6), FALSE, &collector);
  EXPECT_TRUE(collector.sections.empty());
  assembler.Add(payload.data(), ULONG(payload.size()), TRUE, &collector);
  EXPECT_EQ(1u, collector.sections.size());

  // A length past the largest section, and a pointer past the payload, take nothing.
  const Bytes tooLong = {0x00, 0x02, 0xB7, 0xFF, 0x00, 0x01, 0xC1, 0x00, 0x00};
  assembler.Add(tooLong.data(), ULONG(tooLong.size()), TRUE, &collector);
  const Bytes pointerPast = {0xB0, 0x00, 0xB0, 0x0D};
  assembler.Add(pointerPast.data(), ULONG(pointerPast.size()), TRUE, &collector);
  EXPECT_EQ(1u, collector.sections.size());
}

TEST(ProgramTablesTest, ReadsPatAndPmt) {
  const Bytes pat = ts::Pat({{0, 0x10}, {3, 0x1000}, {9, 0x1FFE}}, 5);
  CPatInfo patInfo;
  ASSERT_TRUE(ReadPat(pat.data(), ULONG(pat.size()), &patInfo));
  EXPECT_EQ(5, patInfo.bVersion);
  ASSERT_EQ(2u, patInfo.programs.size());  // program 0 names the network PID
  EXPECT_EQ(3, patInfo.programs[0].wProgram);
  EXPECT_EQ(0x1000, patInfo.programs[0].wPmtPid);
  EXPECT_EQ(0x1FFE, patInfo.programs[1].wPmtPid);

  const Bytes pmt = ts::Pmt(3, 0x101,
                            {{0x02, 0x101},
                             {0x06, 0x102, {0x6A, 0x01, 0x00}},
                             {0x06, 0x103, {0x05, 0x04, 'A', 'C', '-', '3'}},
                             {0x06, 0x104, {0x59, 0x00}},
                             {0x1B, 0x105}},
                            7);
  CPmtInfo pmtInfo;
  ASSERT_TRUE(ReadPmt(pmt.data(), ULONG(pmt.size()), &pmtInfo));
  EXPECT_EQ(3, pmtInfo.wProgram);
  EXPECT_EQ(7, pmtInfo.bVersion);
  EXPECT_EQ(0x101, pmtInfo.wPcrPid);
  ASSERT_EQ(5u, pmtInfo.streams.size());
  const TsCodec expected[] = {TS_CODEC_MPEG2_VIDEO, TS_CODEC_AC3, TS_CODEC_AC3, TS_CODEC_NONE, TS_CODEC_NONE};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(expected[i], TsCodecOf(pmtInfo.streams[i])) << i;

  EXPECT_FALSE(ReadPmt(pat.data(), ULONG(pat.size()), &pmtInfo));  // another table
  EXPECT_FALSE(ReadPat(pat.data(), ULONG(pat.size() - 1), &patInfo));
  // A stream's descriptor loop that runs past the section.
  Bytes broken = pmt;
  broken[12 + 3 + 1] = 0xFF;
  EXPECT_FALSE(ReadPmt(broken.data(), ULONG(broken.size()), &pmtInfo));
}

}  // namespace
