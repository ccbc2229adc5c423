/*
 * Exercises CStreamOutputPin from both sides: a small source filter feeds it payload addresses
 * inside pooled chunks, and a sink filter records what comes out. One fixture leaves the pin
 * unconnected and outside a graph, the other puts source and sink in a graph and lets each test
 * connect them. Payloads are handed to the pin, gathered into batches and passed on by a queue
 * thread while the graph is paused, so tests wait on the sink before they read its records. Chunk
 * reference counts run through the tests as the measure of ownership: a chunk in the window counts
 * one, plus one for each sample that starts in it.
 */
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "ChunkPool.h"
#include "common/TestSinkFilter.h"
#include "delivery/StreamOutputPin.h"
#include "delivery/SubAllocator.h"
#include "graph/FilterGraph.h"
#include "support/Messages.h"

using delivery_test::ChunkPool;

namespace {

// {6A3E1C52-8D7B-4F60-9E21-3B4C5D6E7F80}
const GUID CLSID_TestSource = {0x6a3e1c52, 0x8d7b, 0x4f60, {0x9e, 0x21, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80}};

// A source filter of the test's own around one stream pin, fed from a chunk pool.
class TestSourceFilter : public CBaseFilter {
 public:
  // The base class just stores the address of m_csFilter, which is constructed only after it.
  // Errors from building the pin come back through phr, so the caller checks that value after
  // construction.
  TestSourceFilter(CSequentialAllocator* pChunkAllocator, HRESULT* phr)
      : CBaseFilter(TEXT("test source"), nullptr, &m_csFilter, CLSID_TestSource) {
    m_pPin = new CStreamOutputPin(this, &m_csState, pChunkAllocator, phr, L"Video");
    // The pin counts its own references and starts at zero, so the filter takes one here and gives
    // it back in the destructor instead of deleting the pin.
    m_pPin->AddRef();
  }
  ~TestSourceFilter() override {
    // Runs in the destructor body, while both locks are still alive; the pin was given the address
    // of m_csState.
    if (m_pPin) m_pPin->Release();
  }
  int GetPinCount() override { return 1; }
  // Returns the pin without adding a reference, as the base classes expect of GetPin.
  CBasePin* GetPin(int n) override { return n == 0 ? m_pPin : nullptr; }
  CStreamOutputPin* Pin() { return m_pPin; }

 private:
  CCritSec m_csFilter;
  CCritSec m_csState;
  CStreamOutputPin* m_pPin = nullptr;
};

// Builds a type for comparisons. SetFormat copies the bytes, so the vector may go away afterwards;
// an empty vector skips it and leaves a type with no format block. The format type is FORMAT_None
// either way, so two results differ only by major type, subtype or format bytes.
CMediaType MakeType(const GUID& major, const GUID& sub, std::vector<BYTE> format) {
  CMediaType mt;
  mt.SetType(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_None);
  if (!format.empty()) {
    mt.SetFormat(format.data(), static_cast<ULONG>(format.size()));
  }
  return mt;
}

class UnconnectedPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper ends only the helper. The macro makes it end SetUp too,
    // before the pool is used.
    ASSERT_NO_FATAL_FAILURE(m_Pool.ExpectReady());
    HRESULT hr = S_OK;
    m_pFilter = new TestSourceFilter(m_Pool.Allocator(), &hr);
    ASSERT_EQ(hr, S_OK);
    m_pFilter->AddRef();
  }
  void TearDown() override {
    if (m_pFilter) m_pFilter->Release();
  }
  CStreamOutputPin* Pin() { return m_pFilter->Pin(); }

  ChunkPool m_Pool{4, 256};
  TestSourceFilter* m_pFilter = nullptr;
};

