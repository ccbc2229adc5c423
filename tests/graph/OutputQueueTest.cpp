// COutputQueue against the test sink: batching, order, flushing, remembered failures and
// what the queue gives back.
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "TestSourceFilter.h"
#include "common/LeakCheckedTest.h"
#include "common/TestSinkFilter.h"

namespace {

// Drives a COutputQueue with one-byte tagged samples and reads back what the sink recorded: batch
// sizes, bytes, events and refusals. The fixture pauses a sink and commits a pool of kBuffers
// samples; a test then builds a queue, feeds it and triggers a send. In queued mode delivery runs
// on the queue's own thread, so the tests first wait on the sink, on the queue being idle or on
// the pool, and compare afterwards. The pool's free count is the shared measure of ownership: it
// must be back at kBuffers once queue and sink have let go.
const LONG kBuffers = 160;
// With exact batches of this size, 120 samples go out as 50 and 50 on their own, and the last 20
// wait for a trigger.
const LONG kBatch = 50;

class OutputQueueTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    m_pSink = CTestSinkFilter::Create();
    ASSERT_NE(m_pSink, nullptr);
    ASSERT_EQ(m_pSink->Pause(), S_OK);  // a stopped sink refuses samples

    HRESULT hr = S_OK;
    // The allocator starts without a reference. The query below takes the first one, so the
    // Release in TearDown destroys it. The callback interface is asked for because GetFreeCount
    // belongs to it and not to IMemAllocator.
    CMemAllocator* pAllocator = new CMemAllocator(TEXT("test samples"), nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(
        pAllocator->NonDelegatingQueryInterface(IID_IMemAllocatorCallbackTemp, reinterpret_cast<void**>(&m_pAllocator)),
        S_OK);
    // 160 buffers of 4 bytes, alignment 1, no prefix. The largest case has 120 samples in flight,
    // so GetBuffer does not have to block for a returned one. The properties must be set before
    // Commit.
    ALLOCATOR_PROPERTIES request = {kBuffers, 4, 1, 0};
    ALLOCATOR_PROPERTIES actual;
    ASSERT_EQ(m_pAllocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(m_pAllocator->Commit(), S_OK);
  }

  // The queue goes first, because it may still hold samples and use the sink's pin. The free count
  // is read after the sink has stopped and before Decommit. The null checks matter because gtest
  // calls TearDown even when an assertion ended SetUp early.
  void TearDown() override {
    m_pQueue.reset();
    if (m_pSink) {
      m_pSink->Stop();
      m_pSink->Release();
    }
    if (m_pAllocator) {
      EXPECT_EQ(FreeCount(), kBuffers) << "a sample was not given back";
      m_pAllocator->Decommit();
      m_pAllocator->Release();
    }
    LeakCheckedTest::TearDown();
  }

  // The defaults give a threaded queue that collects exact batches of 50. The ASSERT leaves just
  // this helper, so a failed construction does not by itself end the calling test.
  void MakeQueue(BOOL bAuto = FALSE, BOOL bQueue = TRUE, LONG lBatchSize = kBatch, BOOL bBatchExact = TRUE) {
    HRESULT hr = S_OK;
    m_pQueue.reset(new COutputQueue(m_pSink->GetInputPin(), &hr, bAuto, bQueue, lBatchSize, bBatchExact, 50,
                                    THREAD_PRIORITY_NORMAL, false));
    ASSERT_EQ(hr, S_OK);
  }

  // A sample whose one byte is its tag, so the order downstream can be read back.
  IMediaSample* NewSample(BYTE tag) {
    IMediaSample* pSample = nullptr;
    // The sample arrives with one reference, which passes to the queue on Receive. The tests
    // therefore do not release it, even when the queue refuses it.
    EXPECT_EQ(m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0), S_OK);
    if (!pSample) return nullptr;
    BYTE* pData = nullptr;
    pSample->GetPointer(&pData);
    pData[0] = tag;
    pSample->SetActualDataLength(1);
    return pSample;
  }

