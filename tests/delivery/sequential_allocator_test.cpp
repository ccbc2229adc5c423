#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include "ChunkPool.h"
#include "delivery/SequentialAllocator.h"

using delivery_test::ChunkPool;
using delivery_test::Feeder;

namespace {

const auto kHangGuard = std::chrono::seconds(10);
// Long enough for a waiter that should stay blocked to show that it does not.
const auto kStillBlocked = std::chrono::milliseconds(100);

IMediaSample* TakeChunk(ChunkPool& pool) {
  IMediaSample* pChunk = nullptr;
  EXPECT_EQ(pool.Allocator()->GetBuffer(&pChunk, nullptr, nullptr, 0), S_OK);
  return pChunk;
}

BYTE* PointerOf(IMediaSample* pSample) {
  BYTE* p = nullptr;
  pSample->GetPointer(&p);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ring order and waiting

TEST(SequentialAllocatorRing, HandsChunksOutInRingOrderFromTheRegionStart) {
  ChunkPool pool(5, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());

  for (LONG round = 0; round < 3; round++) {
    for (LONG i = 0; i < pool.Chunks(); i++) {
      IMediaSample* pChunk = TakeChunk(pool);
      ASSERT_NE(pChunk, nullptr);
      EXPECT_EQ(PointerOf(pChunk), pool.Chunk(i)) << "round " << round;
      EXPECT_EQ(pChunk->GetActualDataLength(), pool.ChunkSize());
      EXPECT_EQ(pool.Allocator()->SampleFromPointer(PointerOf(pChunk)), pChunk);
      EXPECT_EQ(pool.Allocator()->BufferIndex(PointerOf(pChunk) + pool.ChunkSize() - 1), i);
      if (round == 0 && i == 0) {
        LONG lLength = -1;
        EXPECT_EQ(pool.Allocator()->GetValidRegion(&lLength), pool.RegionStart());
        EXPECT_EQ(lLength, 0);
      }
      pChunk->Release();
    }
  }
  EXPECT_EQ(pool.FreeCount(), pool.Chunks());
}

TEST(SequentialAllocatorRing, AHeldChunkBlocksTheRingUntilItIsReleasedFromAnotherThread) {
  ChunkPool pool(3, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());

  IMediaSample* chunks[3];
  for (IMediaSample*& pChunk : chunks) pChunk = TakeChunk(pool);
  chunks[0]->Release();
  chunks[2]->Release();
  IMediaSample* pAgain = TakeChunk(pool);  // chunk 0 once more: the ring now stands at chunk 1
  ASSERT_EQ(PointerOf(pAgain), pool.Chunk(0));
  pAgain->Release();
  ASSERT_EQ(pool.Allocator()->NextBuffer(), pool.Chunk(1));
  EXPECT_EQ(pool.FreeCount(), 2);  // chunks 0 and 2, yet the next in order is held

  std::future<IMediaSample*> waiter = std::async(std::launch::async, [&pool] {
    IMediaSample* pChunk = nullptr;
    pool.Allocator()->GetBuffer(&pChunk, nullptr, nullptr, AM_GBF_NOWAIT);
    return pChunk;
  });
  EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);

  std::thread([&] { chunks[1]->Release(); }).join();
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  IMediaSample* pWoken = waiter.get();
  ASSERT_NE(pWoken, nullptr);
  EXPECT_EQ(PointerOf(pWoken), pool.Chunk(1));

  IMediaSample* pNext = TakeChunk(pool);
  EXPECT_EQ(PointerOf(pNext), pool.Chunk(2));
  pWoken->Release();
  pNext->Release();
  EXPECT_EQ(pool.FreeCount(), 3);
}

TEST(SequentialAllocatorRing, DecommitFailsWaitersAndLaterCalls) {
  ChunkPool pool(2, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  IMediaSample* pFirst = TakeChunk(pool);
  IMediaSample* pSecond = TakeChunk(pool);

  std::future<HRESULT> waiter = std::async(std::launch::async, [&pool] {
    IMediaSample* pChunk = reinterpret_cast<IMediaSample*>(1);
    HRESULT hr = pool.Allocator()->GetBuffer(&pChunk, nullptr, nullptr, 0);
    EXPECT_EQ(pChunk, nullptr);
    return hr;
  });
  EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(pool.Allocator()->Decommit(), S_OK);
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get(), VFW_E_NOT_COMMITTED);

  pFirst->Release();
  pSecond->Release();
  IMediaSample* pLate = reinterpret_cast<IMediaSample*>(1);
  EXPECT_EQ(pool.Allocator()->GetBuffer(&pLate, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(pLate, nullptr);
}

TEST(SequentialAllocatorRing, TheWaitAbortEndsAWaitForAHeldChunkAndOnlyWhileSignalled) {
  ChunkPool pool(2, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  CAMEvent abort(TRUE);
  pool.Allocator()->SetWaitAbort(abort);
  IMediaSample* pFirst = TakeChunk(pool);
  IMediaSample* pSecond = TakeChunk(pool);

  auto take = [&pool] {
    IMediaSample* pChunk = reinterpret_cast<IMediaSample*>(1);
    const HRESULT hr = pool.Allocator()->GetBuffer(&pChunk, nullptr, nullptr, 0);
    if (FAILED(hr)) {
      EXPECT_EQ(pChunk, nullptr);
    }
    if (SUCCEEDED(hr)) pChunk->Release();
    return hr;
  };
  std::future<HRESULT> waiter = std::async(std::launch::async, take);
  EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
  abort.Set();
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get(), VFW_E_TIMEOUT);
  EXPECT_EQ(take(), VFW_E_TIMEOUT) << "while it is signalled no wait starts";

  // A free next chunk is handed out all the same; the ring goes on from it.
  pFirst->Release();
  EXPECT_EQ(take(), S_OK);

  // Cleared, the wait holds again until the chunk comes back.
  abort.Reset();
  waiter = std::async(std::launch::async, take);
  EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
  std::thread([&] { pSecond->Release(); }).join();
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get(), S_OK);
  pool.Allocator()->SetWaitAbort(nullptr);
  EXPECT_EQ(pool.FreeCount(), 2);
}

// A chunk that comes back just as the abort ends a wait leaves a wake meant for that wait.
// The next wait must not take it for a chunk of its own and then count itself woken over and
// over: that wait would go round without end, deaf to the abort, while other chunks are free
// and the one next in order is held.
TEST(SequentialAllocatorRing, TheWaitAbortStillEndsAWaitAfterAChunkCameBackDuringTheLast) {
  ChunkPool pool(3, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  CAMEvent abort(TRUE);
  pool.Allocator()->SetWaitAbort(abort);
  IMediaSample* chunks[3];
  for (IMediaSample*& pChunk : chunks) pChunk = TakeChunk(pool);
  chunks[1]->Release();  // free, but not next: the ring stands at the held chunk 0

  auto take = [&pool] {
    IMediaSample* pChunk = nullptr;
    const HRESULT hr = pool.Allocator()->GetBuffer(&pChunk, nullptr, nullptr, 0);
    if (SUCCEEDED(hr)) pChunk->Release();
    return hr;
  };
  std::future<HRESULT> waiter = std::async(std::launch::async, take);
  EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
  // The abort ends the wait; the chunk comes back before the waiter has woken to see it.
  abort.Set();
  chunks[2]->Release();
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get(), VFW_E_TIMEOUT);

  abort.Reset();
  waiter = std::async(std::launch::async, take);
  EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
  abort.Set();
  const bool bEnded = waiter.wait_for(kHangGuard) == std::future_status::ready;
  EXPECT_TRUE(bEnded) << "the abort did not end the second wait";
  // Either way the held chunk goes back, which ends any wait, so that the waiter is joined.
  chunks[0]->Release();
  const HRESULT hr = waiter.get();
  if (bEnded) {
    EXPECT_EQ(hr, VFW_E_TIMEOUT);
  }

  // The ring goes on at the chunk that was held.
  abort.Reset();
  IMediaSample* pNext = TakeChunk(pool);
  ASSERT_NE(pNext, nullptr);
  EXPECT_EQ(PointerOf(pNext), pool.Chunk(0));
  pNext->Release();
  pool.Allocator()->SetWaitAbort(nullptr);
  EXPECT_EQ(pool.FreeCount(), 3);
}

TEST(SequentialAllocatorRing, RecommitRebuildsTheTableAndRestartsTheRing) {
  ChunkPool pool(3, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);
  ASSERT_EQ(feeder.Feed(0), S_OK);
  ASSERT_EQ(pool.Allocator()->AdvanceAll(), S_OK);
  ASSERT_EQ(pool.Allocator()->Decommit(), S_OK);
  ASSERT_EQ(pool.Allocator()->Commit(), S_OK);

  EXPECT_EQ(pool.Allocator()->RegionStart(), pool.RegionStart());
  IMediaSample* pChunk = TakeChunk(pool);
  ASSERT_NE(pChunk, nullptr);
  EXPECT_EQ(PointerOf(pChunk), pool.Chunk(0));
  for (LONG i = 0; i < pool.Chunks(); i++) {
    EXPECT_NE(pool.Allocator()->SampleFromPointer(pool.Chunk(i)), nullptr);
  }
  pChunk->Release();
}

// ---------------------------------------------------------------------------------------------
// The valid region

// The parser takes everything but an incomplete tail of lKeep bytes after each chunk; the
// window must hold exactly the unconsumed stream bytes, contiguous in the pool, through
// several passes round the ring.
struct WindowCase {
  friend std::ostream& operator<<(std::ostream& os, const WindowCase& c) { return os << c.name; }
  const char* name;
  LONG lKeep;
};

class SequentialAllocatorWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SequentialAllocatorWindow, StaysContiguousAndHoldsTheStreamThroughWraps) {
  const LONG kChunks = 6, kSize = 64;
  const LONG lKeep = GetParam().lKeep;
  ChunkPool pool(kChunks, kSize);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);

