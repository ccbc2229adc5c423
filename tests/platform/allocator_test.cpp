// The base allocator and the memory allocator: properties, commit and decommit, waiting
// for a buffer, and samples going back to their allocator.
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Exercises the allocator and sample classes of the DirectShow base classes through their COM
// methods. The usual path is SetProperties, Commit, GetBuffer, Release of the sample and Decommit,
// and the tests check what happens when steps are repeated, overlap or come out of order. Commit
// holds a reference on the allocator until the decommit has completed, which needs every sample
// back. Most tests use a fixture that owns one reference to a WatchedAllocator and checks in
// TearDown that the object was destroyed, so a sample left unreleased fails the test. kGrace is
// how long a call must stay blocked to count as waiting.
constexpr auto kGrace = 50ms;
// Upper limit for a wake-up that should come at once. It is reached just when a test is about to
// fail, so its length costs a passing run nothing.
constexpr auto kHangGuard = 10s;

// A memory allocator that reports what the platform does to it.
class WatchedAllocator : public CMemAllocator {
 public:
  // The flag belongs to the caller and has to outlive the allocator, because the destructor writes
  // to it.
  WatchedAllocator(HRESULT* phr, bool* pDestroyed)
      : CMemAllocator(TEXT("Watched allocator"), nullptr, phr), m_pDestroyed(pDestroyed) {}
  ~WatchedAllocator() override { *m_pDestroyed = true; }

  // Counts calls of Free, not blocks given back: the memory block can survive a decommit.
  int m_nFree = 0;
  int m_nAlloc = 0;
  LPBYTE m_pLastBlock = nullptr;

  // The waiter count changes on other threads, so it is read under the allocator's own lock.
  LONG Waiting() {
    CAutoLock lock(this);
    return m_lWaiting;
  }

 protected:
  void Free() override {
    ++m_nFree;
    CMemAllocator::Free();
  }
  HRESULT Alloc() override {
    ++m_nAlloc;
    HRESULT hr = CMemAllocator::Alloc();
    // Taken after the base call, because that call is what creates or keeps the block. Tests
    // compare it to see whether a recommit moved the memory.
    m_pLastBlock = m_pBuffer;
    return hr;
  }

 private:
  bool* m_pDestroyed;
};

// The defaults are the weakest valid request: alignment 1 and no prefix. Alignment 0 would be
// refused.
ALLOCATOR_PROPERTIES Properties(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
  ALLOCATOR_PROPERTIES p;
  p.cBuffers = count;
  p.cbBuffer = size;
  p.cbAlign = align;
  p.cbPrefix = prefix;
  return p;
}

class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    m_pAllocator = new WatchedAllocator(&hr, &m_bDestroyed);
    ASSERT_EQ(hr, S_OK);
    // A base class object starts with a reference count of zero, so this first reference belongs
    // to the fixture and is the one TearDown gives back.
    m_pAllocator->AddRef();
  }
  void TearDown() override {
    if (m_pAllocator) {
      // Has to precede the Release: while committed the allocator holds a reference on itself, and
      // dropping just the fixture's would leave it alive.
      m_pAllocator->Decommit();
      m_pAllocator->Release();
    }
    // Also fails when a sample is still out, since the decommit above then stays pending.
    EXPECT_TRUE(m_bDestroyed) << "a reference on the allocator was left behind";
  }

  // Sets the properties and commits. A failed ASSERT here leaves just this helper, not the calling
  // test.
  void Configure(LONG count, LONG size = 64, LONG align = 1, LONG prefix = 0) {
    ALLOCATOR_PROPERTIES request = Properties(count, size, align, prefix), actual{};
    ASSERT_EQ(m_pAllocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(m_pAllocator->Commit(), S_OK);
  }

  // Passes no flags, so it blocks when nothing is free; a test must not take more samples than it
  // configured. The caller owns the returned reference.
  IMediaSample* Take() {
    IMediaSample* pSample = nullptr;
    EXPECT_EQ(m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0), S_OK);
    return pSample;
  }

  LONG FreeCount() {
    // Starts at -1 so that a call that writes nothing cannot look like an empty pool.
    LONG free = -1;
    EXPECT_EQ(m_pAllocator->GetFreeCount(&free), S_OK);
    return free;
  }

  // Drops the test's own reference; the commit may keep the allocator alive past it.
  void DropOwnReference() {
    m_pAllocator->Release();
    // Null tells TearDown to leave the allocator alone, as it may already be gone.
    m_pAllocator = nullptr;
  }

  bool m_bDestroyed = false;
  WatchedAllocator* m_pAllocator = nullptr;
};