  // Queues samples tagged first, first + 1, ...; each Receive must accept.
  void ReceiveTagged(int count, int first = 0) {
    // ReceiveTagged(2, 3) queues the tags 3 and 4. A failed ASSERT ends this loop but not the test
    // that called it.
    for (int i = 0; i < count; ++i) ASSERT_EQ(m_pQueue->Receive(NewSample(static_cast<BYTE>(first + i))), S_OK);
  }

  // A sink past its end of stream refuses samples until its pin goes inactive; the pin is
  // not connected here, so the filter's Stop would not reach it.
  void RestartSink() {
    m_pSink->Stop();
    m_pSink->InputPin()->Inactive();
    m_pSink->ClearRecords();
    // Pause comes last, since Stop above left the sink in the state in which it refuses samples.
    ASSERT_EQ(m_pSink->Pause(), S_OK);
  }

  LONG FreeCount() {
    // No test expects -1, so a call that writes no count shows up as a mismatch.
    LONG lFree = -1;
    m_pAllocator->GetFreeCount(&lFree);
    return lFree;
  }

  // The samples come back on the queue's thread; wait (bounded) until they have.
  bool WaitForAllFree() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FreeCount() != kBuffers) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // For the cases where nothing more should reach the sink, so that there is no event to wait for.
  // Checking that something is absent means little until the queue has worked through its list.
  // Gives up after ten seconds and returns false.
  bool WaitForIdleQueue() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_pQueue->IsIdle()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The bytes that ReceiveTagged with the same arguments should produce downstream: Tags(2, 100)
  // is {100, 101}.
  static std::vector<BYTE> Tags(int count, int first = 0) {
    std::vector<BYTE> tags;
    for (int i = 0; i < count; ++i) tags.push_back(static_cast<BYTE>(first + i));
    return tags;
  }

  // Holds the reference from Create, given back in TearDown.
  CTestSinkFilter* m_pSink = nullptr;
  IMemAllocatorCallbackTemp* m_pAllocator = nullptr;
  // Resetting it runs the queue's destructor, which several tests do on purpose before they count
  // the free samples.
  std::unique_ptr<COutputQueue> m_pQueue;
};

// ReceiveMultipleAndSend: the samples and the send request in one call.
enum class Trigger { None, SendAnyway, EndOfStream, NewSegment, ReceiveMultipleAndSend };

// One row: how many samples go in, what makes the queue send, and the size of each ReceiveMultiple
// call the sink should see, in order. The sizes add up to nSamples.
struct BatchCase {
  const char* name;
  int nSamples;
  Trigger trigger;
  std::vector<LONG> expectedBatches;
};