  for (LONG i = 0; i < kChunks * 3 + 1; i++) {
    LONG lBefore = 0;
    BYTE* pBefore = pool.Allocator()->GetValidRegion(&lBefore);
    BYTE* pExpectedChunk = pool.Allocator()->NextBuffer();

    IMediaSample* pChunk = feeder.Take();
    ASSERT_NE(pChunk, nullptr);
    ASSERT_EQ(PointerOf(pChunk), pExpectedChunk);
    if (lBefore > 0) {
      ASSERT_EQ(pBefore + lBefore, PointerOf(pChunk)) << "the chunk must follow the window, chunk " << i;
    }
    feeder.Fill(pChunk, kSize);
    pool.Allocator()->AppendSample(pChunk);
    ASSERT_NO_FATAL_FAILURE(feeder.ExpectWindowHoldsStream());
    LONG lLength = 0;
    pool.Allocator()->GetValidRegion(&lLength);
    EXPECT_EQ(feeder.Consume(lLength > lKeep ? lLength - lKeep : 0), S_OK);
    pChunk->Release();

    ASSERT_NO_FATAL_FAILURE(feeder.ExpectWindowHoldsStream()) << "after chunk " << i;
    ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting()) << "after chunk " << i;
    BYTE* pStart = pool.Allocator()->GetValidRegion(&lLength);
    EXPECT_LT(pStart + lLength, pool.RegionEnd()) << "the window must have wrapped, chunk " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Tails, SequentialAllocatorWindow,
                         ::testing::Values(WindowCase{"nothing", 0}, WindowCase{"one_byte", 1},
                                           WindowCase{"half_a_chunk", 32}, WindowCase{"a_chunk_less_one", 63},
                                           WindowCase{"a_chunk", 64}, WindowCase{"a_chunk_and_a_byte", 65},
                                           WindowCase{"two_and_a_half_chunks", 160}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// Feeds one pass round the ring, consuming so that exactly lLeft bytes are valid when the
// window reaches the region end. Returns the last Advance's result.
HRESULT FeedOnePassLeaving(ChunkPool& pool, Feeder& feeder, LONG lLeft) {
  const LONG lTotal = pool.Chunks() * pool.ChunkSize();
  HRESULT hr = S_OK;
  for (LONG i = 0; i < pool.Chunks(); i++) {
    LONG lLength = 0;
    pool.Allocator()->GetValidRegion(&lLength);
    const LONG lReceivedAfter = (i + 1) * pool.ChunkSize();
    const LONG lKeep = lTotal - lLeft > lReceivedAfter ? 0 : lReceivedAfter - (lTotal - lLeft);
    hr = feeder.Feed(lLength + pool.ChunkSize() - lKeep);
  }
  return hr;
}

// WrapAround keeps the last bytes, moved so that they end at the end of chunk k-1, and the
// ring continues at chunk k.
struct WrapCase {
  friend std::ostream& operator<<(std::ostream& os, const WrapCase& c) { return os << c.name; }
  const char* name;
  LONG lLeft;
};

class SequentialAllocatorWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(SequentialAllocatorWrap, MovesTheTailToTheFrontOfTheRegion) {
  const LONG kChunks = 6, kSize = 64;
  const LONG lLeft = GetParam().lLeft;
  ChunkPool pool(kChunks, kSize);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);
  ASSERT_EQ(FeedOnePassLeaving(pool, feeder, lLeft), S_OK);

  const LONG k = (lLeft + kSize - 1) / kSize;
  LONG lLength = 0;
  BYTE* pStart = pool.Allocator()->GetValidRegion(&lLength);
  EXPECT_EQ(lLength, lLeft);
  EXPECT_EQ(pStart, pool.RegionStart() + static_cast<ptrdiff_t>(k) * kSize - lLeft);
  EXPECT_EQ(pool.Allocator()->NextBuffer(), pool.Chunk(k));
  ASSERT_NO_FATAL_FAILURE(feeder.ExpectWindowHoldsStream());
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());

