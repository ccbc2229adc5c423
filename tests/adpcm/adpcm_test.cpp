// The IMA ADPCM decoder: known vectors, and the samples of ffmpeg's own decoder.
#include "audio/Adpcm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One decoder run from the zero state. Each input byte holds two 4-bit codes, the high nibble
// first. An empty expected list means that only the guard sample and the final state are checked.
struct VectorCase {
  const char* pszName;
  std::vector<BYTE> input;
  INT nSamples;
  std::vector<SHORT> expected;
  SHORT nFinalPredicted;
  signed char nFinalIndex;
};

// At index 0 the step is 7, so code 7 adds 0 + 7 + 3 + 1 = 11 and moves the index to 8. There the
// step is 16, and a second code 7 adds 2 + 16 + 8 + 4 = 30, giving 41 at index 16. With 0x7F the
// second code subtracts the same 30: 11 - 30 = -19.
TEST(AdpcmDecode, DecodesKnownVectorsFromTheZeroState) {
  std::vector<SHORT> saturating = {11, 41, 104, 240, 533, 1164, 2521, 5431, 11667, 25039};
  // Twelve bytes give 24 samples: the ten above stay below the limit, and the other 14 are held at
  // it.
  saturating.insert(saturating.end(), 14, 32767);
  const VectorCase cases[] = {
      {"two positive codes", {0x77}, 2, {11, 41}, 41, 16},
      {"positive then negative", {0x7F}, 2, {11, -19}, -19, 16},
      {"zero codes keep the index at 0", {0x00}, 2, {0, 0}, 0, 0},
      {"a negative zero-magnitude code keeps the value", {0x08}, 2, {0, 0}, 0, 0},
      {"saturates at 32767 with the index at 88", std::vector<BYTE>(12, 0x77), 24, saturating, 32767, 88},
      {"an odd count uses only the high nibble", {0x77}, 1, {11}, 11, 8},
      {"largest negative codes saturate at -32768", std::vector<BYTE>(12, 0xFF), 24, {}, -32768, 88},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    AdpcmState state = {0, 0};
    // One guard sample beyond the count shows that nothing more is written.
    std::vector<SHORT> output(c.nSamples + 1, 0x5A5A);
    AdpcmDecode(c.input.data(), output.data(), c.nSamples, &state);
    if (!c.expected.empty()) {
      EXPECT_EQ(std::vector<SHORT>(output.begin(), output.begin() + c.nSamples), c.expected);
    }
    EXPECT_EQ(output[c.nSamples], 0x5A5A);
    EXPECT_EQ(state.nPredicted, c.nFinalPredicted);
    EXPECT_EQ(state.nStepIndex, c.nFinalIndex);
  }
}

// The state starts away from zero, so that a reset of it would show up as well as a decoded code.
TEST(AdpcmDecode, ZeroOrNegativeCountsDecodeNothing) {
  for (INT nSamples : {0, -1, -4096}) {
    SCOPED_TRACE(nSamples);
    AdpcmState state = {1234, 40};
    const BYTE input[2] = {0x77, 0x77};
    SHORT output[4] = {7, 7, 7, 7};
    AdpcmDecode(input, output, nSamples, &state);
    EXPECT_EQ(state.nPredicted, 1234);
    EXPECT_EQ(state.nStepIndex, 40);
    for (SHORT sample : output) EXPECT_EQ(sample, 7);
  }
}