// Checks which events close a batch. Reaching 50 is enough by itself; a smaller batch needs
// SendAnyway, an end of stream, a new segment or the combined call.
TEST_F(OutputQueueTest, BatchesGoDownstreamInOneReceiveMultiple) {
  const BatchCase cases[] = {
      {"a full batch sends itself", 50, Trigger::None, {50}},
      {"send anyway sends a partial batch", 49, Trigger::SendAnyway, {49}},
      {"full batches then the rest", 120, Trigger::SendAnyway, {50, 50, 20}},
      {"end of stream sends the batch ahead of it", 7, Trigger::EndOfStream, {7}},
      {"new segment sends the batch ahead of it", 7, Trigger::NewSegment, {7}},
      {"samples and send request in one call", 49, Trigger::ReceiveMultipleAndSend, {49}},
      {"full batches then the rest, in one call", 120, Trigger::ReceiveMultipleAndSend, {50, 50, 20}},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each row, because the end-of-stream row leaves the sink refusing samples and the
    // records of one row would spoil the next.
    RestartSink();
    MakeQueue();
    if (c.trigger == Trigger::ReceiveMultipleAndSend) {
      std::vector<IMediaSample*> samples;
      for (int i = 0; i < c.nSamples; ++i) samples.push_back(NewSample(static_cast<BYTE>(i)));
      // Starts at a value the call cannot report for these samples, so the check below proves that
      // it was written.
      LONG processed = -1;
      EXPECT_EQ(m_pQueue->ReceiveMultipleAndSend(samples.data(), c.nSamples, &processed), S_OK);
      EXPECT_EQ(processed, c.nSamples);
    } else {
      ReceiveTagged(c.nSamples);
    }
    switch (c.trigger) {
      case Trigger::None:
      case Trigger::ReceiveMultipleAndSend:
        break;
      case Trigger::SendAnyway:
        // In the 120 sample row the two full batches are already on their way; this pushes out the
        // 20 left over.
        m_pQueue->SendAnyway();
        break;
      case Trigger::EndOfStream:
        m_pQueue->EOS();
        break;
      case Trigger::NewSegment:
        m_pQueue->NewSegment(0, 1000, 1.0);
        break;
    }
    ASSERT_TRUE(m_pSink->WaitForSamples(static_cast<size_t>(c.nSamples)));
    if (c.trigger == Trigger::EndOfStream) {
      ASSERT_TRUE(m_pSink->WaitForEndOfStream());
    }
    if (c.trigger == Trigger::NewSegment) {
      // The segment counts as one event behind the samples: 7 + 1 = 8.
      ASSERT_TRUE(m_pSink->WaitForEvents(static_cast<size_t>(c.nSamples) + 1));
    }
    EXPECT_EQ(m_pSink->BatchSizes(), c.expectedBatches);
    EXPECT_EQ(m_pSink->ReceivedBytes(), Tags(c.nSamples));
    // Released once ReceiveMultiple has returned.
    EXPECT_TRUE(WaitForAllFree());
    // Ends the queue's thread before the next row stops the sink and clears its records.
    m_pQueue.reset();
  }
}

// Each marker closes the batch in front of it, so tags 0 to 2, 3 to 4 and 5 travel as batches of
// 3, 2 and 1, although none is near 50. A marker that overtook samples would change the event
// list.
TEST_F(OutputQueueTest, EndOfStreamAndNewSegmentKeepTheirPlaceInTheOrder) {
  MakeQueue();
  ReceiveTagged(3, 0);
  m_pQueue->NewSegment(10, 20, 1.5);
  ReceiveTagged(2, 3);
  m_pQueue->NewSegment(30, 40, 2.0);
  ReceiveTagged(1, 5);
  m_pQueue->EOS();

  using K = SinkEventKind;
  const std::vector<K> expected = {K::Sample, K::Sample,     K::Sample, K::NewSegment, K::Sample,
                                   K::Sample, K::NewSegment, K::Sample, K::EndOfStream};
  // Nine events: six samples, two segments and the end of stream.
  ASSERT_TRUE(m_pSink->WaitForEvents(expected.size()));
  EXPECT_EQ(m_pSink->EventKinds(), expected);
  EXPECT_EQ(m_pSink->BatchSizes(), (std::vector<LONG>{3, 2, 1}));
  EXPECT_EQ(m_pSink->ReceivedBytes(), Tags(6));
  const std::vector<CSegmentCall> segments = m_pSink->Segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].tStart, 10);
  EXPECT_EQ(segments[0].tStop, 20);
  EXPECT_EQ(segments[0].dRate, 1.5);
  EXPECT_EQ(segments[1].tStart, 30);
  EXPECT_EQ(segments[1].tStop, 40);
  EXPECT_EQ(segments[1].dRate, 2.0);
  EXPECT_TRUE(WaitForAllFree());
}