TEST_F(AllocatorTest, PropertiesAreRefusedWhileCommittedOrWhileSamplesAreOut) {
  struct Case {
    const char* what;
    ALLOCATOR_PROPERTIES request;
    HRESULT expected;
  };
  const Case badRequests[] = {
      {"alignment 0", Properties(2, 64, 0), VFW_E_BADALIGN},
      {"alignment 3", Properties(2, 64, 3), VFW_E_BADALIGN},
      {"negative count", Properties(-1, 64), E_INVALIDARG},
  };
  for (const Case& c : badRequests) {
    ALLOCATOR_PROPERTIES request = c.request, actual{};
    EXPECT_EQ(m_pAllocator->SetProperties(&request, &actual), c.expected) << c.what;
  }
  // The refused requests above must have left no properties behind, or this commit would succeed.
  EXPECT_EQ(m_pAllocator->Commit(), VFW_E_SIZENOTSET) << "committed without properties";

  Configure(2);
  ALLOCATOR_PROPERTIES request = Properties(3, 64), actual{};
  EXPECT_EQ(m_pAllocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);

  IMediaSample* pSample = Take();
  // Succeeds although a sample is out; the decommit is then pending. That is why the refusal
  // changes from already committed to buffers outstanding, and it ends when the sample is
  // released.
  ASSERT_EQ(m_pAllocator->Decommit(), S_OK);
  EXPECT_EQ(m_pAllocator->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);
  pSample->Release();
  EXPECT_EQ(m_pAllocator->SetProperties(&request, &actual), S_OK);
  ALLOCATOR_PROPERTIES now{};
  EXPECT_EQ(m_pAllocator->GetProperties(&now), S_OK);
  EXPECT_EQ(now.cBuffers, 3);
  EXPECT_EQ(now.cbBuffer, 64);
}

TEST_F(AllocatorTest, BuffersLieInOneBlockAlignedWithRoomForTheirPrefix) {
  struct Case {
    LONG count, size, align, prefix;
  };
  for (const Case& c : {Case{4, 100, 16, 8}, Case{3, 4096, 64, 0}, Case{5, 33, 1, 3}}) {
    ALLOCATOR_PROPERTIES request = Properties(c.count, c.size, c.align, c.prefix), actual{};
    ASSERT_EQ(m_pAllocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(m_pAllocator->Commit(), S_OK);
    // All samples are held at once, so that each Take has to hand out a different buffer.
    std::vector<IMediaSample*> samples;
    std::vector<uintptr_t> addresses;
    for (LONG i = 0; i < c.count; ++i) {
      IMediaSample* pSample = Take();
      ASSERT_NE(pSample, nullptr);
      BYTE* p = nullptr;
      ASSERT_EQ(pSample->GetPointer(&p), S_OK);
      // The size excludes the prefix, as the caller asked for it.
      EXPECT_EQ(pSample->GetSize(), c.size);
      EXPECT_EQ(pSample->GetActualDataLength(), c.size);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(c.align), 0u) << "alignment " << c.align;
      // Prefix bytes before each buffer belong to the allocator's block too.
      EXPECT_GE(p - c.prefix, m_pAllocator->m_pLastBlock);
      addresses.push_back(reinterpret_cast<uintptr_t>(p));
      samples.push_back(pSample);
    }
    // Sorting makes neighbours in memory adjacent, as samples may come in any order. With size 100
    // and prefix 8, neighbours must lie at least 108 bytes apart; alignment 16 makes that 112.
    std::sort(addresses.begin(), addresses.end());
    for (size_t i = 1; i < addresses.size(); ++i)
      EXPECT_GE(addresses[i] - addresses[i - 1], static_cast<uintptr_t>(c.size + c.prefix)) << "buffers overlap";
    // The samples go back before the decommit so that it completes, otherwise SetProperties for
    // the next case would be refused.
    for (IMediaSample* pSample : samples) pSample->Release();
    ASSERT_EQ(m_pAllocator->Decommit(), S_OK);
  }
}

TEST_F(AllocatorTest, GetFreeCountFollowsTheSamples) {
  ALLOCATOR_PROPERTIES request = Properties(3, 64), actual{};
  ASSERT_EQ(m_pAllocator->SetProperties(&request, &actual), S_OK);
  EXPECT_EQ(FreeCount(), 3) << "agreed but not yet made";
  ASSERT_EQ(m_pAllocator->Commit(), S_OK);
  EXPECT_EQ(FreeCount(), 3);
  IMediaSample* a = Take();
  IMediaSample* b = Take();
  EXPECT_EQ(FreeCount(), 1);
  a->Release();
  EXPECT_EQ(FreeCount(), 2);
  b->Release();
  EXPECT_EQ(FreeCount(), 3);
}

