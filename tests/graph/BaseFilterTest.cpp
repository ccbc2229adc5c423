// CBaseFilter: state changes and the pins they reach, interfaces, graph membership, the
// clock, and the pin enumerator with its version.
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <string>

#include "TestSourceFilter.h"
#include "common/LeakCheckedTest.h"
#include "common/TestSinkFilter.h"
#include "graph/FilterGraph.h"
#include "graph/SystemClock.h"

namespace {

// These tests drive a source filter with two output pins through the filter interface and check
// what it returns, which pins it reaches and whose references it holds. The fixture makes a new
// source for a test and gives back its own reference afterwards. Tests that need a connection call
// ConnectFirstPin, which adds a graph and a sink, and must end with ReleaseGraph, because TearDown
// lets go of the source alone. The source writes its state calls and those of its pins into
// m_Calls, which the state test compares step by step.
class BaseFilterTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    // The base class goes first here and last in TearDown, so the source lives wholly between the
    // two.
    LeakCheckedTest::SetUp();
    m_pSource = CTestSourceFilter::Create(2);
  }
  void TearDown() override {
    m_pSource->Release();
    LeakCheckedTest::TearDown();
  }

  // Connects the source's first pin to a sink in a graph; the second pin stays unconnected.
  void ConnectFirstPin() {
    ASSERT_EQ(CFilterGraph::Create(&m_pGraph), S_OK);
    m_pSink = CTestSinkFilter::Create();
    ASSERT_EQ(m_pGraph->AddFilter(m_pSource, L"source"), S_OK);
    ASSERT_EQ(m_pGraph->AddFilter(m_pSink, L"sink"), S_OK);
    // The pin gets a video type of its own before the connection is tried.
    m_pSource->OutputPin(0)->m_OwnTypes = {MakeTestType(MEDIATYPE_Video)};
    ASSERT_EQ(m_pGraph->ConnectDirect(m_pSource->OutputPin(0), m_pSink->GetInputPin(), nullptr), S_OK);
    // The sink must accept samples whatever the source's state.
    ASSERT_EQ(m_pSink->Pause(), S_OK);
  }

  // Drops the test's own references to the sink and the graph. The null checks allow a call when
  // ConnectFirstPin gave up early.
  void ReleaseGraph() {
    if (m_pSink) m_pSink->Release();
    if (m_pGraph) m_pGraph->Release();
    m_pSink = nullptr;
    m_pGraph = nullptr;
  }

  FILTER_STATE State() {
    // Starts from a value that is no filter state, so a GetState that succeeds without writing its
    // result still fails the comparison.
    FILTER_STATE state = static_cast<FILTER_STATE>(-1);
    EXPECT_EQ(m_pSource->GetState(0, &state), S_OK);
    return state;
  }

  CTestSourceFilter* m_pSource = nullptr;
  CFilterGraph* m_pGraph = nullptr;
  CTestSinkFilter* m_pSink = nullptr;
};

enum class Step { Stop, Pause, Run };

// The expected calls are those of this step alone, since the log is cleared before it.
struct StateStep {
  Step step;
  FILTER_STATE expectedState;
  std::vector<std::string> expectedCalls;
};

// The cases run one after another on the same connected source, so a case must leave it stopped
// for the next.
struct StateCase {
  const char* name;
  std::vector<StateStep> steps;
};

// An entry such as "Run 0 1234" means that pin 0 was run with start time 1234. Run from stopped
// therefore logs "Pause", "Active 0" and "Run 0 1234", while a second Run logs nothing. Pin 1 is
// unconnected, and no entry for it is expected.
TEST_F(BaseFilterTest, StateChangesReachTheConnectedPinsInOrder) {
  const StateCase cases[] = {
      {"run from stopped pauses first, then runs the pins",
       {{Step::Run, State_Running, {"Pause", "Active 0", "Run 0 1234"}}, {Step::Stop, State_Stopped, {"Inactive 0"}}}},
      {"pause from paused activates nothing again",
       {{Step::Pause, State_Paused, {"Pause", "Active 0"}},
        {Step::Pause, State_Paused, {"Pause"}},
        {Step::Run, State_Running, {"Run 0 1234"}},
        {Step::Run, State_Running, {}},
        {Step::Pause, State_Paused, {"Pause"}},
        {Step::Stop, State_Stopped, {"Inactive 0"}}}},
      {"stop when stopped touches no pin", {{Step::Stop, State_Stopped, {}}}},
  };
  ConnectFirstPin();
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const StateStep& s = c.steps[i];
      m_pSource->m_Calls.clear();
      // A step that no case handles keeps this failure and is caught below.
      HRESULT hr = E_FAIL;
      switch (s.step) {
        case Step::Stop:
          hr = m_pSource->Stop();
          break;
        case Step::Pause:
          hr = m_pSource->Pause();
          break;
        case Step::Run:
          hr = m_pSource->Run(1234);
          break;
      }
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(State(), s.expectedState);
      EXPECT_EQ(m_pSource->m_Calls, s.expectedCalls);
    }
  }
  ReleaseGraph();
}