// The split counts are even because a call starts at the high nibble of a byte. A first call for
// 1000 samples uses 500 bytes, and the second decodes the other 3096 of the 4096 from there.
TEST(AdpcmDecode, SplittingACallWithOneStateGivesTheSameSamples) {
  std::vector<BYTE> input(2048);
  unsigned seed = 12345;
  for (BYTE& b : input) {
    // The fixed seed and the unsigned wrap-around give the same bytes on each run. The byte comes
    // from bits 16 to 23, since the lowest bits of such a generator repeat after a short period.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<BYTE>(seed >> 16);
  }
  const INT nAll = static_cast<INT>(input.size() * 2);
  AdpcmState whole = {0, 0};
  std::vector<SHORT> expected(nAll);
  AdpcmDecode(input.data(), expected.data(), nAll, &whole);

  for (INT nFirst : {2, 1000, 2048, 4094}) {
    SCOPED_TRACE(nFirst);
    AdpcmState state = {0, 0};
    std::vector<SHORT> output(nAll);
    AdpcmDecode(input.data(), output.data(), nFirst, &state);
    AdpcmDecode(input.data() + nFirst / 2, output.data() + nFirst, nAll - nFirst, &state);
    EXPECT_EQ(output, expected);
    EXPECT_EQ(state.nPredicted, whole.nPredicted);
    EXPECT_EQ(state.nStepIndex, whole.nStepIndex);
  }
}

// The step table ends at index 88, so -5 must decode like 0, and 100 and 127 like 88, in the
// samples and in the index left behind.
TEST(AdpcmDecode, AnIndexOutsideTheTableIsHeldAtItsEnds) {
  const struct {
    signed char nIndex;
    signed char nSameAs;
  } cases[] = {{-5, 0}, {100, 88}, {127, 88}};
  const BYTE input[4] = {0x12, 0x9A, 0x34, 0xBC};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.nIndex));
    AdpcmState outside = {100, c.nIndex};
    AdpcmState inside = {100, c.nSameAs};
    SHORT fromOutside[8], fromInside[8];
    AdpcmDecode(input, fromOutside, 8, &outside);
    AdpcmDecode(input, fromInside, 8, &inside);
    EXPECT_EQ(std::vector<SHORT>(fromOutside, fromOutside + 8), std::vector<SHORT>(fromInside, fromInside + 8));
    EXPECT_EQ(outside.nStepIndex, inside.nStepIndex);
  }
}

// A file that cannot be opened gives an empty string, which the size assertions of the caller then
// catch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

TEST(AdpcmDecode, MatchesTheSamplesOfFfmpegsDecoder) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed: the cross-check needs it";
  const std::string directory = QUILLCAST_TEST_DATA_DIR;
  const std::string encoded = directory + "/adpcm-tone.kvag";
  const std::string decoded = directory + "/adpcm-tone.s16le";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -ac 1 "
                         "-c:a adpcm_ima_ssi -f kvag '" +
                         encoded + "'")
                            .c_str()),
            0);
  ASSERT_EQ(
      std::system(("ffmpeg -v error -y -i '" + encoded + "' -f s16le -acodec pcm_s16le '" + decoded + "'").c_str()), 0);
  const std::string file = ReadFile(encoded);
  const std::string pcm = ReadFile(decoded);
  const size_t kHeaderSize = 14;
  ASSERT_GT(file.size(), kHeaderSize);
  // The codes start behind the file header; decoded as codes, its bytes would shift the samples
  // and spoil the state for the rest.
  const std::vector<BYTE> codes(file.begin() + kHeaderSize, file.end());
  std::vector<SHORT> expected(pcm.size() / 2);
  for (size_t i = 0; i < expected.size(); i++) {
    // Low byte first. The casts keep a negative char from spreading its sign over the other byte:
    // 0x34, 0x80 becomes 0x8034, which is -32716 as a SHORT.
    expected[i] =
        static_cast<SHORT>(static_cast<unsigned char>(pcm[2 * i]) | (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
  }
  ASSERT_EQ(expected.size(), codes.size() * 2);

  // Whole, and in pieces of 2048 bytes with one state carried across them.
  for (size_t pieceBytes : {codes.size(), size_t(2048)}) {
    SCOPED_TRACE(pieceBytes);
    AdpcmState state = {0, 0};
    std::vector<SHORT> output(expected.size());
    for (size_t offset = 0; offset < codes.size(); offset += pieceBytes) {
      const size_t bytes = std::min(pieceBytes, codes.size() - offset);
      AdpcmDecode(codes.data() + offset, output.data() + offset * 2, static_cast<INT>(bytes * 2), &state);
    }
    EXPECT_EQ(output, expected);
  }
}

}  // namespace