TEST_F(AllocatorTest, AWaitingGetBufferIsWokenByAReleaseOnAnotherThread) {
  Configure(1);
  IMediaSample* pHeld = Take();
  BYTE* pHeldBuffer = nullptr;
  // Kept to show later that the waiter received the very buffer released here.
  pHeld->GetPointer(&pHeldBuffer);

  auto waiter = std::async(std::launch::async, [&] {
    IMediaSample* pSample = nullptr;
    HRESULT hr = m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0);
    return std::make_pair(hr, pSample);
  });
  // The timeout is the expected outcome: it shows that the call is blocked. The count of one then
  // shows that it is waiting inside the allocator.
  EXPECT_EQ(waiter.wait_for(kGrace), std::future_status::timeout) << "GetBuffer returned with no buffer free";
  EXPECT_EQ(m_pAllocator->Waiting(), 1);

  std::thread releaser([&] { pHeld->Release(); });
  releaser.join();
  if (waiter.wait_for(kHangGuard) != std::future_status::ready) {
    // The future's destructor waits for its thread, so leaving the test with the waiter still
    // blocked would hang.
    m_pAllocator->Decommit();  // frees the stuck waiter, so that the test ends
    FAIL() << "the release did not wake the waiting GetBuffer";
  }
  auto [hr, pSample] = waiter.get();
  ASSERT_EQ(hr, S_OK);
  BYTE* pBuffer = nullptr;
  pSample->GetPointer(&pBuffer);
  EXPECT_EQ(pBuffer, pHeldBuffer);
  EXPECT_EQ(m_pAllocator->Waiting(), 0) << "the waiter count was not reset by the wake-up";
  // Zero here means the sample returns to the pool; the object itself lives on until the allocator
  // frees it.
  EXPECT_EQ(pSample->Release(), 0u) << "a taken sample starts with one reference";
}