  IMediaSample* pChunk = feeder.Take();
  ASSERT_NE(pChunk, nullptr);
  EXPECT_EQ(PointerOf(pChunk), pool.Chunk(k));
  EXPECT_EQ(pStart + lLength, PointerOf(pChunk));
  pChunk->Release();
}

INSTANTIATE_TEST_SUITE_P(Tails, SequentialAllocatorWrap,
                         ::testing::Values(WrapCase{"one_byte", 1}, WrapCase{"exactly_one_chunk", 64},
                                           WrapCase{"one_chunk_and_a_byte", 65}, WrapCase{"half_the_ring", 192}),
                         [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// One Advance on a window of 74 bytes from offset 54 (the last 10 bytes of chunk 0 and all
// of chunk 1).
struct AdvanceCase {
  friend std::ostream& operator<<(std::ostream& os, const AdvanceCase& c) { return os << c.name; }
  const char* name;
  LONG lConsume;
  LONG lExpectedStartOffset;  // from the region start
  LONG lExpectedLength;
};

class SequentialAllocatorAdvance : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(SequentialAllocatorAdvance, ReleasesExactlyTheChunksLeftBehind) {
  const AdvanceCase& c = GetParam();
  ChunkPool pool(6, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);
  ASSERT_EQ(feeder.Feed(0), S_OK);
  ASSERT_EQ(feeder.Feed(54), S_OK);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());

  EXPECT_EQ(pool.Allocator()->Advance(c.lConsume), S_OK);
  LONG lLength = 0;
  BYTE* pStart = pool.Allocator()->GetValidRegion(&lLength);
  EXPECT_EQ(pStart - pool.RegionStart(), c.lExpectedStartOffset);
  EXPECT_EQ(lLength, c.lExpectedLength);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SequentialAllocatorAdvance,
    ::testing::Values(AdvanceCase{"nothing", 0, 54, 74}, AdvanceCase{"inside_the_first_chunk", 5, 59, 69},
                      AdvanceCase{"exactly_to_the_chunk_boundary", 10, 64, 64},
                      AdvanceCase{"past_the_boundary", 20, 74, 54},
                      AdvanceCase{"everything_up_to_a_boundary", 74, 128, 0},
                      // What a parser cannot have consumed is clamped, never indexed.
                      AdvanceCase{"more_than_the_window", 1000, 128, 0}, AdvanceCase{"negative", -5, 54, 74}),
    [](const ::testing::TestParamInfo<AdvanceCase>& info) { return std::string(info.param.name); });

TEST(SequentialAllocatorAdvanceEdges, EmptyingInsideAChunkReleasesItAndMovesToTheNextBoundary) {
  ChunkPool pool(6, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);
  IMediaSample* pChunk = feeder.Take();
  feeder.Fill(pChunk, 40);  // a short chunk ends the window inside the chunk
  pool.Allocator()->AppendSample(pChunk);
  EXPECT_EQ(pool.References(0), 2);
  ASSERT_EQ(feeder.Consume(40), S_OK);
  EXPECT_EQ(pool.References(0), 1);  // only the receiver's
  pChunk->Release();
  LONG lLength = -1;
  EXPECT_EQ(pool.Allocator()->GetValidRegion(&lLength), pool.Chunk(1));
  EXPECT_EQ(lLength, 0);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());
}