TEST_F(OutputQueueTest, BeginFlushDropsWhatIsQueuedAndLaterSamplesUntilEndFlush) {
  MakeQueue();
  ReceiveTagged(10);
  m_pQueue->BeginFlush();
  // BeginFlush went downstream and the queued samples are back, before it returned.
  EXPECT_EQ(m_pSink->BeginFlushCount(), 1);
  EXPECT_EQ(FreeCount(), kBuffers);

  // S_FALSE refuses the sample but still takes it over: the pool is full again straight away,
  // without a Release here.
  EXPECT_EQ(m_pQueue->Receive(NewSample(99)), S_FALSE);
  EXPECT_EQ(FreeCount(), kBuffers);
  // Has nothing to send during the flush. The event list below would show a sample between
  // BeginFlush and EndFlush if it had.
  m_pQueue->SendAnyway();

  m_pQueue->EndFlush();
  EXPECT_EQ(m_pSink->EndFlushCount(), 1);
  // Tags 100 and 101 cannot be mistaken for the dropped 0 to 9 or 99.
  ReceiveTagged(2, 100);
  m_pQueue->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForSamples(2));
  using K = SinkEventKind;
  EXPECT_EQ(m_pSink->EventKinds(), (std::vector<K>{K::BeginFlush, K::EndFlush, K::Sample, K::Sample}));
  EXPECT_EQ(m_pSink->ReceivedBytes(), Tags(2, 100));
  EXPECT_TRUE(WaitForAllFree());
}

// hrDownstream is what the queue must hand back later. It is also what the sink is told to return,
// except when bStopSink is set: then the stopped sink produces it by itself.
struct FailureCase {
  const char* name;
  HRESULT hrDownstream;
  bool bStopSink;  // the sink's own streaming check refuses instead
};

// Any result other than S_OK sticks in these rows, S_FALSE included, although that is a success
// code.
TEST_F(OutputQueueTest, DownstreamFailureIsRememberedAndReturned) {
  const FailureCase cases[] = {
      {"receive fails", E_FAIL, false},
      {"receive refuses", S_FALSE, false},
      {"downstream is stopped", VFW_E_WRONG_STATE, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RestartSink();
    if (c.bStopSink) {
      m_pSink->Stop();
    } else {
      m_pSink->SetReceiveResult(c.hrDownstream);
    }
    MakeQueue();
    ReceiveTagged(3);
    m_pQueue->SendAnyway();
    // Counts batches and not samples, because a refused sample is not recorded as received.
    ASSERT_TRUE(m_pSink->WaitForBatches(1));
    ASSERT_TRUE(WaitForAllFree());

    // Later samples are refused with the same result and given back at once, unsent; an
    // end of stream or a new segment does not go downstream either.
    EXPECT_EQ(m_pQueue->Receive(NewSample(7)), c.hrDownstream);
    EXPECT_EQ(FreeCount(), kBuffers);
    m_pQueue->SendAnyway();
    m_pQueue->NewSegment(0, 1000, 1.0);
    m_pQueue->EOS();
    // The markers should not reach the sink, so the test waits for the queue to be idle before it
    // looks for their absence.
    ASSERT_TRUE(WaitForIdleQueue());
    EXPECT_EQ(m_pSink->EndOfStreamCount(), 0);
    EXPECT_TRUE(m_pSink->Segments().empty());
    // Just the first batch of three was offered; the sample tagged 7 did not get that far.
    EXPECT_EQ(m_pSink->BatchSizes(), (std::vector<LONG>{3}));
    EXPECT_EQ(m_pSink->SampleCount(), 0u);
    // ReceiveMultiple stopped at the first sample that failed.
    EXPECT_EQ(m_pSink->RefusedCount(), c.bStopSink ? 0 : 1);

    // Reset forgets the failure.
    m_pSink->SetReceiveResult(S_OK);
    // Brings a stopped sink back to paused and clears the records, so that the next sample is the
    // single one counted. The sink must accept again before the queue is reset, or the new sample
    // would fail too.
    RestartSink();
    m_pQueue->Reset();
    EXPECT_EQ(m_pQueue->Receive(NewSample(8)), S_OK);
    m_pQueue->SendAnyway();
    ASSERT_TRUE(m_pSink->WaitForSamples(1));
    EXPECT_EQ(m_pSink->ReceivedBytes(), Tags(1, 8));
    m_pQueue.reset();
  }
}

// The markers already queued behind the samples that fail are not passed on either.
TEST_F(OutputQueueTest, MarkersQueuedBehindAFailureAreDropped) {
  m_pSink->SetReceiveResult(E_FAIL);
  MakeQueue();
  ReceiveTagged(3);
  m_pQueue->NewSegment(0, 1000, 1.0);
  ReceiveTagged(2, 3);
  m_pQueue->EOS();
  ASSERT_TRUE(m_pSink->WaitForRefused(1));
  // The refusal shows that the first batch was tried; idle then shows that everything behind it
  // has been dealt with. After that the missing segment and end of stream are conclusive.
  ASSERT_TRUE(WaitForIdleQueue());
  ASSERT_TRUE(WaitForAllFree());
  EXPECT_EQ(m_pSink->BatchSizes(), (std::vector<LONG>{3}));
  EXPECT_TRUE(m_pSink->Segments().empty());
  EXPECT_EQ(m_pSink->EndOfStreamCount(), 0);
}

// An end of stream that comes during a flush belongs to the flushed data: dropped.
TEST_F(OutputQueueTest, EndOfStreamDuringAFlushIsDropped) {
  MakeQueue();
  ReceiveTagged(4);
  m_pQueue->BeginFlush();
  m_pQueue->EOS();
  ASSERT_TRUE(WaitForIdleQueue());
  EXPECT_EQ(m_pSink->EndOfStreamCount(), 0);
  m_pQueue->EndFlush();
  ReceiveTagged(1, 50);
  m_pQueue->EOS();
  ASSERT_TRUE(m_pSink->WaitForEndOfStream());
  using K = SinkEventKind;
  // One end of stream, behind the sample tagged 50: the one sent during the flush and the four
  // samples before it left no trace.
  EXPECT_EQ(m_pSink->EventKinds(), (std::vector<K>{K::BeginFlush, K::EndFlush, K::Sample, K::EndOfStream}));
  EXPECT_TRUE(WaitForAllFree());
}

// BeginFlush and EndFlush clear the remembered result just as Reset does, so a flush is enough to
// get the stream going again.
TEST_F(OutputQueueTest, EndFlushForgetsARememberedFailure) {
  m_pSink->SetReceiveResult(E_FAIL);
  MakeQueue();
  ReceiveTagged(1);
  m_pQueue->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForRefused(1));
  ASSERT_TRUE(WaitForAllFree());
  // Shows that the failure really is remembered, without which the flush below would prove
  // nothing.
  EXPECT_EQ(m_pQueue->Receive(NewSample(1)), E_FAIL);

  m_pSink->SetReceiveResult(S_OK);
  m_pQueue->BeginFlush();
  m_pQueue->EndFlush();
  EXPECT_EQ(m_pQueue->Receive(NewSample(2)), S_OK);
  m_pQueue->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForSamples(1));
  EXPECT_EQ(m_pSink->ReceivedBytes(), Tags(1, 2));
}