// The payload address lies in a real pool chunk, so a sample made by mistake would show up as an
// extra reference on chunk 0. Both entries, the pin's own and the sink interface, must answer
// S_FALSE, while end of stream and begin flush still succeed with nobody to receive them.
TEST_F(UnconnectedPinTest, DropsPayloadsAndTouchesNoQueue) {
  IMediaSample* pChunk = nullptr;
  ASSERT_EQ(m_Pool.Allocator()->GetBuffer(&pChunk, nullptr, nullptr, 0), S_OK);
  BYTE* pData = nullptr;
  pChunk->GetPointer(&pData);

  EXPECT_EQ(Pin()->Active(), S_OK);
  EXPECT_EQ(Pin()->DeliverPayload(pData, 10, 0, FALSE), S_FALSE);
  EXPECT_EQ(Pin()->GetSink()->Deliver(pData, 10, 1000, TRUE), S_FALSE);
  Pin()->SendAnyway();
  EXPECT_EQ(Pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(Pin()->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(Pin()->GetSubAllocator(), nullptr);
  EXPECT_EQ(m_Pool.References(0), 1);  // nothing but the receiver's own reference
  pChunk->Release();

  // Zeroed so that FreeMediaType finds nothing to free after the failed call.
  AM_MEDIA_TYPE mt = {};
  EXPECT_EQ(Pin()->GetSink()->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
  FreeMediaType(mt);
}

// CBasePin by itself passes its counting on to the filter. Then the first AddRef on the pin would
// give 3: the filter constructor's, SetUp's and this one. The expected 2 is the constructor's
// reference plus this one, counted on the pin alone.
TEST_F(UnconnectedPinTest, CountsItsOwnReferences) {
  // The count can be read only from what AddRef returns, so each reading takes a reference and
  // gives it straight back.
  const ULONG ulFilterBefore = m_pFilter->AddRef();
  m_pFilter->Release();
  EXPECT_EQ(Pin()->AddRef(), 2u);
  EXPECT_EQ(Pin()->Release(), 1u);
  const ULONG ulFilterAfter = m_pFilter->AddRef();
  m_pFilter->Release();
  EXPECT_EQ(ulFilterAfter, ulFilterBefore);
}

TEST_F(UnconnectedPinTest, OffersItsTypesInOrderAndAcceptsOnlyThoseExactly) {
  CMediaType video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, {1, 2, 3, 4});
  CMediaType audio = MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload, {});
  // One type goes in through the sink interface and the next through the pin; both must land in
  // the same list, at positions 0 and 1.
  ASSERT_EQ(Pin()->GetSink()->AddMediaType(&video), S_OK);
  ASSERT_EQ(Pin()->AddMediaType(&audio), S_OK);

  struct PositionCase {
    int iPosition;
    HRESULT hr;
    const CMediaType* pExpected;
  } positions[] = {{0, S_OK, &video}, {1, S_OK, &audio}, {2, VFW_S_NO_MORE_ITEMS, nullptr},
                   {-1, VFW_S_NO_MORE_ITEMS, nullptr}};
  // VFW_S_NO_MORE_ITEMS is a success code, so the exact value is compared. Position -1 must end
  // the enumeration just as the position past the last type does.
  for (const PositionCase& c : positions) {
    CMediaType mt;
    EXPECT_EQ(Pin()->GetMediaType(c.iPosition, &mt), c.hr) << "position " << c.iPosition;
    if (c.pExpected) {
      EXPECT_TRUE(mt == *c.pExpected) << "position " << c.iPosition;
    }
  }

  // Each refused entry departs from an offered type in a single respect. Refusal is S_FALSE, which
  // also passes SUCCEEDED, so callers have to compare with S_OK.
  struct CheckCase {
    const char* name;
    CMediaType mt;
    HRESULT hr;
  } checks[] = {
      {"the first type", MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, {1, 2, 3, 4}), S_OK},
      {"the second type", MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload, {}), S_OK},
      {"format bytes differ", MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, {1, 2, 3, 5}), S_FALSE},
      {"format shorter", MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, {1, 2, 3}), S_FALSE},
      {"no format", MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, {}), S_FALSE},
      {"subtype differs", MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, {}), S_FALSE},
  };
  for (const CheckCase& c : checks) EXPECT_EQ(Pin()->CheckMediaType(&c.mt), c.hr) << c.name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A connected pin: the test's source filter, the shared test sink, the minimal graph.