TEST(SequentialAllocatorAdvanceEdges, ZeroLengthAppendAndZeroAdvanceChangeNothing) {
  ChunkPool pool(4, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  IMediaSample* pChunk = TakeChunk(pool);
  ASSERT_NE(pChunk, nullptr);
  pChunk->SetActualDataLength(0);
  pool.Allocator()->AppendSample(pChunk);
  EXPECT_EQ(pool.References(0), 1);  // the receiver's only
  EXPECT_EQ(pool.Allocator()->Advance(0), S_OK);
  LONG lLength = -1;
  EXPECT_EQ(pool.Allocator()->GetValidRegion(&lLength), pool.Chunk(0));
  EXPECT_EQ(lLength, 0);
  pChunk->Release();
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());
  EXPECT_EQ(pool.Allocator()->NextBuffer(), pool.Chunk(1));
}

TEST(SequentialAllocatorAdvanceEdges, EmptyingAtTheRegionEndRestartsAtTheFront) {
  ChunkPool pool(4, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);
  for (int i = 0; i < 3; i++) ASSERT_EQ(feeder.Feed(0), S_OK);
  ASSERT_EQ(feeder.Feed(256), S_OK);  // all four chunks consumed, ending at the region end
  LONG lLength = -1;
  EXPECT_EQ(pool.Allocator()->GetValidRegion(&lLength), pool.RegionStart());
  EXPECT_EQ(lLength, 0);
  EXPECT_EQ(pool.Allocator()->NextBuffer(), pool.RegionStart());
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());
}