struct DestructionCase {
  const char* name;
  DWORD dwSinkDelay;  // > 0: a send is still in progress while more samples wait in the list
};

// Covers both places where samples can wait: the batch being collected, and the list behind a send
// that has not returned.
TEST_F(OutputQueueTest, DestructorReleasesEverySampleItStillHolds) {
  const DestructionCase cases[] = {
      {"samples collected in the batch", 0},
      {"samples queued behind a send in progress", 200},
  };
  for (const DestructionCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_pSink->ClearRecords();
    m_pSink->SetDelayPerSample(c.dwSinkDelay);
    MakeQueue();
    size_t nSent = 0;
    if (c.dwSinkDelay) {
      ReceiveTagged(1);
      m_pQueue->SendAnyway();
      ASSERT_TRUE(m_pSink->WaitForSamples(1));  // the sink is now inside its delay
      nSent = 1;
    }
    ReceiveTagged(10, 1);
    // The count is compared at once, without polling, so the destructor must have finished with
    // its thread and released the ten samples before it returns.
    m_pQueue.reset();
    EXPECT_EQ(FreeCount(), kBuffers);
    // The ten waiting samples are dropped, not delivered: the sink has seen 0 in the first row and
    // 1 in the second.
    EXPECT_EQ(m_pSink->SampleCount(), nSent);
    m_pSink->SetDelayPerSample(0);
  }
}

