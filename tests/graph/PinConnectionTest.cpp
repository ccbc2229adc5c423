// Connecting an output pin to the test sink through the minimal graph: type negotiation,
// the allocator decision, failures that break the connection again, and disconnection.
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <cstring>

#include "TestSourceFilter.h"
#include "common/LeakCheckedTest.h"
#include "common/TestSinkFilter.h"
#include "graph/FilterGraph.h"

namespace {

// Connects a scripted source pin to the recording sink and checks both ends after each step.
// Connect goes through the graph to the output pin, which proposes media types, asks the sink
// about them and then settles the allocator; the pins and the sink record these calls for
// comparison. The two ends are disconnected separately and only while their filters are stopped,
// so tests that connect repeatedly stop first and then disconnect both. Further tests cover stream
// calls, streaming states, pin information and the media type enumerator.
class PinConnectionTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_EQ(CFilterGraph::Create(&m_pGraph), S_OK);
    m_pSource = CTestSourceFilter::Create(1);
    m_pSink = CTestSinkFilter::Create();
    ASSERT_EQ(m_pGraph->AddFilter(m_pSource, L"source"), S_OK);
    ASSERT_EQ(m_pGraph->AddFilter(m_pSink, L"sink"), S_OK);
    // Borrowed from the source and not released in TearDown; it is valid as long as the source
    // lives.
    m_pOut = m_pSource->OutputPin(0);
  }

  // Gives back the references the fixture got from the three Create calls.
  void TearDown() override {
    m_pSource->Release();
    m_pSink->Release();
    m_pGraph->Release();
    LeakCheckedTest::TearDown();
  }

  // Null leaves the choice of type to the two pins; a type given here restricts the attempt to it.
  HRESULT Connect(const AM_MEDIA_TYPE* pmt = nullptr) {
    return m_pGraph->ConnectDirect(m_pOut, m_pSink->GetInputPin(), pmt);
  }

  // Builds complete types with MakeTestType, so two types made from the same major type compare
  // equal as a whole.
  static std::vector<CMediaType> Types(const std::vector<GUID>& majortypes) {
    std::vector<CMediaType> types;
    for (const GUID& major : majortypes) types.push_back(MakeTestType(major));
    return types;
  }

  // Reduces recorded types to their major types, so that a list of proposals can be compared in
  // order with a table row.
  static std::vector<GUID> Majors(const std::vector<CMediaType>& types) {
    std::vector<GUID> majors;
    for (const CMediaType& mt : types) majors.push_back(mt.majortype);
    return majors;
  }

  CFilterGraph* m_pGraph = nullptr;
  CTestSourceFilter* m_pSource = nullptr;
  CTestSinkFilter* m_pSink = nullptr;
  CTestOutputPin* m_pOut = nullptr;
};

// One negotiation: what each side offers and accepts, the outcome, and the exact calls that lead
// to it. The check lists are compared in order, so they also fix who is asked first and who is not
// asked at all.
struct NegotiationCase {
  const char* name;
  std::vector<GUID> sourceOffers;
  std::vector<GUID> sourceAccepts;  // empty: all
  std::vector<GUID> sinkOffers;
  const GUID* sinkAccepts;  // null: all
  HRESULT expected;
  GUID expectedType;                       // when connected
  std::vector<GUID> expectedSourceChecks;  // the source pin's CheckMediaType calls
  std::vector<GUID> expectedSinkChecks;    // the sink's CheckMediaType calls
  int expectedBreaks;                      // one per failed attempt
};