namespace {

using delivery_test::CountLines;
using delivery_test::Feeder;
using delivery_test::MainLogLines;

const REFERENCE_TIME kSegmentStop = 0x7F00000000000000LL;

// SetUp stops short of connecting, so that a test can first tell the sink which types to accept.
// The video type is added before the audio type, and the negotiation cases rely on that order.
class ConnectedPinTest : public ::testing::Test {
 protected:
  static constexpr LONG kChunks = 8;
  static constexpr LONG kSize = 4096;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(m_Pool.ExpectReady());
    HRESULT hr = S_OK;
    m_pSource = new TestSourceFilter(m_Pool.Allocator(), &hr);
    // The first reference is taken before the next assertion can end SetUp, because TearDown
    // releases the filter whenever the pointer is set.
    m_pSource->AddRef();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(Pin()->AddMediaType(&m_Video), S_OK);
    ASSERT_EQ(Pin()->AddMediaType(&m_Audio), S_OK);
    m_pSink = CTestSinkFilter::Create();
    ASSERT_NE(m_pSink, nullptr);
    ASSERT_EQ(CFilterGraph::Create(&m_pGraph), S_OK);
    ASSERT_EQ(m_pGraph->AddFilter(m_pSource, L"source"), S_OK);
    ASSERT_EQ(m_pGraph->AddFilter(m_pSink, L"sink"), S_OK);
  }

  // The order matters: streaming stops first, then the samples kept by the sink and the
  // sub-allocator are let go, then the graph and filters. Emptying the window comes last and gives
  // up its references while the pool still exists. The null checks cover a SetUp that ended early.
  void TearDown() override {
    if (m_pGraph) m_pGraph->Stop();
    if (m_pSink) m_pSink->ReleaseHeldSamples();
    // As the filter's teardown does it.
    if (m_pSource && Pin()->GetSubAllocator()) Pin()->GetSubAllocator()->ReleaseSamples();
    if (m_pGraph) m_pGraph->Release();
    if (m_pSink) m_pSink->Release();
    if (m_pSource) m_pSource->Release();
    m_Pool.Allocator()->AdvanceAll();
  }

  // The null media type leaves the choice to the two pins.
  HRESULT Connect() { return m_pGraph->ConnectDirect(Pin(), m_pSink->GetInputPin(), nullptr); }
  CStreamOutputPin* Pin() { return m_pSource->Pin(); }

  // One chunk through the data entry: appended, then the payloads are delivered from the
  // window; nothing is consumed so that the bytes stay where the samples point.
  BYTE* AppendChunk() {
    IMediaSample* pChunk = m_Feeder.Take();
    // Take may have no chunk to give; callers see that as null.
    if (!pChunk) return nullptr;
    m_Feeder.Fill(pChunk, kSize);
    m_Pool.Allocator()->AppendSample(pChunk);
    m_Pool.Allocator()->Advance(0);
    BYTE* p = nullptr;
    pChunk->GetPointer(&p);
    // Gives up the local reference. The window keeps its own, so the returned address stays good
    // until the window advances, and the chunk's count settles at 1.
    pChunk->Release();
    return p;
  }

  // Must stay declared before m_Feeder, which is built from it: members are initialised in order
  // of declaration.
  ChunkPool m_Pool{kChunks, kSize};
  Feeder m_Feeder{m_Pool};
  CMediaType m_Video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, {9, 8, 7});
  CMediaType m_Audio = MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload, {});
  TestSourceFilter* m_pSource = nullptr;
  CTestSinkFilter* m_pSink = nullptr;
  CFilterGraph* m_pGraph = nullptr;
};

struct NegotiationCase {
  // Lets the test framework print the case by name instead of dumping its bytes.
  friend std::ostream& operator<<(std::ostream& os, const NegotiationCase& c) { return os << c.name; }
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*configure)(CTestSinkFilter* pSink);
  int iExpectedType;  // -1: no connection
};

class PinNegotiation : public ConnectedPinTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(PinNegotiation, ConnectsWithAnOfferedTypeAndImposesAReadOnlySubAllocator) {
  const NegotiationCase& c = GetParam();
  // Has to run before Connect, since the sink is asked about types only during the negotiation.
  c.configure(m_pSink);
  HRESULT hr = Connect();
  if (c.iExpectedType < 0) {
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(Pin()->IsConnected());
    // A failed negotiation must not leave a sub-allocator behind on the pin.
    EXPECT_EQ(Pin()->GetSubAllocator(), nullptr);
    return;
  }
  ASSERT_EQ(hr, S_OK);
  // The call fills in a copy whose format block belongs to the caller, hence the FreeMediaType
  // after the comparison.
  AM_MEDIA_TYPE mt = {};
  ASSERT_EQ(Pin()->GetSink()->ConnectionMediaType(&mt), S_OK);
  EXPECT_TRUE(CMediaType(mt) == (c.iExpectedType == 0 ? m_Video : m_Audio));
  FreeMediaType(mt);