TEST(SequentialAllocatorAdvanceEdges, TheWindowOnAnAllocatorNeverCommittedIsEmptyAndInert) {
  HRESULT hr = S_OK;
  CSequentialAllocator* pAllocator = new CSequentialAllocator(nullptr, &hr);
  pAllocator->AddRef();
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(pAllocator->AdvanceAll(), S_OK);
  EXPECT_EQ(pAllocator->Advance(10), S_OK);
  LONG lLength = -1;
  pAllocator->GetValidRegion(&lLength);
  EXPECT_EQ(lLength, 0);
  BYTE outside[4] = {};
  EXPECT_EQ(pAllocator->SampleFromPointer(outside), nullptr);
  EXPECT_EQ(pAllocator->BufferIndex(outside), -1);
  pAllocator->Release();
}

// ---------------------------------------------------------------------------------------------
// Windows that cannot be wrapped, and callers that break the calling order

// Runs f on another thread; if it does not finish in time the allocator is decommitted so
// that a blocked GetBuffer lets go, and the test fails instead of hanging.
template <class F>
auto RunGuarded(ChunkPool& pool, F f) -> decltype(f()) {
  auto result = std::async(std::launch::async, f);
  if (result.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "hung";
    pool.Allocator()->Decommit();
  }
  return result.get();
}