TEST_F(BaseFilterTest, AFailingPinStopsThePause) {
  ConnectFirstPin();
  // Without its allocator the connected pin cannot become active.
  m_pSource->OutputPin(0)->BreakConnect();
  // The pin's error comes back unchanged and the filter stays stopped. Run gives the same error
  // because it pauses a stopped filter first.
  EXPECT_EQ(m_pSource->Pause(), VFW_E_NO_ALLOCATOR);
  EXPECT_EQ(State(), State_Stopped);
  EXPECT_EQ(m_pSource->Run(0), VFW_E_NO_ALLOCATOR);
  EXPECT_EQ(State(), State_Stopped);
  ReleaseGraph();
}

TEST_F(BaseFilterTest, QueryInterface) {
  struct Case {
    const char* name;
    const IID* iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"IUnknown", &IID_IUnknown, S_OK},         {"IPersist", &IID_IPersist, S_OK},
      {"IMediaFilter", &IID_IMediaFilter, S_OK}, {"IBaseFilter", &IID_IBaseFilter, S_OK},
      {"IAMovieSetup", &IID_IAMovieSetup, S_OK}, {"IMediaSeeking", &IID_IMediaSeeking, E_NOINTERFACE},
      {"IPin", &IID_IPin, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer starts as its own address, which is not null, so the refused interfaces prove
    // that QueryInterface itself writes null.
    IUnknown* pUnknown = reinterpret_cast<IUnknown*>(&pUnknown);
    EXPECT_EQ(m_pSource->QueryInterface(*c.iid, reinterpret_cast<void**>(&pUnknown)), c.expected);
    if (c.expected == S_OK) {
      ASSERT_NE(pUnknown, nullptr);
      pUnknown->Release();
    } else {
      EXPECT_EQ(pUnknown, nullptr);
    }
  }
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(m_pSource->GetClassID(&clsid), S_OK);
  EXPECT_NE(clsid, GUID_NULL);
  LPWSTR pVendor = nullptr;
  EXPECT_EQ(m_pSource->QueryVendorInfo(&pVendor), E_NOTIMPL);
  // A filter without a setup record has nothing to register.
  EXPECT_EQ(m_pSource->Register(), S_FALSE);
  EXPECT_EQ(m_pSource->Unregister(), S_FALSE);
}

TEST_F(BaseFilterTest, JoinFilterGraphKeepsACopyOfTheNameAndAnUncountedGraph) {
  CFilterGraph* pGraph = nullptr;
  ASSERT_EQ(CFilterGraph::Create(&pGraph), S_OK);
  // A writable array, so that the caller's text can be changed after the filter has joined.
  WCHAR name[] = L"first name";
  ASSERT_EQ(m_pSource->JoinFilterGraph(pGraph, name), S_OK);
  name[0] = L'X';  // the filter keeps its own copy

  FILTER_INFO info;
  ASSERT_EQ(m_pSource->QueryFilterInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"first name");
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(pGraph));
  info.pGraph->Release();  // QueryFilterInfo added one
  // GetFilterGraph hands out the pointer without a reference, so there is nothing to release here.
  EXPECT_EQ(m_pSource->GetFilterGraph(), static_cast<IFilterGraph*>(pGraph));

  // A null graph means leaving: both the name and the graph pointer are cleared.
  ASSERT_EQ(m_pSource->JoinFilterGraph(nullptr, nullptr), S_OK);
  ASSERT_EQ(m_pSource->QueryFilterInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"");
  EXPECT_EQ(info.pGraph, nullptr);
  // The filter held no reference: this is the last one.
  pGraph->Release();
}