// Third row traced: the source's Video passes its own check but the sink refuses it, the sink's
// Audio fails the source's check and so is not put to the sink, and Stream suits both. The source
// has checked V, A, S, the sink V, S, and two attempts were broken off.
TEST_F(PinConnectionTest, NegotiationTriesOwnTypesFirstThenTheReceivingPins) {
  const GUID& V = MEDIATYPE_Video;
  const GUID& A = MEDIATYPE_Audio;
  const GUID& S = MEDIATYPE_Stream;
  const NegotiationCase cases[] = {
      {"the first own type is taken", {V, A}, {}, {S}, nullptr, S_OK, V, {V}, {V}, 0},
      {"a type the sink refuses is skipped", {V, A}, {}, {S}, &A, S_OK, A, {V, A}, {V, A}, 1},
      {"the sink's types after our own", {V}, {V, S}, {A, S}, &S, S_OK, S, {V, A, S}, {V, S}, 2},
      {"nothing acceptable", {V}, {V}, {A}, &A, VFW_E_NO_ACCEPTABLE_TYPES, GUID_NULL, {V, A}, {V}, 2},
      {"no types at all", {}, {}, {}, nullptr, VFW_E_NO_ACCEPTABLE_TYPES, GUID_NULL, {}, {}, 0},
  };
  for (const NegotiationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The source pin is reused for all rows, so its script and its records are set afresh each
    // time.
    m_pOut->m_OwnTypes = Types(c.sourceOffers);
    m_pOut->m_AcceptedMajorTypes = c.sourceAccepts;
    m_pOut->m_Checked.clear();
    m_pOut->m_nBreakConnect = 0;
    m_pSink->ClearRecords();
    for (const CMediaType& mt : Types(c.sinkOffers)) m_pSink->AddOfferedType(mt);
    if (c.sinkAccepts) {
      // Refuses every other major type, while the null case below lifts the restriction.
      m_pSink->AcceptOnly(*c.sinkAccepts);
    } else {
      m_pSink->AcceptAll();
    }

    EXPECT_EQ(Connect(), c.expected);
    EXPECT_EQ(m_pOut->m_Checked, c.expectedSourceChecks);
    EXPECT_EQ(Majors(m_pSink->ProposedTypes()), c.expectedSinkChecks);
    EXPECT_EQ(m_pOut->m_nBreakConnect, c.expectedBreaks);
    // Both ends must agree: a failed negotiation may not leave one of them connected.
    const BOOL bConnected = c.expected == S_OK;
    EXPECT_EQ(m_pOut->IsConnected(), bConnected);
    EXPECT_EQ(m_pSink->InputPin()->IsConnected(), bConnected);
    if (bConnected) {
      EXPECT_EQ(m_pOut->CurrentMediaType().majortype, c.expectedType);
      EXPECT_EQ(m_pSink->InputPin()->CurrentMediaType().majortype, c.expectedType);
      // Compares the whole type, not just its major type, so both ends must have stored the same
      // subtype and format too.
      EXPECT_TRUE(m_pOut->CurrentMediaType() == m_pSink->InputPin()->CurrentMediaType());
      // Disconnect clears just the pin it is called on, so both ends are told before the sink is
      // replaced.
      EXPECT_EQ(m_pOut->Disconnect(), S_OK);
      EXPECT_EQ(m_pSink->GetInputPin()->Disconnect(), S_OK);
    }
    // A fresh sink for the next case: its offered types only grow.
    m_pGraph->RemoveFilter(m_pSink);
    m_pSink->Release();
    m_pSink = CTestSinkFilter::Create();
    ASSERT_EQ(m_pGraph->AddFilter(m_pSink, L"sink"), S_OK);
  }
}