// A window too large to wrap when it reaches the region end (more than half the ring) is
// dropped rather than waited on: nothing hangs, nothing leaks, the ring starts again at 0.
struct UnsafeWrapCase {
  friend std::ostream& operator<<(std::ostream& os, const UnsafeWrapCase& c) { return os << c.name; }
  const char* name;
  LONG lLeft;   // valid bytes at the region end
  bool bWraps;  // chunks 0..k-1 all lie outside the window
};

class SequentialAllocatorUnsafeWrap : public ::testing::TestWithParam<UnsafeWrapCase> {};

TEST_P(SequentialAllocatorUnsafeWrap, NeverWaitsForAChunkOnlyTheWindowHolds) {
  const UnsafeWrapCase& c = GetParam();
  ChunkPool pool(4, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);

  HRESULT hr = RunGuarded(pool, [&] { return FeedOnePassLeaving(pool, feeder, c.lLeft); });

  LONG lLength = -1;
  BYTE* pStart = pool.Allocator()->GetValidRegion(&lLength);
  if (c.bWraps) {
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(lLength, c.lLeft);
  } else {
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(lLength, 0);
    EXPECT_EQ(pStart, pool.RegionStart());
    EXPECT_EQ(pool.Allocator()->NextBuffer(), pool.RegionStart());
    feeder.ForgetAllBut(0);
  }
  ASSERT_NO_FATAL_FAILURE(feeder.ExpectWindowHoldsStream());
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());
  ASSERT_EQ(RunGuarded(pool, [&] { return feeder.Feed(0); }), S_OK);  // the ring goes on
  ASSERT_NO_FATAL_FAILURE(feeder.ExpectWindowHoldsStream());
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SequentialAllocatorUnsafeWrap,
                         ::testing::Values(UnsafeWrapCase{"half_the_ring", 128, true},
                                           UnsafeWrapCase{"half_the_ring_and_a_byte", 129, false},
                                           UnsafeWrapCase{"the_whole_ring", 256, false}),
                         [](const ::testing::TestParamInfo<UnsafeWrapCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(SequentialAllocatorFailedWrap, GivesBackTheFrontChunksItTookAndKeepsTheWindow) {
  const LONG kSize = 64;
  ChunkPool pool(4, kSize);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);
  ASSERT_EQ(feeder.Feed(kSize), S_OK);  // chunk 0, consumed
  IMediaSample* pHeld = feeder.Take();  // chunk 1, still held downstream after it is consumed
  feeder.Fill(pHeld, kSize);
  pool.Allocator()->AppendSample(pHeld);
  ASSERT_EQ(feeder.Consume(kSize), S_OK);
  ASSERT_EQ(feeder.Feed(0), S_OK);      // chunk 2 stays in the window
  IMediaSample* pLast = feeder.Take();  // chunk 3 reaches the region end: the wrap needs 0 and 1
  feeder.Fill(pLast, kSize);
  pool.Allocator()->AppendSample(pLast);

  std::future<HRESULT> wrap = std::async(std::launch::async, [&] { return pool.Allocator()->Advance(0); });
  EXPECT_EQ(wrap.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(pool.Allocator()->Decommit(), S_OK);
  ASSERT_EQ(wrap.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(wrap.get(), VFW_E_NOT_COMMITTED);

  LONG lLength = 0;
  BYTE* pStart = pool.Allocator()->GetValidRegion(&lLength);
  EXPECT_EQ(pStart, pool.Chunk(2));
  EXPECT_EQ(lLength, 2 * kSize);
  EXPECT_EQ(pool.References(0), 0) << "the front chunk the wrap took must be back";
  EXPECT_EQ(pool.References(1), 1);  // the downstream hold only
  EXPECT_EQ(pool.References(2), 1);  // the window
  EXPECT_EQ(pool.References(3), 2);  // the window and the receiver
  EXPECT_EQ(pool.FreeCount(), 1);

  pLast->Release();
  pHeld->Release();
  EXPECT_EQ(pool.Allocator()->AdvanceAll(), S_OK);
  EXPECT_EQ(pool.FreeCount(), 4);
}

// Callers that break the calling order: the window must stay inside the pool, hold only
// real stream bytes, and keep its chunk references straight.
struct MisuseCase {
  friend std::ostream& operator<<(std::ostream& os, const MisuseCase& c) { return os << c.name; }
  const char* name;
  // Runs the misuse; returns how many of the last received bytes the window should hold.
  LONGLONG (*run)(ChunkPool& pool, Feeder& feeder);
};

LONGLONG SkipAChunk(ChunkPool& pool, Feeder& feeder) {
  feeder.Feed(0);  // chunk 0 stays in the window
  IMediaSample* pSkipped = feeder.Take();
  feeder.Fill(pSkipped, pool.ChunkSize());
  pSkipped->Release();  // never appended
  feeder.Feed(0);
  return pool.ChunkSize();  // only the chunk after the gap
}

LONGLONG AppendPastTheRegionEnd(ChunkPool& pool, Feeder& feeder) {
  for (LONG i = 0; i + 1 < pool.Chunks(); i++) feeder.Feed(pool.ChunkSize());
  IMediaSample* pLast = feeder.Take();
  feeder.Fill(pLast, pool.ChunkSize());
  pool.Allocator()->AppendSample(pLast);  // no Advance: the window now ends at the region end
  pLast->Release();
  feeder.Feed(0);  // chunk 0 cannot follow the window
  return pool.ChunkSize();
}

LONGLONG ShortChunkThenFull(ChunkPool& pool, Feeder& feeder) {
  IMediaSample* pShort = feeder.Take();
  feeder.Fill(pShort, pool.ChunkSize() / 2);
  pool.Allocator()->AppendSample(pShort);
  pool.Allocator()->Advance(0);
  pShort->Release();
  feeder.Feed(0);  // follows the chunk, not the window's end
  return pool.ChunkSize();
}

LONGLONG AppendAForeignSample(ChunkPool& pool, Feeder& feeder) {
  feeder.Feed(0);
  static BYTE foreign[64];
  HRESULT hr = S_OK;
  CMediaSample* pForeign = new CMediaSample(nullptr, nullptr, &hr, foreign, sizeof foreign);
  pForeign->SetActualDataLength(sizeof foreign);
  pool.Allocator()->AppendSample(pForeign);  // not a chunk of this pool: ignored
  delete pForeign;
  return pool.ChunkSize();
}

class SequentialAllocatorMisuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(SequentialAllocatorMisuse, KeepsTheWindowInsideThePool) {
  ChunkPool pool(4, 64);
  ASSERT_NO_FATAL_FAILURE(pool.ExpectReady());
  Feeder feeder(pool);
  LONGLONG llKept = RunGuarded(pool, [&] { return GetParam().run(pool, feeder); });
  feeder.ForgetAllBut(llKept);
  ASSERT_NO_FATAL_FAILURE(feeder.ExpectWindowHoldsStream());
  ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());

  // And the stream goes on normally afterwards, round the ring and through a wrap.
  for (LONG i = 0; i < pool.Chunks() + 2; i++) {
    ASSERT_EQ(RunGuarded(pool, [&] { return feeder.Feed(pool.ChunkSize() - 8); }), S_OK);
    ASSERT_NO_FATAL_FAILURE(feeder.ExpectWindowHoldsStream());
    ASSERT_NO_FATAL_FAILURE(pool.ExpectAccounting());
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, SequentialAllocatorMisuse,
                         ::testing::Values(MisuseCase{"a_chunk_skipped", SkipAChunk},
                                           MisuseCase{"appended_past_the_region_end", AppendPastTheRegionEnd},
                                           MisuseCase{"a_short_chunk_then_a_full_one", ShortChunkThenFull},
                                           MisuseCase{"a_sample_from_elsewhere", AppendAForeignSample}),
                         [](const ::testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });
