/*
 * Tests CSubAllocator directly over a small chunk pool, with no pin or graph. GetSample wraps a
 * range of pool bytes in a media sample without copying; the sample holds a reference on the chunk
 * of its first byte and one on the sub-allocator, and gives both back on its last Release. The
 * tests read that bookkeeping from chunk counts, the free sample count and the log lines written
 * since the fixture's setup. They cover reuse, growth, return from several threads and the order
 * in which owner, pool and samples may go away.
 */
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ChunkPool.h"
#include "delivery/SubAllocator.h"
#include "support/Messages.h"

using delivery_test::ChunkPool;
using delivery_test::CountLines;
using delivery_test::MainLogLines;

namespace {

// The sub-allocator with its pool in view: every free sample, -1 once the pool is deleted.
class InspectableSubAllocator : public CSubAllocator {
 public:
  using CSubAllocator::CSubAllocator;
  int FreeSamples() { return FreeSampleCount(); }
};

// AddRef followed by Release returns the current count. The caller must already hold a reference,
// or the Release would destroy the object.
ULONG References(IUnknown* pUnknown) {
  pUnknown->AddRef();
  return pUnknown->Release();
}

BYTE* PointerOf(IMediaSample* pSample) {
  BYTE* p = nullptr;
  pSample->GetPointer(&p);
  return p;
}

const LONG kChunks = 4;
const LONG kSize = 256;

class SubAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(m_Pool.ExpectReady());
    // The window holds chunks 0 and 1, as while the parser delivers from them.
    for (int i = 0; i < 2; i++) {
      IMediaSample* pChunk = nullptr;
      ASSERT_EQ(m_Pool.Allocator()->GetBuffer(&pChunk, nullptr, nullptr, 0), S_OK);
      m_Pool.Allocator()->AppendSample(pChunk);
      m_Pool.Allocator()->Advance(0);
      // Leaves the window as the chunk's only holder, so tests start with counts of 1, 1, 0 and 0.
      pChunk->Release();
    }
    // Taken before the sub-allocator is constructed, so that the lines its constructor writes
    // count as new.
    m_lLogStart = MainLogLines().size();
    HRESULT hr = S_OK;
    m_pSub = new InspectableSubAllocator(nullptr, &hr, m_Pool.Allocator());
    ASSERT_EQ(hr, S_OK);
    m_pSub->AddRef();
  }
  void TearDown() override {
    // Null when a test has already released the sub-allocator itself.
    if (m_pSub) static_cast<IMemAllocator*>(m_pSub)->Release();
    m_Pool.Allocator()->AdvanceAll();
  }
  IMemAllocator* Sub() { return m_pSub; }
  std::vector<std::string> NewLogLines() {
    std::vector<std::string> lines = MainLogLines();
    return std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(m_lLogStart), lines.end());
  }

  ChunkPool m_Pool{kChunks, kSize};
  InspectableSubAllocator* m_pSub = nullptr;
  size_t m_lLogStart = 0;
};

TEST_F(SubAllocatorTest, StartsWithItsPoolAndLogsTheFirstSampleOnce) {
  EXPECT_EQ(m_pSub->FreeSamples(), 800);
  std::vector<std::string> lines = NewLogLines();
  int nNewSample = 0;
  for (const std::string& line : lines) {
    unsigned sample = 0, allocator = 0;
    // The message's own print format serves as the scan pattern, so a result of 2 means the line
    // matched up to and including both numbers.
    if (std::sscanf(line.c_str(), MSG_NEW_SAMPLE, &sample, &allocator) == 2) {
      nNewSample++;
      // The log carries the address as an unsigned int, so the pointer is cut to the same width
      // before comparing.
      EXPECT_EQ(allocator, static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSub)));
      EXPECT_NE(sample, 0u);
    }
  }
  // One line for 800 samples: only the first is logged.
  EXPECT_EQ(nNewSample, 1);
}

// Samples over ranges of the window: each points at exactly those bytes and references the
// chunk of its first byte only.
struct RangeCase {
  friend std::ostream& operator<<(std::ostream& os, const RangeCase& c) { return os << c.name; }
  const char* name;
  LONG lOffset;  // from the region start
  LONG lLength;
};

class SubAllocatorRanges : public SubAllocatorTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SubAllocatorRanges, PointsIntoTheChunkAndReferencesOnlyTheFirstChunk) {
  const RangeCase& c = GetParam();
  BYTE* pData = m_Pool.RegionStart() + c.lOffset;
  // Integer division picks the chunk of the first byte: offset 246 gives 0 even though 100 of its
  // 110 bytes lie in chunk 1, and offset 256 gives 1.
  const LONG lFirst = c.lOffset / kSize;
  std::vector<LONG> before;
  for (LONG i = 0; i < kChunks; i++) before.push_back(m_Pool.References(i));
  const ULONG ulSubBefore = References(Sub());

  CMediaSample* pSample = m_pSub->GetSample(pData, c.lLength);
  ASSERT_NE(pSample, nullptr);
  EXPECT_EQ(PointerOf(pSample), pData);
  EXPECT_EQ(pSample->GetActualDataLength(), c.lLength);
  EXPECT_EQ(pSample->GetSize(), c.lLength);
  EXPECT_EQ(pSample->m_cRef, 1);
  // Each sample that is out keeps the sub-allocator alive with one reference.
  EXPECT_EQ(References(Sub()), ulSubBefore + 1);
  for (LONG i = 0; i < kChunks; i++) {
    EXPECT_EQ(m_Pool.References(i), before[i] + (i == lFirst ? 1 : 0)) << "chunk " << i;
  }
  EXPECT_EQ(m_pSub->FreeSamples(), 799);

  // The last Release must undo all of it: the chunk reference, the sub-allocator reference and the
  // place on the free list.
  pSample->Release();
  for (LONG i = 0; i < kChunks; i++) EXPECT_EQ(m_Pool.References(i), before[i]) << "chunk " << i;
  EXPECT_EQ(References(Sub()), ulSubBefore);
  EXPECT_EQ(m_pSub->FreeSamples(), 800);
}

INSTANTIATE_TEST_SUITE_P(Payloads, SubAllocatorRanges,
                         ::testing::Values(RangeCase{"inside_a_chunk", 10, 100},
                                           RangeCase{"spanning_two_chunks", kSize - 10, 110},
                                           RangeCase{"a_whole_chunk", kSize, kSize},
                                           RangeCase{"empty", 20, 0}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST_F(SubAllocatorTest, ReturnedSamplesAreReusedInFirstInFirstOutOrder) {
  CMediaSample* pFirst = m_pSub->GetSample(m_Pool.RegionStart(), 1);
  ASSERT_NE(pFirst, nullptr);
  pFirst->Release();
  // The sample just returned goes to the tail: the next 799 come from ahead of it.
  std::vector<CMediaSample*> samples;
  // A last-in, first-out list would hand pFirst back on the first turn; here it has to be the
  // 800th.
  for (int i = 0; i < 800; i++) {
    samples.push_back(m_pSub->GetSample(m_Pool.RegionStart(), 1));
    ASSERT_NE(samples.back(), nullptr);
  }
  EXPECT_EQ(samples.back(), pFirst);
  for (CMediaSample* pSample : samples) pSample->Release();
}

// Samples come back on other threads while more are handed out: none is handed out again
// before it is back, none is lost, and the pool does not grow while samples are free.
TEST_F(SubAllocatorTest, SamplesReturnedFromManyThreadsAreAllReusedAndNoneTwice) {
  const int kThreads = 4;
  const int kRounds = 200;
  const int kPerRound = 150;  // more than a batch; kThreads rounds out at most: fewer than the pool
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<CMediaSample*>> rounds(kRounds);
  std::set<CMediaSample*> outstanding;
  // nGiven and nReleased count whole rounds, not samples; both are guarded by the mutex.
  int nGiven = 0;
  int nReleased = 0;
  int nTwice = 0;
  std::vector<std::thread> releasers;
  for (int t = 0; t < kThreads; t++) {
    releasers.emplace_back([&, t] {
      // Each round belongs to one thread: thread 1 takes rounds 1, 5, 9 and so on.
      for (int round = t; round < kRounds; round += kThreads) {
        std::vector<CMediaSample*> samples;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return nGiven > round; });
          samples.swap(rounds[static_cast<size_t>(round)]);
          // Must happen before the Release below. Once returned, a sample may be handed out again
          // at once, and a late erase would make that look like a double hand-out.
          for (CMediaSample* pSample : samples) outstanding.erase(pSample);  // before it is back
        }
        // Done outside the mutex so that returns really overlap with GetSample on the main thread.
        for (CMediaSample* pSample : samples) pSample->Release();
        {
          std::lock_guard<std::mutex> lock(mutex);
          nReleased++;
        }
        changed.notify_all();
      }
    });
  }
  for (int round = 0; round < kRounds; round++) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Keeps at most 4 rounds out, so 600 of the 800 samples, and the pool never has a reason to
      // grow.
      changed.wait(lock, [&] { return nGiven - nReleased < kThreads; });
    }
    std::vector<CMediaSample*> samples;
    for (int i = 0; i < kPerRound; i++) {
      CMediaSample* pSample = m_pSub->GetSample(m_Pool.RegionStart() + i % kSize, 1);
      ASSERT_NE(pSample, nullptr);
      samples.push_back(pSample);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The insert fails if the sample is still listed as out, and that is what nTwice counts.
      for (CMediaSample* pSample : samples) nTwice += outstanding.insert(pSample).second ? 0 : 1;
      rounds[static_cast<size_t>(round)] = samples;
      nGiven = round + 1;
    }
    changed.notify_all();
  }
  for (std::thread& t : releasers) t.join();
  EXPECT_EQ(nTwice, 0) << "a sample was handed out while it was still out";
  EXPECT_EQ(m_pSub->FreeSamples(), 800);
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SAMPLE_REFILL), 0);
  EXPECT_EQ(m_Pool.References(0), 1);  // the window's only
}