  CSubAllocator* pSub = Pin()->GetSubAllocator();
  ASSERT_NE(pSub, nullptr);
  EXPECT_EQ(m_pSink->NotifiedAllocator(), static_cast<IMemAllocator*>(pSub));
  EXPECT_EQ(m_pSink->NotifiedReadOnly(), TRUE);
  ALLOCATOR_PROPERTIES properties = {};
  ASSERT_EQ(static_cast<IMemAllocator*>(pSub)->GetProperties(&properties), S_OK);
  // These figures are the pin's own and do not follow the pool, which here has 8 chunks of 4096
  // bytes: samples point into chunks instead of owning buffers.
  EXPECT_EQ(properties.cBuffers, 100);
  EXPECT_EQ(properties.cbBuffer, 65536);
  EXPECT_EQ(properties.cbAlign, 1);
  EXPECT_EQ(properties.cbPrefix, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, PinNegotiation,
    ::testing::Values(NegotiationCase{"any_type_takes_the_first", [](CTestSinkFilter* p) { p->AcceptAll(); }, 0},
                      NegotiationCase{"audio_only_takes_the_second",
                                      [](CTestSinkFilter* p) { p->AcceptOnly(MEDIATYPE_Audio); }, 1},
                      NegotiationCase{"a_type_the_pin_never_offered",
                                      [](CTestSinkFilter* p) {
                                        p->AcceptOnly(MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload);
                                        // The sink would take this type itself, but the pin
                                        // accepts just the types on its list, so the subtype
                                        // MPEG1Payload gets no connection although one side
                                        // proposes it.
                                        p->AddOfferedType(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, {}));
                                      },
                                      -1},
                      NegotiationCase{"nothing", [](CTestSinkFilter* p) { p->AcceptNone(); }, -1}),
    [](const ::testing::TestParamInfo<NegotiationCase>& info) { return std::string(info.param.name); });

// The graph is never paused here, and a connection alone does not give the pin a queue. End of
// stream and begin flush return S_OK yet must not reach the sink.
TEST_F(ConnectedPinTest, DropsPayloadsWhileItHasNoQueue) {
  ASSERT_EQ(Connect(), S_OK);
  BYTE* pChunk = AppendChunk();
  ASSERT_NE(pChunk, nullptr);
  EXPECT_EQ(Pin()->DeliverPayload(pChunk, 100, 0, TRUE), S_FALSE);
  EXPECT_EQ(m_Pool.References(0), 1);  // the window's only
  EXPECT_EQ(Pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(Pin()->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(m_pSink->EndOfStreamCount(), 0);
  EXPECT_EQ(m_pSink->BeginFlushCount(), 0);
}

// Offsets count from the start of the first chunk and may exceed kSize, as the two chunks lie back
// to back in memory.
struct PayloadCase {
  LONG lOffset;  // into the chunk
  LONG lLength;
  REFERENCE_TIME rtTime;
  BOOL bTimeValid;
};

TEST_F(ConnectedPinTest, DeliversSamplesThatPointIntoTheChunksWithTimesAndMarks) {
  ASSERT_EQ(Connect(), S_OK);
  m_pSink->SetHoldSamples(true);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  BYTE* pFirst = AppendChunk();
  BYTE* pSecond = AppendChunk();
  // The third and fourth payloads depend on this. The third starts at 4086 and is 110 bytes long,
  // so 10 bytes lie in the first chunk and 100 in the second; the fourth starts at 4296, inside
  // the second.
  ASSERT_EQ(pSecond, pFirst + kSize);

  const PayloadCase payloads[] = {
      {0, 100, 900000, TRUE},
      {100, 2000, 0, FALSE},
      {kSize - 10, 110, 1234567, TRUE},  // runs on into the second chunk
      {kSize + 200, 0, 5, TRUE},
  };
  for (const PayloadCase& p : payloads) {
    EXPECT_EQ(Pin()->GetSink()->Deliver(pFirst + p.lOffset, p.lLength, p.rtTime, p.bTimeValid), S_OK);
  }
  // Four payloads do not fill a batch, so without this request they would stay in the pin and the
  // wait would fail.
  Pin()->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForSamples(4));

  std::vector<CReceivedSample> samples = m_pSink->Samples();
  ASSERT_EQ(samples.size(), 4u);
  for (size_t i = 0; i < samples.size(); i++) {
    const PayloadCase& p = payloads[i];
    const CReceivedSample& s = samples[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.pData, pFirst + p.lOffset) << "no copy: the sample points into the chunk";
    EXPECT_EQ(s.cbData, p.lLength);
    EXPECT_EQ(s.bytes, std::vector<BYTE>(pFirst + p.lOffset, pFirst + p.lOffset + p.lLength));
    EXPECT_EQ(s.bTimeValid, p.bTimeValid == TRUE);
    // On this plain entry the sync mark follows the time: a payload with a valid time is a sync
    // point, one without is not.
    EXPECT_EQ(s.bSyncPoint, p.bTimeValid == TRUE);
    if (p.bTimeValid) {
      EXPECT_TRUE(s.bStopValid);
      EXPECT_EQ(s.rtStart, p.rtTime);
      // The stop time is one unit after the start, so a payload at 900000 ends at 900001.
      EXPECT_EQ(s.rtStop, p.rtTime + 1);
    }
    EXPECT_EQ(s.bDiscontinuity, i == 0);
  }
  std::vector<CSegmentCall> segments = m_pSink->Segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].tStart, 0);
  EXPECT_EQ(segments[0].tStop, kSegmentStop);
  EXPECT_EQ(segments[0].dRate, 1.0);
  std::vector<SinkEventKind> kinds = m_pSink->EventKinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], SinkEventKind::NewSegment);

  // Each sample holds the chunk of its first byte: three on the first, one on the second.
  EXPECT_EQ(m_Pool.References(0), 1 + 3);
  // The sample here is the empty payload at 4296: zero length still takes a reference. The payload
  // that crosses the border counts on the first chunk alone, though 100 of its bytes are in this
  // one.
  EXPECT_EQ(m_Pool.References(1), 1 + 1);
  m_pSink->ReleaseHeldSamples();
  m_Pool.Allocator()->AdvanceAll();
  // The queue's thread lets go of its own references just after the sink has taken the
  // samples, so the last chunks may come back a moment later.
  for (int i = 0; i < 10000 && m_Pool.FreeCount() != kChunks; ++i) Sleep(1);
  EXPECT_EQ(m_Pool.FreeCount(), kChunks) << "every chunk back on the free list";
}