// Follows the references: five held downstream leave 155 free, releasing one makes 156, and
// releasing the rest makes 160.
TEST_F(OutputQueueTest, SamplesHeldDownstreamComeBackWhenReleased) {
  m_pSink->SetHoldSamples(true);
  MakeQueue();
  ReceiveTagged(5);
  m_pQueue->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForSamples(5));
  ASSERT_TRUE(WaitForIdleQueue());  // the queue has let go of its references
  EXPECT_EQ(m_pSink->HeldCount(), 5u);
  EXPECT_EQ(FreeCount(), kBuffers - 5);
  // Each record identifies the sample it was.
  const std::vector<CReceivedSample> samples = m_pSink->Samples();
  EXPECT_TRUE(m_pSink->ReleaseHeldSample(samples[2].pSample));
  // The record still names the sample, but the sink no longer holds it, so a second release is
  // refused and the count stays right.
  EXPECT_FALSE(m_pSink->ReleaseHeldSample(samples[2].pSample));
  EXPECT_EQ(FreeCount(), kBuffers - 4);
  m_pSink->ReleaseHeldSamples();
  EXPECT_EQ(FreeCount(), kBuffers);
}

// bAuto and bQueue go to the constructor; bThreaded is the behaviour expected from them. In the
// last row bAuto leads to a thread although bQueue is FALSE.
struct ModeCase {
  const char* name;
  BOOL bAuto;
  BOOL bQueue;
  bool bThreaded;
};

TEST_F(OutputQueueTest, DirectModeDeliversAtOnceAndQueuedModeWaitsForTheBatch) {
  const ModeCase cases[] = {
      {"no queue: direct", FALSE, FALSE, false},
      {"queue asked for", FALSE, TRUE, true},
      {"automatic, downstream may block: queued", TRUE, FALSE, true},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_pSink->ClearRecords();
    MakeQueue(c.bAuto, c.bQueue);
    ReceiveTagged(2);
    m_pQueue->NewSegment(5, 6, 1.0);
    if (c.bThreaded) {
      // Nothing reaches the sink from the caller's thread.
      m_pQueue->SendAnyway();
      ASSERT_TRUE(m_pSink->WaitForEvents(3));
      EXPECT_EQ(m_pSink->BatchSizes(), (std::vector<LONG>{2}));
    } else {
      // Direct mode passes samples on through Receive one at a time, so no batch is recorded, and
      // two samples and the segment are there without any wait.
      EXPECT_TRUE(m_pSink->BatchSizes().empty());
      EXPECT_EQ(m_pSink->Events().size(), 3u);
    }
    EXPECT_EQ(m_pSink->ReceivedBytes(), Tags(2));
    m_pQueue.reset();
    EXPECT_EQ(FreeCount(), kBuffers);
  }
}

TEST_F(OutputQueueTest, DirectModeRemembersAFailure) {
  MakeQueue(FALSE, FALSE);
  m_pSink->SetReceiveResult(E_FAIL);
  EXPECT_EQ(m_pQueue->Receive(NewSample(0)), E_FAIL);
  m_pSink->SetReceiveResult(S_OK);
  // The sink would accept by now, yet the queue answers with the old error. The refused count
  // staying at 1 shows that this sample was not passed on.
  EXPECT_EQ(m_pQueue->Receive(NewSample(1)), E_FAIL);
  EXPECT_EQ(m_pSink->RefusedCount(), 1);
  m_pQueue->Reset();
  EXPECT_EQ(m_pQueue->Receive(NewSample(2)), S_OK);
  EXPECT_EQ(m_pSink->ReceivedBytes(), Tags(1, 2));
  EXPECT_EQ(FreeCount(), kBuffers);
}