TEST_F(BaseFilterTest, SyncSourceIsCounted) {
  // The new clock starts with a reference count of zero; the query below takes its first
  // reference.
  CSystemClock* pClock = new CSystemClock(TEXT("clock"), nullptr);
  IReferenceClock* pReferenceClock = nullptr;
  ASSERT_EQ(pClock->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pReferenceClock)), S_OK);
  ASSERT_EQ(m_pSource->SetSyncSource(pReferenceClock), S_OK);
  // Counted while both the test and the filter hold the clock, so the number must not move when
  // the test lets go.
  const LONG lObjects = CBaseObject::ObjectsActive();
  pReferenceClock->Release();
  EXPECT_EQ(CBaseObject::ObjectsActive(), lObjects) << "the filter's reference keeps the clock";

  IReferenceClock* pGot = nullptr;
  ASSERT_EQ(m_pSource->GetSyncSource(&pGot), S_OK);
  EXPECT_EQ(pGot, pReferenceClock);
  REFERENCE_TIME t1 = -1;
  REFERENCE_TIME t2 = -1;
  EXPECT_TRUE(SUCCEEDED(pGot->GetTime(&t1)));
  EXPECT_TRUE(SUCCEEDED(pGot->GetTime(&t2)));
  EXPECT_GE(t1, 0);
  EXPECT_GE(t2, t1);
  pGot->Release();

  REFERENCE_TIME rtStream = 0;
  // The start time t2 has already been read from this clock, so the stream time, clock time less
  // start time, cannot be negative.
  m_pSource->Run(t2);
  EXPECT_EQ(m_pSource->StreamTime(rtStream), S_OK);
  EXPECT_GE(rtStream, 0);
  m_pSource->Stop();

  // The test has released pGot by now, so the filter's reference is the last one and the object
  // count falls by one.
  ASSERT_EQ(m_pSource->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(CBaseObject::ObjectsActive(), lObjects - 1) << "the clock is gone with the filter's reference";
  ASSERT_EQ(m_pSource->GetSyncSource(&pGot), S_OK);
  EXPECT_EQ(pGot, nullptr);
  EXPECT_EQ(m_pSource->StreamTime(rtStream), VFW_E_NO_CLOCK);
}

// An id must match a whole pin name in the same case: "Out" is a mere prefix and "out0" differs in
// its first letter, so both find nothing.
TEST_F(BaseFilterTest, FindPinByName) {
  struct Case {
    const wchar_t* id;
    int expectedPin;  // -1: none
  };
  const Case cases[] = {{L"Out0", 0}, {L"Out1", 1}, {L"Out", -1}, {L"out0", -1}, {L"", -1}};
  for (const Case& c : cases) {
    // Not null at the start, so that a failed search is seen to clear it.
    IPin* pPin = reinterpret_cast<IPin*>(&pPin);
    const HRESULT hr = m_pSource->FindPin(c.id, &pPin);
    if (c.expectedPin < 0) {
      EXPECT_EQ(hr, VFW_E_NOT_FOUND);
      EXPECT_EQ(pPin, nullptr);
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(pPin, static_cast<IPin*>(m_pSource->OutputPin(c.expectedPin)));
      if (pPin) pPin->Release();
    }
  }
}

TEST_F(BaseFilterTest, PinEnumeratorGoesOutOfSyncWhenThePinVersionMoves) {
  IEnumPins* pEnum = nullptr;
  ASSERT_EQ(m_pSource->EnumPins(&pEnum), S_OK);
  IPin* pins[4] = {};
  ULONG fetched = 0;
  // Three pins are asked for and two exist: both are delivered, with S_FALSE for the shortfall.
  // The caller must release what it fetched.
  EXPECT_EQ(pEnum->Next(3, pins, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  for (ULONG i = 0; i < fetched; ++i) {
    EXPECT_EQ(pins[i], static_cast<IPin*>(m_pSource->OutputPin(static_cast<int>(i))));
    pins[i]->Release();
  }
  EXPECT_EQ(pEnum->Reset(), S_OK);
  EXPECT_EQ(pEnum->Skip(1), S_OK);
  // One pin is left after the first skip, so skipping two runs past the end.
  EXPECT_EQ(pEnum->Skip(2), S_FALSE);

  // Cloned before the pin is added, so the clone carries the old version.
  IEnumPins* pLive = nullptr;
  ASSERT_EQ(pEnum->Clone(&pLive), S_OK);
  m_pSource->AddPin();  // moves the pin version

  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  IEnumPins* pClone = nullptr;
  const Case outOfSync[] = {
      {"Next", [&] { return pLive->Next(1, pins, &fetched); }},
      {"Skip", [&] { return pLive->Skip(1); }},
      {"Clone", [&] { return pLive->Clone(&pClone); }},
  };
  for (const Case& c : outOfSync) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), VFW_E_ENUM_OUT_OF_SYNC);
  }
  EXPECT_EQ(pClone, nullptr);

  // Reset takes the new version and the new count.
  EXPECT_EQ(pLive->Reset(), S_OK);
  // Four are asked for and three exist now, the added pin being the last.
  EXPECT_EQ(pLive->Next(4, pins, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(pins[2], static_cast<IPin*>(m_pSource->OutputPin(2)));
  for (ULONG i = 0; i < fetched; ++i) pins[i]->Release();
  // Without a place for the count, a caller asking for two could not tell how many it got, so the
  // call is refused.
  EXPECT_EQ(pLive->Next(2, pins, nullptr), E_INVALIDARG);
  pLive->Release();
  pEnum->Release();
}

}  // namespace