// H.264 and HEVC payloads carry the sync points the parser found, whatever their times, and
// a type change travels with its sample, in both delivery forms.
TEST_F(ConnectedPinTest, AccessUnitsCarryTheirSyncPointsAndTypeChanges) {
  ASSERT_EQ(Connect(), S_OK);
  m_pSink->SetHoldSamples(true);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  BYTE* pChunk = AppendChunk();
  ASSERT_NE(pChunk, nullptr);
  const CMediaType changed = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, {1, 2, 3, 4});
  CSampleSink* pSink = Pin()->GetSink();
  EXPECT_EQ(pSink->DeliverAccessUnit(pChunk, 10, 1000, TRUE, TRUE, nullptr), S_OK);
  EXPECT_EQ(pSink->DeliverAccessUnit(pChunk + 10, 10, 2000, TRUE, FALSE, nullptr), S_OK);
  // Has no valid time but is a sync point, the reverse of the call before it, so the mark cannot
  // have been derived from the time.
  EXPECT_EQ(pSink->DeliverAccessUnit(pChunk + 20, 10, 0, FALSE, TRUE, &changed), S_OK);
  std::vector<BYTE> owned(40, 0x5A);
  // Delivers from offset 4 of the 40 bytes, so the sink gets 36. The pin takes over the contents
  // and leaves the caller's vector empty.
  EXPECT_EQ(pSink->DeliverOwnedAccessUnit(&owned, 4, 3000, TRUE, FALSE, FALSE, &changed), S_OK);
  EXPECT_TRUE(owned.empty());
  Pin()->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForSamples(4));

  const std::vector<CReceivedSample> samples = m_pSink->Samples();
  ASSERT_EQ(samples.size(), 4u);
  const bool sync[] = {true, false, true, false};
  // The sink records the subtype of a type change; GUID_NULL stands for a sample that carried
  // none.
  const GUID types[] = {GUID_NULL, GUID_NULL, MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_MPEG2_VIDEO};
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].bSyncPoint, sync[i]);
    EXPECT_EQ(samples[i].typeChange, types[i]);
  }
  EXPECT_EQ(samples[3].bytes, std::vector<BYTE>(36, 0x5A));
  EXPECT_FALSE(samples[2].bTimeValid);
  // The held-back count is the pin's, for the statistics.
  pSink->CountHeldBeforeRap();
  pSink->CountHeldBeforeRap();
  EXPECT_EQ(Pin()->GetCounters().heldBeforeRap.Read(), 2u);
  m_pSink->ReleaseHeldSamples();
}