TEST_F(AllocatorTest, NoWaitFailsAtOnceWhenNothingIsFree) {
  Configure(1);
  IMediaSample* pHeld = Take();
  IMediaSample* pSample = nullptr;
  // AM_GBF_NOWAIT turns the wait into an immediate timeout error, and the waiter count must stay
  // at zero.
  EXPECT_EQ(m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  EXPECT_EQ(pSample, nullptr);
  EXPECT_EQ(m_pAllocator->Waiting(), 0);
  pHeld->Release();
}

TEST_F(AllocatorTest, DecommitFailsAWaitingGetBufferAndAllLaterOnes) {
  Configure(1);
  IMediaSample* pHeld = Take();
  auto waiter = std::async(std::launch::async, [&] {
    IMediaSample* pSample = nullptr;
    HRESULT hr = m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0);
    return std::make_pair(hr, pSample);
  });
  EXPECT_EQ(waiter.wait_for(kGrace), std::future_status::timeout);
  // The held sample keeps this decommit pending, yet the waiter has to fail at once instead of
  // waiting for that sample.
  ASSERT_EQ(m_pAllocator->Decommit(), S_OK);
  if (waiter.wait_for(kHangGuard) != std::future_status::ready) {
    pHeld->Release();  // a returning sample wakes the waiter too, so that the test ends
    FAIL() << "the decommit did not wake the waiting GetBuffer";
  }
  auto [hr, pSample] = waiter.get();
  EXPECT_EQ(hr, VFW_E_NOT_COMMITTED);
  EXPECT_EQ(pSample, nullptr);

  // A non-null start value, not dereferenced, shows that a failing GetBuffer sets the pointer to
  // null.
  IMediaSample* pLater = reinterpret_cast<IMediaSample*>(1);
  EXPECT_EQ(m_pAllocator->GetBuffer(&pLater, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(pLater, nullptr);
  // Lets the pending decommit complete, which drops the commit reference before TearDown checks
  // for destruction.
  pHeld->Release();
}

TEST_F(AllocatorTest, DecommitWithSamplesOutCompletesWhenTheLastComesBack) {
  // Two of three buffers are taken, so one is free when the decommit starts. That free one must
  // not be enough to complete it.
  Configure(3);
  IMediaSample* a = Take();
  IMediaSample* b = Take();
  ASSERT_EQ(m_pAllocator->Decommit(), S_OK);
  EXPECT_EQ(m_pAllocator->m_nFree, 0) << "freed while samples were out";

  // The commit reference keeps the allocator alive after its last other user lets go.
  DropOwnReference();
  EXPECT_FALSE(m_bDestroyed);
  // One sample is still out, so the allocator has to survive this release.
  a->Release();
  EXPECT_FALSE(m_bDestroyed);
  b->Release();
  EXPECT_TRUE(m_bDestroyed) << "the decommit did not complete with the last sample";
}

TEST_F(AllocatorTest, DecommitWithEverythingFreeCompletesAtOnce) {
  Configure(2);
  ASSERT_EQ(m_pAllocator->Decommit(), S_OK);
  EXPECT_EQ(m_pAllocator->m_nFree, 1);
  // Repeating the call succeeds without effect: Free is not called again and no second reference
  // is dropped.
  EXPECT_EQ(m_pAllocator->Decommit(), S_OK) << "a second decommit";
  EXPECT_EQ(m_pAllocator->m_nFree, 1);
  DropOwnReference();
  EXPECT_TRUE(m_bDestroyed) << "the commit reference was not dropped";
}

TEST_F(AllocatorTest, CommitDuringAPendingDecommitCallsItOff) {
  Configure(2);
  IMediaSample* a = Take();
  ASSERT_EQ(m_pAllocator->Decommit(), S_OK);
  // The allocator is active again, so the release below returns the sample to the pool instead of
  // finishing the decommit.
  ASSERT_EQ(m_pAllocator->Commit(), S_OK);
  a->Release();
  EXPECT_EQ(m_pAllocator->m_nFree, 0);
  IMediaSample* b = Take();
  ASSERT_NE(b, nullptr);
  b->Release();
}

TEST_F(AllocatorTest, TheBlockIsKeptWhileThePropertiesStayTheSame) {
  Configure(2, 128);
  LPBYTE pBlock = m_pAllocator->m_pLastBlock;
  // Addresses are compared as sets because the order in which samples are handed out is not part
  // of the check.
  std::set<BYTE*> before;
  std::vector<IMediaSample*> taken;
  for (int i = 0; i < 2; ++i) {
    // Both samples are taken before either is released, otherwise the same one could come back
    // twice and the set would miss a buffer.
    IMediaSample* s = Take();
    BYTE* p = nullptr;
    s->GetPointer(&p);
    before.insert(p);
    taken.push_back(s);
  }
  for (IMediaSample* s : taken) s->Release();
  // The vector is used again for the second round; the old pointers would otherwise be released
  // twice.
  taken.clear();
  ASSERT_EQ(m_pAllocator->Decommit(), S_OK);

  // Same properties again, then a recommit: same block, same buffers.
  // A block of the same size taken in between would land where a wrongly freed block was.
  ALLOCATOR_PROPERTIES request = Properties(2, 128), actual{};
  ASSERT_EQ(m_pAllocator->SetProperties(&request, &actual), S_OK);
  void* pBlocker = std::malloc(2 * 128);
  ASSERT_EQ(m_pAllocator->Commit(), S_OK);
  std::free(pBlocker);
  EXPECT_EQ(m_pAllocator->m_pLastBlock, pBlock);
  std::set<BYTE*> after;
  for (int i = 0; i < 2; ++i) {
    IMediaSample* s = Take();
    BYTE* p = nullptr;
    s->GetPointer(&p);
    after.insert(p);
    taken.push_back(s);
  }
  EXPECT_EQ(after, before);
  for (IMediaSample* s : taken) s->Release();
  ASSERT_EQ(m_pAllocator->Decommit(), S_OK);

  // New properties: new buffers of the new size.
  request = Properties(3, 256);
  ASSERT_EQ(m_pAllocator->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(m_pAllocator->Commit(), S_OK);
  EXPECT_EQ(FreeCount(), 3);
  IMediaSample* s = Take();
  EXPECT_EQ(s->GetSize(), 256);
  // With no sample out, TearDown's decommit completes at once.
  s->Release();
}

TEST_F(AllocatorTest, AReleasedSampleComesBackWithItsPropertiesCleared) {
  // With a single buffer the next Take has to return the same sample, which makes the comparison
  // of old and new state meaningful.
  Configure(1);
  IMediaSample* pSample = Take();
  REFERENCE_TIME start = 100, stop = 200;
  LONGLONG mediaStart = 5, mediaStop = 9;
  CMediaType type(&MEDIATYPE_Audio);
  ASSERT_EQ(pSample->SetTime(&start, &stop), S_OK);
  ASSERT_EQ(pSample->SetMediaTime(&mediaStart, &mediaStop), S_OK);
  ASSERT_EQ(pSample->SetSyncPoint(TRUE), S_OK);
  ASSERT_EQ(pSample->SetDiscontinuity(TRUE), S_OK);
  ASSERT_EQ(pSample->SetPreroll(TRUE), S_OK);
  ASSERT_EQ(pSample->SetMediaType(&type), S_OK);
  // Confirms that a property was really set, so that the S_FALSE further down comes from the
  // clearing.
  ASSERT_EQ(pSample->IsSyncPoint(), S_OK);
  EXPECT_EQ(pSample->Release(), 0u);
  EXPECT_EQ(FreeCount(), 1) << "the sample did not go back to its allocator";

  IMediaSample* pAgain = Take();
  // Comparing the pointer after the last Release is valid because the sample stays in the
  // allocator's pool.
  ASSERT_EQ(pAgain, pSample);
  EXPECT_EQ(pAgain->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(pAgain->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(pAgain->IsPreroll(), S_FALSE);
  EXPECT_EQ(pAgain->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(pAgain->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);
  // As with a failing GetBuffer, the non-null start value shows that the call clears the pointer
  // when there is no type.
  AM_MEDIA_TYPE* pType = reinterpret_cast<AM_MEDIA_TYPE*>(1);
  EXPECT_EQ(pAgain->GetMediaType(&pType), S_FALSE);
  EXPECT_EQ(pType, nullptr);
  pAgain->Release();
}

// A callback that lives on the test's stack, so Release counts down but does not delete. The count
// starts at 1 for the test itself; anything above that is held by the allocator.
class CountingNotify : public IMemAllocatorNotifyCallbackTemp {
 public:
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
  STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
  STDMETHODIMP NotifyRelease() override {
    ++m_nNotified;
    return S_OK;
  }
  ULONG m_cRef = 1;
  int m_nNotified = 0;
};

TEST_F(AllocatorTest, TheNotifyCallbackHearsEveryReleaseAndIsCounted) {
  CountingNotify notify;
  Configure(2);
  ASSERT_EQ(m_pAllocator->SetNotify(&notify), S_OK);
  EXPECT_EQ(notify.m_cRef, 2u);
  Take()->Release();
  Take()->Release();
  EXPECT_EQ(notify.m_nNotified, 2);
  // Passing null makes the allocator give its reference back. It has to happen before the test
  // body ends, because the callback is destroyed there while the allocator lives until TearDown.
  ASSERT_EQ(m_pAllocator->SetNotify(nullptr), S_OK);
  EXPECT_EQ(notify.m_cRef, 1u);
}

TEST_F(AllocatorTest, TheAllocatorAnswersForItsInterfacesOnly) {
  struct Case {
    const IID* iid;
    HRESULT expected;
  };
  for (const Case& c : {Case{&IID_IUnknown, S_OK}, Case{&IID_IMemAllocator, S_OK},
                        Case{&IID_IMemAllocatorCallbackTemp, S_OK}, Case{&IID_IMediaSample, E_NOINTERFACE}}) {
    void* p = nullptr;
    EXPECT_EQ(m_pAllocator->QueryInterface(*c.iid, &p), c.expected);
    // A successful QueryInterface adds a reference, and keeping it would make the destruction
    // check in TearDown fail.
    if (p) static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(p != nullptr, c.expected == S_OK);
  }
}

// An allocator with no memory of its own, as one whose samples point elsewhere is.
class EmptyAllocator : public CBaseAllocator {
 public:
  // Passes construction on to the base and keeps the caller's flag. Alloc is not overridden, so a
  // commit creates no samples.
  EmptyAllocator(HRESULT* phr, bool* pDestroyed)
      : CBaseAllocator(TEXT("Empty allocator"), nullptr, phr), m_pDestroyed(pDestroyed) {}
  ~EmptyAllocator() override { *m_pDestroyed = true; }
  int m_nFree = 0;

 protected:
  // There is no memory to give back; counting the call is enough to see that a decommit completed.
  void Free() override { ++m_nFree; }

 private:
  bool* m_pDestroyed;
};

TEST(BaseAllocator, WithoutBuffersCommitsCountsAndDecommitsAtOnce) {
  bool destroyed = false;
  HRESULT hr = S_OK;
  EmptyAllocator* pAllocator = new EmptyAllocator(&hr, &destroyed);
  ASSERT_EQ(hr, S_OK);
  pAllocator->AddRef();
  EXPECT_EQ(pAllocator->Commit(), VFW_E_SIZENOTSET);

  // 100 buffers of 64 KiB are agreed on, but none is ever made.
  ALLOCATOR_PROPERTIES request = Properties(100, 65536), actual{};
  ASSERT_EQ(pAllocator->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(pAllocator->Commit(), S_OK);
  LONG free = 0;
  ASSERT_EQ(pAllocator->GetFreeCount(&free), S_OK);
  EXPECT_EQ(free, 100) << "agreed buffers that were never made count as free";
  IMediaSample* pSample = nullptr;
  // Without AM_GBF_NOWAIT this call would block, as no sample exists that could come back.
  EXPECT_EQ(pAllocator->GetBuffer(&pSample, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

  // Nothing is out, so the decommit completes at once and gives back its reference.
  ASSERT_EQ(pAllocator->Decommit(), S_OK);
  EXPECT_EQ(pAllocator->m_nFree, 1);
  // No flag is needed here: after the decommit the call fails instead of waiting.
  EXPECT_EQ(pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  // The commit reference is gone by now, so the test's own reference is what keeps the object
  // alive.
  EXPECT_FALSE(destroyed);
  pAllocator->Release();
  EXPECT_TRUE(destroyed);
}

TEST(MediaSample, TimesLengthsAndPointers) {
  BYTE memory[64] = {};
  HRESULT hr = S_OK;
  // Built on the stack with no allocator behind it, so the test calls the setters and getters but
  // not Release. It covers the first 32 of the 64 bytes.
  CMediaSample sample(TEXT("sample"), nullptr, &hr, memory, 32);
  ASSERT_EQ(hr, S_OK);

  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(sample.GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME setStart = 1000;
  ASSERT_EQ(sample.SetTime(&setStart, nullptr), S_OK);
  // With a start but no stop, GetTime still succeeds with a special code and reports a stop one
  // unit after the start, here 1001.
  EXPECT_EQ(sample.GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(start, 1000);
  EXPECT_EQ(stop, 1001);
  REFERENCE_TIME setStop = 5000;
  ASSERT_EQ(sample.SetTime(&setStart, &setStop), S_OK);
  EXPECT_EQ(sample.GetTime(&start, &stop), S_OK);
  EXPECT_EQ(stop, 5000);
  ASSERT_EQ(sample.SetTime(nullptr, nullptr), S_OK);
  EXPECT_EQ(sample.GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);

  struct LengthCase {
    LONG length;
    HRESULT expected;
  };
  // Valid lengths run from 0 to the buffer size inclusive. Both 33 and -1 are refused with the
  // same error.
  for (const LengthCase& c : {LengthCase{0, S_OK}, LengthCase{32, S_OK}, LengthCase{33, VFW_E_BUFFER_OVERFLOW},
                              LengthCase{-1, VFW_E_BUFFER_OVERFLOW}})
    EXPECT_EQ(sample.SetActualDataLength(c.length), c.expected) << c.length;

  // Memory the sample does not own: buffer and data length both become the byte count.
  ASSERT_EQ(sample.SetPointer(memory + 10, 20), S_OK);
  BYTE* p = nullptr;
  ASSERT_EQ(sample.GetPointer(&p), S_OK);
  EXPECT_EQ(p, memory + 10);
  EXPECT_EQ(sample.GetSize(), 20);
  EXPECT_EQ(sample.GetActualDataLength(), 20);
  // A negative size is refused by the same range rule as a data length.
  EXPECT_EQ(sample.SetPointer(memory, -1), VFW_E_BUFFER_OVERFLOW);

  // The media type handed out is a copy the caller frees.
  CMediaType type(&MEDIATYPE_Video);
  BYTE format[3] = {1, 2, 3};
  type.SetFormat(format, sizeof format);
  ASSERT_EQ(sample.SetMediaType(&type), S_OK);
  AM_MEDIA_TYPE* pCopy = nullptr;
  ASSERT_EQ(sample.GetMediaType(&pCopy), S_OK);
  ASSERT_NE(pCopy, nullptr);
  EXPECT_TRUE(CMediaType(*pCopy) == type);
  // Equal contents at different addresses prove that the format block was copied too, so freeing
  // one type leaves the other intact.
  EXPECT_NE(pCopy->pbFormat, type.pbFormat);
  // Frees the format block as well as the structure.
  DeleteMediaType(pCopy);
}

}  // namespace