// A complete type is proposed even when the pin does not offer it: Stream reaches the sink
// although the source lists Video and Audio. A partial type acts as a filter on the candidates, so
// Video is passed over without asking the sink.
TEST_F(PinConnectionTest, AGivenTypeIsTheOnlyOneTried) {
  m_pOut->m_OwnTypes = Types({MEDIATYPE_Video, MEDIATYPE_Audio});
  struct Case {
    const char* name;
    CMediaType type;
    const GUID* sinkAccepts;
    HRESULT expected;
    std::vector<GUID> expectedSinkChecks;
  };
  CMediaType partialAudio(&MEDIATYPE_Audio);  // no subtype or format type: a pattern
  // The refused row expects VFW_E_TYPE_NOT_ACCEPTED, the answer for one definite type, and not
  // VFW_E_NO_ACCEPTABLE_TYPES, which negotiation gives when it runs out of candidates.
  const Case cases[] = {
      {"fully given and accepted", MakeTestType(MEDIATYPE_Audio), nullptr, S_OK, {MEDIATYPE_Audio}},
      {"fully given and refused",
       MakeTestType(MEDIATYPE_Stream),
       &MEDIATYPE_Audio,
       VFW_E_TYPE_NOT_ACCEPTED,
       {MEDIATYPE_Stream}},
      {"partial: only matching candidates", partialAudio, nullptr, S_OK, {MEDIATYPE_Audio}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_pSink->ClearRecords();
    if (c.sinkAccepts) {
      m_pSink->AcceptOnly(*c.sinkAccepts);
    } else {
      m_pSink->AcceptAll();
    }
    EXPECT_EQ(Connect(&c.type), c.expected);
    EXPECT_EQ(Majors(m_pSink->ProposedTypes()), c.expectedSinkChecks);
    if (c.expected == S_OK) {
      EXPECT_EQ(m_pOut->CurrentMediaType().majortype, MEDIATYPE_Audio);
      // A partial type picks the pin's own full type.
      EXPECT_TRUE(m_pOut->CurrentMediaType() == MakeTestType(MEDIATYPE_Audio));
      // Both ends must be free again, or the next row would fail with VFW_E_ALREADY_CONNECTED.
      m_pOut->Disconnect();
      m_pSink->GetInputPin()->Disconnect();
    }
  }
}

// Follows the allocator from the connection to the first sample: chosen from the peer, sized once,
// announced once, committed by Pause and decommitted by Stop.
TEST_F(PinConnectionTest, CompleteConnectDecidesTheAllocatorAndTellsThePeer) {
  m_pOut->m_OwnTypes = Types({MEDIATYPE_Video});
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_EQ(m_pOut->m_nCompleteConnect, 1);
  EXPECT_EQ(m_pOut->m_nDecideBufferSize, 1);

  // The sink's own allocator, sized by DecideBufferSize, announced as not read-only.
  IMemAllocator* pSinkAllocator = nullptr;
  // GetAllocator hands out a reference, balanced by the Release after the properties have been
  // read.
  ASSERT_EQ(m_pSink->InputPin()->GetAllocator(&pSinkAllocator), S_OK);
  EXPECT_EQ(m_pOut->Allocator(), pSinkAllocator);
  EXPECT_EQ(m_pOut->m_pSizedAllocator, pSinkAllocator);
  EXPECT_EQ(m_pSink->NotifiedAllocator(), pSinkAllocator);
  EXPECT_EQ(m_pSink->NotifiedReadOnly(), FALSE);
  EXPECT_EQ(m_pSink->NotifyAllocatorCount(), 1);
  ALLOCATOR_PROPERTIES props;
  ASSERT_EQ(pSinkAllocator->GetProperties(&props), S_OK);
  // What the allocator ended up with must equal what the pin's DecideBufferSize asked for.
  EXPECT_EQ(props.cBuffers, m_pOut->m_Request.cBuffers);
  EXPECT_EQ(props.cbBuffer, m_pOut->m_Request.cbBuffer);
  pSinkAllocator->Release();

  // Active commits it: samples can be had and delivered; Inactive decommits it.
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  IMediaSample* pSample = nullptr;
  ASSERT_EQ(m_pOut->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0), S_OK);
  BYTE* pData = nullptr;
  pSample->GetPointer(&pData);
  std::memcpy(pData, "abc", 3);
  pSample->SetActualDataLength(3);
  EXPECT_EQ(m_pOut->Deliver(pSample), S_OK);
  // Deliver leaves the caller's reference alone, unlike COutputQueue::Receive, so it has to be
  // released here.
  pSample->Release();
  EXPECT_EQ(m_pSink->ReceivedBytes(), (std::vector<BYTE>{'a', 'b', 'c'}));
  ASSERT_EQ(m_pGraph->Stop(), S_OK);
  pSample = nullptr;
  // A decommitted allocator fails at once instead of waiting for a free buffer.
  EXPECT_EQ(m_pOut->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
}

// Each row sets up one obstacle and names the error it must produce.
struct ConnectFailureCase {
  const char* name;
  HRESULT hrDecideBufferSize;
  bool bConnectTwice;
  bool bPaused;
  bool bToOutputPin;
  HRESULT expected;
};

// A failed attempt must change nothing: no half-made connection, no allocator kept, and in the
// first row the existing connection stays as it was.
TEST_F(PinConnectionTest, ConnectFailuresLeaveBothSidesUnconnected) {
  const ConnectFailureCase cases[] = {
      {"already connected", S_OK, true, false, false, VFW_E_ALREADY_CONNECTED},
      {"filter not stopped", S_OK, false, true, false, VFW_E_NOT_STOPPED},
      {"output to output", S_OK, false, false, true, VFW_E_INVALID_DIRECTION},
      {"the allocator decision fails", E_OUTOFMEMORY, false, false, false, E_OUTOFMEMORY},
  };
  for (const ConnectFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_pOut->m_OwnTypes = Types({MEDIATYPE_Video, MEDIATYPE_Audio});
    // Set in every row, because the pin is shared and the failure would otherwise carry over.
    m_pOut->m_hrDecideBufferSize = c.hrDecideBufferSize;
    m_pSink->ClearRecords();
    CTestSourceFilter* pOther = CTestSourceFilter::Create(1);
    if (c.bConnectTwice) {
      ASSERT_EQ(Connect(), S_OK);
    }
    // Pauses the source alone; one filter that is not stopped is enough to refuse the connection.
    if (c.bPaused) m_pSource->Pause();

    const HRESULT hr = c.bToOutputPin ? m_pOut->Connect(pOther->OutputPin(0), nullptr) : Connect();
    EXPECT_EQ(hr, c.expected);
    // Just the row that connects beforehand may find the pins connected, through its first and
    // successful call.
    EXPECT_EQ(m_pOut->IsConnected(), c.bConnectTwice);
    EXPECT_EQ(m_pSink->InputPin()->IsConnected(), c.bConnectTwice);
    EXPECT_FALSE(pOther->OutputPin(0)->IsConnected());
    if (!c.bConnectTwice) {
      EXPECT_EQ(m_pOut->Allocator(), nullptr);
      // In the last row sizing fails before the sink is told of any allocator, so the sink has
      // nothing to undo.
      EXPECT_EQ(m_pSink->NotifyAllocatorCount(), 0);
    }

    // Stop comes first, since a paused filter's pin refuses to disconnect. The results are ignored
    // because most rows have nothing connected.
    m_pSource->Stop();
    m_pOut->Disconnect();
    m_pSink->GetInputPin()->Disconnect();
    pOther->Release();
  }
}

// An input pin that takes every type but offers no IMemInputPin.
class CPlainInputPin : public CBasePin {
 public:
  // Built on CBasePin, which does not answer IMemInputPin; that interface comes with
  // CBaseInputPin.
  CPlainInputPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr)
      : CBasePin(TEXT("plain input pin"), pFilter, pLock, phr, L"Plain", PINDIR_INPUT) {}
  // Taking every type makes sure that negotiation is not what fails.
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  // CBasePin leaves the two flush methods to its derived classes, so they must exist for the pin
  // to be created.
  STDMETHODIMP BeginFlush() override { return S_OK; }
  STDMETHODIMP EndFlush() override { return S_OK; }
};