TEST_F(ConnectedPinTest, MarksTheFirstPayloadOfEveryRunButSendsOneNewSegmentInItsLife) {
  ASSERT_EQ(Connect(), S_OK);
  BYTE* pChunk = AppendChunk();
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(run);
    ASSERT_EQ(m_pGraph->Pause(), S_OK);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Pin()->DeliverPayload(pChunk + i, 1, i, TRUE), S_OK);
    Pin()->SendAnyway();
    // The sink's records are not cleared between runs, so the target grows by 3: 3, 6, 9. The wait
    // has to precede Stop, which would discard payloads still waiting.
    ASSERT_TRUE(m_pSink->WaitForSamples(3 * (run + 1)));
    ASSERT_EQ(m_pGraph->Stop(), S_OK);
  }
  std::vector<CReceivedSample> samples = m_pSink->Samples();
  ASSERT_EQ(samples.size(), 9u);
  // Three payloads per run put the marks at 0, 3 and 6, while the single segment belongs to the
  // first run.
  for (size_t i = 0; i < samples.size(); i++) EXPECT_EQ(samples[i].bDiscontinuity, i % 3 == 0) << i;
  EXPECT_EQ(m_pSink->Segments().size(), 1u);
}

TEST_F(ConnectedPinTest, SendsFullBatchesByThemselvesAndPartialOnesOnSendAnyway) {
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  BYTE* pChunk = AppendChunk();
  // The first payload brings the new segment; start counting batches after it.
  ASSERT_EQ(Pin()->DeliverPayload(pChunk, 1, 0, TRUE), S_OK);
  Pin()->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForSamples(1));
  m_pSink->ClearRecords();

  for (int i = 0; i < 49; i++) ASSERT_EQ(Pin()->DeliverPayload(pChunk + i, 1, i, TRUE), S_OK);
  // 49 payloads are one short of a full batch and need the request to leave.
  Pin()->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForBatches(1));
  // The fiftieth payload fills the batch, which must then go without any SendAnyway.
  for (int i = 0; i < 50; i++) ASSERT_EQ(Pin()->DeliverPayload(pChunk + i, 2, i, TRUE), S_OK);
  ASSERT_TRUE(m_pSink->WaitForBatches(2));
  ASSERT_TRUE(m_pSink->WaitForSamples(99));
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(m_pSink->BatchSizes(), (std::vector<LONG>{49, 50}));
  EXPECT_EQ(m_pSink->SampleCount(), 99u);
}

