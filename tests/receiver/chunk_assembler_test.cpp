// CChunkAssembler on its own: gathering, handing out, the refusal at two chunks.
#include <gtest/gtest.h>

#include <vector>

#include "receiver/ChunkAssembler.h"

namespace {

// Each byte is the low eight bits of seed * 17 + i * 3, so neighbouring seeds give data 17 apart
// at every offset, and datagrams stored in the wrong order or dropped would fail the comparison.
std::vector<BYTE> Bytes(size_t cb, unsigned seed) {
  std::vector<BYTE> data(cb);
  for (size_t i = 0; i < cb; ++i) data[i] = static_cast<BYTE>(seed * 17u + i * 3u);
  return data;
}

TEST(ChunkAssembler, ThirtyThreeDatagramsOfThousandMakeOneChunkAndLeaveTheRest) {
  CChunkAssembler assembler;
  ASSERT_TRUE(assembler.Init(32768));
  std::vector<BYTE> stream;
  for (unsigned i = 0; i < 33; ++i) {
    // Holds up to the last pass: 32 datagrams make 32000 bytes, still short of 32768, and only the
    // 33rd brings the fill to 33000.
    EXPECT_EQ(assembler.GetChunk(), nullptr) << "chunk complete before datagram " << i;
    std::vector<BYTE> datagram = Bytes(1000, i);
    ASSERT_TRUE(assembler.Append(datagram.data(), 1000));
    stream.insert(stream.end(), datagram.begin(), datagram.end());
  }
  const BYTE* pChunk = assembler.GetChunk();
  ASSERT_NE(pChunk, nullptr);
  EXPECT_EQ(std::vector<BYTE>(pChunk, pChunk + 32768), std::vector<BYTE>(stream.begin(), stream.begin() + 32768));

  assembler.Consume();
  // 33000 gathered less the 32768 handed out.
  EXPECT_EQ(assembler.GetFill(), 232u);
  EXPECT_EQ(assembler.GetChunk(), nullptr);
  // The left-over bytes start the next chunk.
  std::vector<BYTE> more = Bytes(32536, 99);
  // 232 + 32536 is exactly 32768, so the second chunk completes with nothing over.
  ASSERT_TRUE(assembler.Append(more.data(), static_cast<ULONG>(more.size())));
  pChunk = assembler.GetChunk();
  ASSERT_NE(pChunk, nullptr);
  std::vector<BYTE> expected(stream.begin() + 32768, stream.end());
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(std::vector<BYTE>(pChunk, pChunk + 32768), expected);
}

struct AppendCase {
  const char* name;
  ULONG cbFirst;
  ULONG cbSecond;
  bool secondStored;
  ULONG fillAfter;
};

class ChunkAssemblerAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(ChunkAssemblerAppend, RefusesWhatWouldPassTwoChunks) {
  const AppendCase& c = GetParam();
  CChunkAssembler assembler;
  ASSERT_TRUE(assembler.Init(32768));
  std::vector<BYTE> first = Bytes(c.cbFirst, 1);
  ASSERT_TRUE(assembler.Append(first.data(), c.cbFirst));
  // The second length may be far larger than any buffer: only a refusal may touch it.
  std::vector<BYTE> second = Bytes(c.secondStored ? c.cbSecond : 16, 2);
  // Append returns a BOOL, so it is compared with FALSE to get a bool that matches secondStored.
  EXPECT_EQ(assembler.Append(second.data(), c.cbSecond) != FALSE, c.secondStored);
  // A refusal is all or nothing: the fill stays at cbFirst, with no part of the second block taken
  // in.
  EXPECT_EQ(assembler.GetFill(), c.fillAfter);
}

// The limit is inclusive, as 65536 bytes still fit. The last two lengths are aimed at a check that
// adds in 32 bits: 1000 + 0xFFFFFFFF wraps to 999 and 1000 + 0xFFFFFC19 wraps to 1, both of which
// would seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ChunkAssemblerAppend,
    ::testing::Values(AppendCase{"ExactlyTwoChunks", 32768, 32768, true, 65536},
                      AppendCase{"OneByteTooMany", 32768, 32769, false, 32768},
                      AppendCase{"LengthThatWouldWrapTheSum", 1000, 0xFFFFFFFFu, false, 1000},
                      AppendCase{"LengthThatWrapsToSmall", 1000, 0xFFFFFC18u + 1u, false, 1000}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return info.param.name; });

TEST(ChunkAssembler, ConsumeWithoutAWholeChunkKeepsTheBytes) {
  CChunkAssembler assembler;
  ASSERT_TRUE(assembler.Init(32768));
  std::vector<BYTE> data = Bytes(5000, 3);
  ASSERT_TRUE(assembler.Append(data.data(), 5000));
  // With only 5000 of 32768 bytes gathered there is no chunk to drop, so this call must change
  // nothing.
  assembler.Consume();
  EXPECT_EQ(assembler.GetFill(), 5000u);
  std::vector<BYTE> rest = Bytes(27768, 4);
  // 5000 + 27768 fills the chunk exactly, and the early bytes must still be at its front.
  ASSERT_TRUE(assembler.Append(rest.data(), 27768));
  const BYTE* pChunk = assembler.GetChunk();
  ASSERT_NE(pChunk, nullptr);
  EXPECT_EQ(std::vector<BYTE>(pChunk, pChunk + 5000), data);
}

// Init is left out on purpose: even a single byte must be refused.
TEST(ChunkAssembler, NothingIsStoredBeforeInit) {
  CChunkAssembler assembler;
  BYTE byte = 1;
  EXPECT_FALSE(assembler.Append(&byte, 1));
  EXPECT_EQ(assembler.GetChunk(), nullptr);
}

}  // namespace