TEST_F(PinConnectionTest, AnOutputPinNeedsThePeersMemInputPin) {
  // A filter without pins of its own, there to own the plain pin.
  CTestSourceFilter* pOwner = CTestSourceFilter::Create(0);
  CCritSec lock;
  HRESULT hr = S_OK;
  {
    // Lives in an inner scope so that it is destroyed before its filter is released and its lock
    // goes away.
    CPlainInputPin plain(pOwner, &lock, &hr);
    m_pOut->m_OwnTypes = Types({MEDIATYPE_Video});
    EXPECT_EQ(m_pOut->Connect(&plain, nullptr), E_NOINTERFACE);
    EXPECT_FALSE(m_pOut->IsConnected());
    EXPECT_FALSE(plain.IsConnected());
    // The attempt had begun when the missing interface was noticed, so it is broken off once and
    // both ends end up free.
    EXPECT_EQ(m_pOut->m_nBreakConnect, 1);
  }
  pOwner->Release();
}

TEST_F(PinConnectionTest, ConnectionMediaType) {
  AM_MEDIA_TYPE mt;
  // Filled with a pattern so that the comparison below can tell a cleared structure from an
  // untouched one. On failure the caller must not be left with a stray format pointer.
  std::memset(&mt, 0xCD, sizeof(mt));
  EXPECT_EQ(m_pOut->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
  const AM_MEDIA_TYPE zero = {};
  EXPECT_EQ(std::memcmp(&mt, &zero, sizeof(mt)), 0);

  m_pOut->m_OwnTypes = Types({MEDIATYPE_Audio});
  ASSERT_EQ(Connect(), S_OK);
  for (IPin* pPin : {static_cast<IPin*>(m_pOut), m_pSink->GetInputPin()}) {
    ASSERT_EQ(pPin->ConnectionMediaType(&mt), S_OK);
    // A copy with a format block of its own, which the caller frees.
    EXPECT_TRUE(CMediaType(mt) == m_pOut->m_OwnTypes[0]);
    // Different addresses show that the format block was copied, so freeing it here leaves the
    // pin's current type and its offered type intact.
    EXPECT_NE(mt.pbFormat, m_pOut->CurrentMediaType().pbFormat);
    EXPECT_NE(mt.pbFormat, m_pOut->m_OwnTypes[0].pbFormat);
    FreeMediaType(mt);
  }
}

TEST_F(PinConnectionTest, DisconnectBreaksTheConnectionOnce) {
  m_pOut->m_OwnTypes = Types({MEDIATYPE_Video});
  ASSERT_EQ(Connect(), S_OK);
  IPin* pPeer = nullptr;
  // ConnectedTo adds a reference to the peer, released after the comparison.
  ASSERT_EQ(m_pOut->ConnectedTo(&pPeer), S_OK);
  EXPECT_EQ(pPeer, m_pSink->GetInputPin());
  pPeer->Release();
  const int breaksBefore = m_pOut->m_nBreakConnect;

  EXPECT_EQ(m_pGraph->Disconnect(m_pOut), S_OK);
  EXPECT_EQ(m_pOut->m_nBreakConnect, breaksBefore + 1);
  EXPECT_EQ(m_pOut->Allocator(), nullptr);
  EXPECT_FALSE(m_pOut->IsConnected());
  // Any value but null will do: it shows that the failing call clears the pointer.
  pPeer = reinterpret_cast<IPin*>(&pPeer);
  EXPECT_EQ(m_pOut->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(pPeer, nullptr);
  // A second Disconnect is not an error, but it reports S_FALSE and does not run BreakConnect
  // again.
  EXPECT_EQ(m_pOut->Disconnect(), S_FALSE);
  EXPECT_EQ(m_pOut->m_nBreakConnect, breaksBefore + 1);

  // The other end stays connected until it is told.
  EXPECT_TRUE(m_pSink->InputPin()->IsConnected());
  EXPECT_EQ(m_pSink->GetInputPin()->Disconnect(), S_OK);
  EXPECT_EQ(m_pSink->GetInputPin()->Disconnect(), S_FALSE);
}

// A pin that goes while still connected gives back its reference on the peer, so that
// the peer's filter is not kept alive by a pin that no longer exists.
TEST_F(PinConnectionTest, APinGoingAwayReleasesThePeerItIsStillConnectedTo) {
  // Reads the reference count: Release returns what is left after undoing the AddRef, so the count
  // itself does not change.
  auto references = [](IBaseFilter* pFilter) {
    pFilter->AddRef();
    return pFilter->Release();
  };
  // A source outside the graph, so that the Release below is the last one and really destroys the
  // pin. The sink's end is disconnected first because its reference on the source's pin would keep
  // the source alive.
  CTestSourceFilter* pSource = CTestSourceFilter::Create(1);
  ASSERT_NE(pSource, nullptr);
  pSource->OutputPin(0)->m_OwnTypes = Types({MEDIATYPE_Video});
  const ULONG nBefore = references(m_pSink);
  ASSERT_EQ(pSource->OutputPin(0)->Connect(m_pSink->GetInputPin(), nullptr), S_OK);
  // Only the sink's end is told: the source's pin still holds the sink's input pin (as
  // its peer and as the IMemInputPin it delivers to).
  EXPECT_EQ(m_pSink->GetInputPin()->Disconnect(), S_OK);
  EXPECT_EQ(references(m_pSink), nBefore + 2);
  // Destroys the source while its pin is still connected; both extra references on the sink must
  // go with it.
  pSource->Release();
  EXPECT_EQ(references(m_pSink), nBefore);
}

// A pin whose filter is paused or running keeps its connection: its allocator is committed
// and its peer may be in the middle of a call. Both ends refuse until their filter stops.
TEST_F(PinConnectionTest, DisconnectWaitsForTheStoppedState) {
  m_pOut->m_OwnTypes = Types({MEDIATYPE_Video});
  ASSERT_EQ(Connect(), S_OK);
  const int breaksBefore = m_pOut->m_nBreakConnect;
  // Goes from paused to running without a stop in between, so the same connection is tested in
  // both states.
  for (bool bRun : {false, true}) {
    SCOPED_TRACE(bRun ? "running" : "paused");
    ASSERT_EQ(bRun ? m_pGraph->Run() : m_pGraph->Pause(), S_OK);
    EXPECT_EQ(m_pOut->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_EQ(m_pSink->GetInputPin()->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_TRUE(m_pOut->IsConnected());
    EXPECT_TRUE(m_pSink->InputPin()->IsConnected());
    EXPECT_NE(m_pOut->Allocator(), nullptr);
    // A refused Disconnect must not have run BreakConnect; the count rises by one after the stop,
    // below.
    EXPECT_EQ(m_pOut->m_nBreakConnect, breaksBefore);
  }
  ASSERT_EQ(m_pGraph->Stop(), S_OK);
  EXPECT_EQ(m_pOut->Disconnect(), S_OK);
  EXPECT_EQ(m_pSink->GetInputPin()->Disconnect(), S_OK);
  EXPECT_EQ(m_pOut->m_nBreakConnect, breaksBefore + 1);
}

// Calls that need an allocator report VFW_E_NO_ALLOCATOR and calls that need a peer report
// VFW_E_NOT_CONNECTED. The pin's own EndOfStream and flush methods are meant for input pins and
// answer E_UNEXPECTED.
TEST_F(PinConnectionTest, UnconnectedOutputPinHasNothingToDeliverTo) {
  struct Case {
    const char* name;
    // A callable and not a result, so that the call is made inside the loop, under the row's trace
    // name.
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  IMediaSample* pNoSample = nullptr;
  const Case cases[] = {
      {"Active", [&] { return m_pOut->Active(); }, VFW_E_NO_ALLOCATOR},
      {"Inactive", [&] { return m_pOut->Inactive(); }, VFW_E_NO_ALLOCATOR},
      {"GetDeliveryBuffer", [&] { return m_pOut->GetDeliveryBuffer(&pNoSample, nullptr, nullptr, 0); },
       VFW_E_NO_ALLOCATOR},
      {"Deliver", [&] { return m_pOut->Deliver(nullptr); }, VFW_E_NOT_CONNECTED},
      {"DeliverEndOfStream", [&] { return m_pOut->DeliverEndOfStream(); }, VFW_E_NOT_CONNECTED},
      {"DeliverBeginFlush", [&] { return m_pOut->DeliverBeginFlush(); }, VFW_E_NOT_CONNECTED},
      {"DeliverEndFlush", [&] { return m_pOut->DeliverEndFlush(); }, VFW_E_NOT_CONNECTED},
      {"DeliverNewSegment", [&] { return m_pOut->DeliverNewSegment(0, 1, 1.0); }, VFW_E_NOT_CONNECTED},
      {"an output pin's own EndOfStream", [&] { return m_pOut->EndOfStream(); }, E_UNEXPECTED},
      {"an output pin's own BeginFlush", [&] { return m_pOut->BeginFlush(); }, E_UNEXPECTED},
      {"an output pin's own EndFlush", [&] { return m_pOut->EndFlush(); }, E_UNEXPECTED},
      {"Notify", [&] { return m_pOut->Notify(m_pSource, Quality{}); }, E_NOTIMPL},
      {"QueryInternalConnections", [&] { return m_pOut->QueryInternalConnections(nullptr, nullptr); }, E_NOTIMPL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
}

TEST_F(PinConnectionTest, StreamCallsReachThePeerInOrder) {
  m_pOut->m_OwnTypes = Types({MEDIATYPE_Video});
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ(m_pGraph->Run(), S_OK);
  // The three values are distinct and not defaults, so the checks at the end show that each
  // reached its own field. They also outlast the flush that follows.
  EXPECT_EQ(m_pOut->DeliverNewSegment(3, 4, 2.0), S_OK);
  EXPECT_EQ(m_pOut->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(m_pOut->DeliverEndFlush(), S_OK);
  EXPECT_EQ(m_pOut->DeliverEndOfStream(), S_OK);
  using K = SinkEventKind;
  EXPECT_EQ(m_pSink->EventKinds(), (std::vector<K>{K::NewSegment, K::BeginFlush, K::EndFlush, K::EndOfStream}));
  EXPECT_EQ(m_pSink->InputPin()->CurrentStartTime(), 3);
  EXPECT_EQ(m_pSink->InputPin()->CurrentStopTime(), 4);
  EXPECT_EQ(m_pSink->InputPin()->CurrentRate(), 2.0);
}

// Walks one pin through its states. Stopped gives VFW_E_WRONG_STATE, flushing S_FALSE, past the
// end of stream VFW_E_RUNTIME_ERROR, and S_OK means that samples are welcome.
TEST_F(PinConnectionTest, InputPinStreamingStates) {
  m_pOut->m_OwnTypes = Types({MEDIATYPE_Video});
  ASSERT_EQ(Connect(), S_OK);
  CTestSinkInputPin* pIn = m_pSink->InputPin();
  EXPECT_EQ(pIn->CheckStreaming(), VFW_E_WRONG_STATE);
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  EXPECT_EQ(pIn->CheckStreaming(), S_OK);
  pIn->BeginFlush();
  EXPECT_EQ(pIn->CheckStreaming(), S_FALSE);
  pIn->EndFlush();
  EXPECT_EQ(pIn->EndOfStream(), S_OK);
  EXPECT_EQ(pIn->CheckStreaming(), VFW_E_RUNTIME_ERROR);
  pIn->BeginFlush();
  pIn->EndFlush();  // a flush ends the end of stream
  EXPECT_EQ(pIn->CheckStreaming(), S_OK);
  // Left open on purpose: no EndFlush follows, so the S_OK after the next Pause must come from the
  // stop.
  pIn->BeginFlush();
  ASSERT_EQ(m_pGraph->Stop(), S_OK);  // Inactive clears the flush
  ASSERT_EQ(m_pGraph->Pause(), S_OK);
  EXPECT_EQ(pIn->CheckStreaming(), S_OK);
  // This answer is what makes an automatic COutputQueue choose a thread for this sink.
  EXPECT_EQ(pIn->ReceiveCanBlock(), S_OK);
  ASSERT_EQ(m_pGraph->Stop(), S_OK);
}

TEST_F(PinConnectionTest, PinInformation) {
  PIN_INFO info;
  ASSERT_EQ(m_pOut->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(m_pSource));
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  EXPECT_STREQ(info.achName, L"Out0");
  info.pFilter->Release();  // QueryPinInfo added one

  LPWSTR pId = nullptr;
  ASSERT_EQ(m_pSink->GetInputPin()->QueryId(&pId), S_OK);
  EXPECT_STREQ(pId, L"In");
  // The id string was allocated for the caller, who frees it with CoTaskMemFree.
  CoTaskMemFree(pId);

  // Starts as the opposite direction, so the check proves that the call wrote it.
  PIN_DIRECTION dir = PINDIR_OUTPUT;
  ASSERT_EQ(m_pSink->GetInputPin()->QueryDirection(&dir), S_OK);
  EXPECT_EQ(dir, PINDIR_INPUT);

  m_pOut->m_AcceptedMajorTypes = {MEDIATYPE_Audio};
  const CMediaType audio = MakeTestType(MEDIATYPE_Audio);
  const CMediaType video = MakeTestType(MEDIATYPE_Video);
  EXPECT_EQ(m_pOut->QueryAccept(&audio), S_OK);
  // A refused type is reported as S_FALSE, so testing with SUCCEEDED would take it for accepted.
  EXPECT_EQ(m_pOut->QueryAccept(&video), S_FALSE);

  // The input pin answers IMemInputPin, the output pin does not.
  IMemInputPin* pMemInput = nullptr;
  EXPECT_EQ(m_pSink->GetInputPin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pMemInput)), S_OK);
  ASSERT_NE(pMemInput, nullptr);
  pMemInput->Release();
  EXPECT_EQ(m_pOut->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pMemInput)), E_NOINTERFACE);
}

// Walks an enumerator through partial fetches, skipping and the end of the list, then changes the
// pin's type version under it. Each type fetched belongs to the caller and is deleted here.
TEST_F(PinConnectionTest, MediaTypeEnumeratorFollowsThePinAndItsTypeVersion) {
  m_pOut->m_OwnTypes = Types({MEDIATYPE_Video, MEDIATYPE_Audio, MEDIATYPE_Stream});
  IEnumMediaTypes* pEnum = nullptr;
  ASSERT_EQ(m_pOut->EnumMediaTypes(&pEnum), S_OK);

  AM_MEDIA_TYPE* types[4] = {};
  ULONG fetched = 0;
  // Four are asked for and three exist: the call delivers the three and says so with S_FALSE, so
  // the count must be read even then.
  EXPECT_EQ(pEnum->Next(4, types, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) {
    EXPECT_TRUE(CMediaType(*types[i]) == m_pOut->m_OwnTypes[i]);
    DeleteMediaType(types[i]);
  }
  EXPECT_EQ(pEnum->Reset(), S_OK);
  EXPECT_EQ(pEnum->Skip(2), S_OK);
  // The count may be null here because a single type is asked for; S_OK already says that it came.
  EXPECT_EQ(pEnum->Next(1, types, nullptr), S_OK);
  EXPECT_EQ(types[0]->majortype, MEDIATYPE_Stream);
  DeleteMediaType(types[0]);
  EXPECT_EQ(pEnum->Skip(1), S_FALSE);

  // From here the enumerator's version is out of date, and Next, Skip and Clone refuse until Reset
  // takes up the new one and starts again at the first type.
  m_pOut->IncrementTypeVersion();
  IEnumMediaTypes* pClone = nullptr;
  EXPECT_EQ(pEnum->Next(1, types, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(pEnum->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(pEnum->Clone(&pClone), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(pClone, nullptr);
  EXPECT_EQ(pEnum->Reset(), S_OK);
  EXPECT_EQ(pEnum->Next(1, types, &fetched), S_OK);
  EXPECT_EQ(types[0]->majortype, MEDIATYPE_Video);
  DeleteMediaType(types[0]);
  ASSERT_EQ(pEnum->Clone(&pClone), S_OK);
  EXPECT_EQ(pClone->Next(1, types, &fetched), S_OK);  // the clone goes on from the same place
  EXPECT_EQ(types[0]->majortype, MEDIATYPE_Audio);
  DeleteMediaType(types[0]);
  pClone->Release();
  pEnum->Release();

  // The base pin's own type list is empty.
  CMediaType mt;
  // The qualified name bypasses the test pin's own override and reaches the base implementation.
  EXPECT_EQ(m_pOut->CBasePin::GetMediaType(0, &mt), E_UNEXPECTED);
}

}  // namespace