TEST_F(ConnectedPinTest, EndOfStreamFollowsTheQueuedSamplesAndAFlushDropsLaterOnes) {
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  BYTE* pChunk = AppendChunk();
  for (int i = 0; i < 3; i++) ASSERT_EQ(Pin()->DeliverPayload(pChunk + i, 1, i, TRUE), S_OK);
  // No SendAnyway comes before this: end of stream itself has to push out the three waiting
  // payloads and then follow them.
  EXPECT_EQ(Pin()->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(m_pSink->WaitForEndOfStream());
  EXPECT_EQ(m_pSink->EventKinds(),
            (std::vector<SinkEventKind>{SinkEventKind::NewSegment, SinkEventKind::Sample, SinkEventKind::Sample,
                                        SinkEventKind::Sample, SinkEventKind::EndOfStream}));

  EXPECT_EQ(Pin()->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(m_pSink->BeginFlushCount(), 1);
  // S_FALSE means dropped, not failed; the same answer as from a pin without a connection.
  EXPECT_EQ(Pin()->DeliverPayload(pChunk, 1, 0, TRUE), S_FALSE);
  Pin()->SendAnyway();
  EXPECT_EQ(m_pSink->SampleCount(), 3u);
  EXPECT_EQ(m_Pool.References(0), 1) << "the dropped sample gave its chunk back";
}

// The payloads of a chunk wait in the pin for the send request; whatever ends the stream
// before it comes gives their chunks back, and nothing of them reaches downstream.
TEST_F(ConnectedPinTest, PayloadsWaitingForTheSendRequestGoBackWhenAFlushOrAStopComesFirst) {
  ASSERT_EQ(Connect(), S_OK);
  BYTE* pChunk = AppendChunk();
  struct Case {
    const char* name;
    bool bFlush;  // else the graph stops
  } cases[] = {{"begin flush", true}, {"stop", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flush case never sends an end flush, so the stop and this new pause together must make
    // the pin accept payloads again. Otherwise the second case would get S_FALSE on its first
    // delivery.
    ASSERT_EQ(m_pGraph->Pause(), S_OK);
    // The first run's first payload brings the new segment; let it go first.
    ASSERT_EQ(Pin()->DeliverPayload(pChunk, 1, 0, TRUE), S_OK);
    Pin()->SendAnyway();
    ASSERT_TRUE(m_pSink->WaitForSamples(1));
    // The queue's thread lets go of the sample just after the sink has had it.
    for (int i = 0; i < 10000 && m_Pool.References(0) != 1; ++i) Sleep(1);
    m_pSink->ClearRecords();

    for (int i = 0; i < 7; i++) ASSERT_EQ(Pin()->DeliverPayload(pChunk + i, 1, i, TRUE), S_OK);
    // Seven is well below a full batch, so all of them wait in the pin, each with a reference of
    // its own: 1 for the window plus 7.
    EXPECT_EQ(m_Pool.References(0), 1 + 7);
    if (c.bFlush) {
      EXPECT_EQ(Pin()->DeliverBeginFlush(), S_OK);
      // The chunks must be back by the time DeliverBeginFlush returns, so there is no polling
      // here.
      EXPECT_EQ(m_Pool.References(0), 1);
      EXPECT_EQ(Pin()->DeliverPayload(pChunk, 1, 0, TRUE), S_FALSE);
      Pin()->SendAnyway();
    }
    ASSERT_EQ(m_pGraph->Stop(), S_OK);
    EXPECT_EQ(m_Pool.References(0), 1) << "the window's only";
    EXPECT_EQ(m_pSink->SampleCount(), 0u);
  }
}

TEST_F(ConnectedPinTest, RemembersADownstreamFailure) {
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  m_pSink->SetReceiveResult(E_FAIL);
  BYTE* pChunk = AppendChunk();
  // S_OK says that the pin took the payload, not that the sink accepted it; the sink's failure can
  // show only on a later call.
  ASSERT_EQ(Pin()->DeliverPayload(pChunk, 1, 0, TRUE), S_OK);
  Pin()->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForRefused(1));
  // The failure reaches the queue once the batch call has returned.
  HRESULT hr = S_OK;
  // Keeps offering batches of one payload until the failure comes back through DeliverPayload,
  // with a pause of a millisecond between tries and a limit of 1000.
  for (int i = 0; i < 1000 && hr == S_OK; i++) {
    hr = Pin()->DeliverPayload(pChunk, 1, 0, TRUE);
    Pin()->SendAnyway();
    if (hr == S_OK) Sleep(1);
  }
  EXPECT_EQ(hr, E_FAIL);
  ASSERT_EQ(m_pGraph->Stop(), S_OK);
  EXPECT_EQ(m_Pool.References(0), 1) << "refused samples gave their chunk back";
}

// A batch that the queue refuses at the hand-off (it remembers the sink's failure) goes back
// unsent: its payloads count as refused, not as delivered.
TEST_F(ConnectedPinTest, ABatchTheQueueRefusesCountsAsRefused) {
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  m_pSink->SetReceiveResult(E_FAIL);
  BYTE* pChunk = AppendChunk();
  for (int i = 0; i < 5; i++) ASSERT_EQ(Pin()->DeliverPayload(pChunk + i, 1, i, TRUE), S_OK);
  Pin()->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForRefused(1));
  // The queue remembers the failure before the samples go back to the chunk.
  for (int i = 0; i < 10000 && m_Pool.References(0) != 1; ++i) Sleep(1);
  ASSERT_EQ(m_Pool.References(0), 1);

  // These still get S_OK although the queue already knows of the failure: they merely wait in the
  // pin, which meets the refusal when SendAnyway hands the batch over.
  for (int i = 0; i < 7; i++) ASSERT_EQ(Pin()->DeliverPayload(pChunk + i, 3, i, TRUE), S_OK);
  Pin()->SendAnyway();
  CStreamOutputPin::Counters& counters = Pin()->GetCounters();
  // The first five count as delivered because they were offered to the sink, even though it failed
  // them. The seven later ones add 7 to refused, which counts payloads, and none of their 21 bytes
  // to bytes.
  EXPECT_EQ(counters.packets.Read(), 5u);
  EXPECT_EQ(counters.bytes.Read(), 5u);
  EXPECT_EQ(counters.refused.Read(), 7u);
  EXPECT_EQ(m_Pool.References(0), 1) << "the refused batch gave its chunk back";
}

// A batch that the queue took while the sink was still busy with the one before, and that
// comes after a batch the sink failed, is never offered downstream: it counts as refused,
// not as delivered, whichever way the threads meet (refused at the hand-off, or let go
// behind the failure).
TEST_F(ConnectedPinTest, ABatchQueuedBehindAFailureCountsAsRefused) {
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  BYTE* pChunk = AppendChunk();
  // The sink takes the first batch and then sleeps, so that the next two are usually
  // queued meanwhile; it fails every later one.
  m_pSink->SetDelayPerSample(300);
  ASSERT_EQ(Pin()->DeliverPayload(pChunk, 2, 0, TRUE), S_OK);
  Pin()->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForSamples(1));
  // Set only after the first sample has arrived, so that the first batch is recorded as received
  // and the failure falls on the second.
  m_pSink->SetReceiveResult(E_FAIL);
  for (int i = 0; i < 2; i++) {
    // The result is left unchecked because it depends on timing: the pin may or may not have
    // learned of the failure by now.
    Pin()->DeliverPayload(pChunk + i, 3, i, TRUE);
    Pin()->SendAnyway();
  }
  ASSERT_TRUE(m_pSink->WaitForRefused(1));
  // Every sample is back once the queue has let go of the batch behind the failure.
  for (int i = 0; i < 10000 && m_Pool.References(0) != 1; ++i) Sleep(1);
  ASSERT_EQ(m_Pool.References(0), 1);
  ASSERT_EQ(m_pGraph->Stop(), S_OK);

  CStreamOutputPin::Counters& counters = Pin()->GetCounters();
  EXPECT_EQ(counters.packets.Read(), 2u) << "the first two were offered to the sink";
  // 2 bytes from the first payload and 3 from the second; the third, also 3 bytes, was never
  // offered.
  EXPECT_EQ(counters.bytes.Read(), 5u);
  EXPECT_EQ(counters.refused.Read(), 1u);
}