TEST_F(SubAllocatorTest, GrowsByAHundredWithOneLogLineWhenThePoolRunsOut) {
  std::vector<CMediaSample*> samples;
  for (int i = 0; i < 800; i++) samples.push_back(m_pSub->GetSample(m_Pool.RegionStart(), 4));
  EXPECT_EQ(m_pSub->FreeSamples(), 0);
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SAMPLE_REFILL), 0);

  // The 801st sample finds the pool empty: 100 are added, one is handed out and 99 remain.
  samples.push_back(m_pSub->GetSample(m_Pool.RegionStart() + 8, 4));
  ASSERT_NE(samples.back(), nullptr);
  EXPECT_EQ(m_pSub->FreeSamples(), 99);
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SAMPLE_REFILL), 1);

  // Uses up those 99 without another refill; the sample after them triggers the second.
  for (int i = 0; i < 99; i++) samples.push_back(m_pSub->GetSample(m_Pool.RegionStart(), 4));
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SAMPLE_REFILL), 1);
  samples.push_back(m_pSub->GetSample(m_Pool.RegionStart(), 4));
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SAMPLE_REFILL), 2);

  for (CMediaSample* pSample : samples) {
    ASSERT_NE(pSample, nullptr);
    pSample->Release();
  }
  // 800 at the start plus two refills of 100.
  EXPECT_EQ(m_pSub->FreeSamples(), 1000);  // the pool never shrinks
  EXPECT_EQ(m_Pool.References(0), 1);    // the window's only
}

TEST_F(SubAllocatorTest, ASampleReturnedAfterReleaseSamplesIsDeletedAndItsChunkStillGoesBack) {
  CMediaSample* pSample = m_pSub->GetSample(m_Pool.Chunk(1) + 3, 20);
  ASSERT_NE(pSample, nullptr);
  // Deletes the free samples only. The one still out stays usable and keeps its chunk; the count
  // of -1 marks the pool as gone.
  m_pSub->ReleaseSamples();
  EXPECT_EQ(m_pSub->FreeSamples(), -1);
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SAMPLE_DELETED), 0);

  m_Pool.Allocator()->AdvanceAll();  // the window lets go: only the sample holds chunk 1
  EXPECT_EQ(m_Pool.References(1), 1);
  EXPECT_EQ(m_Pool.FreeCount(), kChunks - 1);

  pSample->Release();
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SAMPLE_DELETED), 1);
  EXPECT_EQ(m_Pool.References(1), 0);
  EXPECT_EQ(m_Pool.FreeCount(), kChunks);
}

TEST_F(SubAllocatorTest, LivesUntilItsLastSampleComesBack) {
  CMediaSample* pSample = m_pSub->GetSample(m_Pool.Chunk(0), 5);
  ASSERT_NE(pSample, nullptr);
  static_cast<IMemAllocator*>(m_pSub)->Release();  // the owner lets go first
  // Stops TearDown from releasing the reference a second time.
  m_pSub = nullptr;
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SUBALLOCATOR_GONE), 0);
  pSample->Release();
  EXPECT_EQ(CountLines(NewLogLines(), MSG_SUBALLOCATOR_GONE), 1);
  EXPECT_EQ(m_Pool.References(0), 1);  // the window's only
}

// A refused range must leave no trace: no reference on the sub-allocator and no sample missing
// from the pool.
TEST_F(SubAllocatorTest, RefusesBytesOutsideTheChunkPool) {
  BYTE outside[16] = {};
  const ULONG ulBefore = References(Sub());
  EXPECT_EQ(m_pSub->GetSample(outside, sizeof outside), nullptr);
  EXPECT_EQ(References(Sub()), ulBefore);
  EXPECT_EQ(m_pSub->FreeSamples(), 800);
}

TEST_F(SubAllocatorTest, GetBufferFailsAtOnceInsteadOfWaiting) {
  ALLOCATOR_PROPERTIES request = {100, 65536, 1, 0};
  ALLOCATOR_PROPERTIES actual = {};
  ASSERT_EQ(Sub()->SetProperties(&request, &actual), S_OK);
  // Committed first, so that the failure below cannot be put down to an allocator that is not
  // committed.
  ASSERT_EQ(Sub()->Commit(), S_OK);
  // A marker other than null, so that the null afterwards shows GetBuffer cleared the output
  // itself.
  IMediaSample* pBuffer = reinterpret_cast<IMediaSample*>(1);
  EXPECT_EQ(Sub()->GetBuffer(&pBuffer, nullptr, nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(pBuffer, nullptr);
  EXPECT_EQ(Sub()->Decommit(), S_OK);
}

}  // namespace