TEST_F(OutputQueueTest, ReceiveMultipleTakesOverEverySample) {
  MakeQueue();
  IMediaSample* samples[3] = {NewSample(0), NewSample(1), NewSample(2)};
  LONG processed = -1;
  EXPECT_EQ(m_pQueue->ReceiveMultiple(samples, 3, &processed), S_OK);
  EXPECT_EQ(processed, 3);
  m_pQueue->BeginFlush();
  IMediaSample* refused[2] = {NewSample(3), NewSample(4)};
  EXPECT_EQ(m_pQueue->ReceiveMultiple(refused, 2, &processed), S_FALSE);
  // Zero processed does not mean the caller keeps the samples: the queue has released them, as the
  // free count below confirms for both refused calls.
  EXPECT_EQ(processed, 0);
  IMediaSample* refusedAndSent[2] = {NewSample(5), NewSample(6)};
  EXPECT_EQ(m_pQueue->ReceiveMultipleAndSend(refusedAndSent, 2, &processed), S_FALSE);
  EXPECT_EQ(processed, 0);
  EXPECT_EQ(FreeCount(), kBuffers);
  m_pQueue->EndFlush();

  // A null entry is refused; the samples around it are queued in their order.
  IMediaSample* withNull[3] = {NewSample(7), nullptr, NewSample(8)};
  EXPECT_EQ(m_pQueue->ReceiveMultipleAndSend(withNull, 3, &processed), E_POINTER);
  // The return value reports the null entry and the count reports the two accepted samples. The
  // send request is still carried out, so tags 7 and 8 arrive as one batch.
  EXPECT_EQ(processed, 2);
  ASSERT_TRUE(m_pSink->WaitForSamples(2));
  EXPECT_EQ(m_pSink->BatchSizes(), (std::vector<LONG>{2}));
  EXPECT_EQ(m_pSink->ReceivedBytes(), (std::vector<BYTE>{7, 8}));
  // Nothing queued: the send request alone sends nothing.
  EXPECT_EQ(m_pQueue->ReceiveMultipleAndSend(nullptr, 0, &processed), S_OK);
  EXPECT_EQ(processed, 0);
  m_pQueue->EOS();
  ASSERT_TRUE(m_pSink->WaitForEndOfStream());
  // Still the one batch: neither an empty send request nor an end of stream with nothing collected
  // produces an empty ReceiveMultiple.
  EXPECT_EQ(m_pSink->BatchSizes(), (std::vector<LONG>{2}));
  EXPECT_TRUE(WaitForAllFree());
}

TEST_F(OutputQueueTest, ConstructionFailsWithoutAnInputPin) {
  HRESULT hr = S_OK;
  { COutputQueue queue(nullptr, &hr, FALSE, TRUE); }
  EXPECT_EQ(hr, E_POINTER);

  // An output pin has no IMemInputPin.
  CTestSourceFilter* pSource = CTestSourceFilter::Create(1);
  // Set back so that the next error must come from the second constructor.
  hr = S_OK;
  { COutputQueue queue(pSource->OutputPin(0), &hr, FALSE, TRUE); }
  EXPECT_EQ(hr, E_NOINTERFACE);
  pSource->Release();
}

}  // namespace

// The queue's ring keeps the order through wrapping round and through growing while
// wrapped, and gives back null when empty.
TEST(OutputQueueRingTest, KeepsTheOrderThroughWrapAndGrowth) {
  COutputQueue::CEntryRing ring(4);
  ASSERT_TRUE(ring.IsValid());
  EXPECT_EQ(ring.RemoveHead(), nullptr);
  // Made-up pointers that are compared but not dereferenced. Counting starts at 1, so none is
  // null, which is the ring's answer for empty.
  auto entry = [](uintptr_t n) { return reinterpret_cast<IMediaSample*>(n * 8); };
  uintptr_t nextIn = 1, nextOut = 1;
  // Each round adds more than it takes, so that the ring grows while its head is not at 0.
  for (int round = 0; round < 200; ++round) {
    // Three in and two out leave one more entry each round: 600 added and 400 removed after 200
    // rounds, hence the count of 200 below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.AddTail(entry(nextIn++)));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ring.RemoveHead(), entry(nextOut++));
  }
  EXPECT_EQ(ring.GetCount(), 200);
  while (ring.GetCount() > 0) ASSERT_EQ(ring.RemoveHead(), entry(nextOut++));
  // Both counters end at 601, so each entry came out once and in order.
  EXPECT_EQ(nextOut, nextIn);
  EXPECT_EQ(ring.RemoveHead(), nullptr);
}