TEST_F(ConnectedPinTest, TheSubAllocatorOutlivesTheConnectionUntilItsLastSampleComesBack) {
  ASSERT_EQ(Connect(), S_OK);
  m_pSink->SetHoldSamples(true);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  BYTE* pChunk = AppendChunk();
  for (int i = 0; i < 5; i++) ASSERT_EQ(Pin()->DeliverPayload(pChunk + i, 1, i, TRUE), S_OK);
  Pin()->SendAnyway();
  ASSERT_TRUE(m_pSink->WaitForSamples(5));
  ASSERT_EQ(m_pGraph->Stop(), S_OK);

  // Remembers where the log stands, so that lines written by earlier steps or tests are not
  // counted.
  const size_t lLogStart = MainLogLines().size();
  Pin()->GetSubAllocator()->ReleaseSamples();
  ASSERT_EQ(m_pGraph->Disconnect(m_pSink->GetInputPin()), S_OK);
  // Disconnect undoes one end only, so each pin needs its own call.
  ASSERT_EQ(m_pGraph->Disconnect(Pin()), S_OK);
  EXPECT_EQ(Pin()->GetSubAllocator(), nullptr);
  EXPECT_EQ(CountLines(MainLogLines(), MSG_SUBALLOCATOR_GONE, lLogStart), 0);

  // The five held samples are the last thing keeping the sub-allocator alive. Letting go of them
  // must log five deletions and then its end, once, although the pin no longer knows it.
  m_pSink->ReleaseHeldSamples();
  std::vector<std::string> lines = MainLogLines();
  EXPECT_EQ(CountLines(lines, MSG_SAMPLE_DELETED, lLogStart), 5);
  EXPECT_EQ(CountLines(lines, MSG_SUBALLOCATOR_GONE, lLogStart), 1);
  m_Pool.Allocator()->AdvanceAll();
  EXPECT_EQ(m_Pool.FreeCount(), kChunks);
}

}  // namespace
