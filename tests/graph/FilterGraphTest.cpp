// The minimal filter graph: membership, names, the clock, state changes downstream first,
// pin listing, and everything given back at removal and destruction.
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <cwchar>

#include "TestSourceFilter.h"
#include "common/LeakCheckedTest.h"
#include "common/TestSinkFilter.h"
#include "graph/FilterGraph.h"

namespace {

// These tests put a two-output source and a sink into a filter graph and check what the graph does
// to them: names, order, clock, state and connections. The fixture keeps its own reference to the
// graph and to both filters, so a filter can still be questioned after the graph has let it go.
// Most of the tests begin with AddAndConnect, which lists the source ahead of the sink and joins
// the source's first output to the sink's input. A test that releases a member early must set it
// to null, because TearDown releases whatever is left.
class FilterGraphTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_EQ(CFilterGraph::Create(&m_pGraph), S_OK);
    m_pSource = CTestSourceFilter::Create(2);
    m_pSink = CTestSinkFilter::Create();
  }
  void TearDown() override {
    if (m_pSource) m_pSource->Release();
    if (m_pSink) m_pSink->Release();
    if (m_pGraph) m_pGraph->Release();
    LeakCheckedTest::TearDown();
  }

  // The source's second output stays unconnected. Source before sink is also the list order that
  // the enumeration and state tests rely on.
  void AddAndConnect() {
    ASSERT_EQ(m_pGraph->AddFilter(m_pSource, L"source"), S_OK);
    ASSERT_EQ(m_pGraph->AddFilter(m_pSink, L"sink"), S_OK);
    m_pSource->OutputPin(0)->m_OwnTypes = {MakeTestType(MEDIATYPE_Audio)};
    ASSERT_EQ(m_pGraph->ConnectDirect(m_pSource->OutputPin(0), m_pSink->GetInputPin(), nullptr), S_OK);
  }

  static FILTER_STATE StateOf(IBaseFilter* pFilter) {
    // No valid state, so an unwritten result cannot pass for one.
    FILTER_STATE state = static_cast<FILTER_STATE>(-1);
    EXPECT_EQ(pFilter->GetState(0, &state), S_OK);
    return state;
  }

  CFilterGraph* m_pGraph = nullptr;
  CTestSourceFilter* m_pSource = nullptr;
  CTestSinkFilter* m_pSink = nullptr;
};

// The cases build on each other and must keep their order. The sink is first refused the name
// "source" and stays outside, then joins without a name as "Filter 1". Another filter takes
// "Filter 2" by hand, so the next unnamed one must become "Filter 3".
TEST_F(FilterGraphTest, AddFilterJoinsTheGraphUnderAUniqueName) {
  struct Case {
    const char* name;
    IBaseFilter* pFilter;
    const wchar_t* pName;
    HRESULT expected;
    const wchar_t* expectedName;  // as the filter reports it
  };
  CTestSourceFilter* pUnnamed = CTestSourceFilter::Create(0);
  const Case cases[] = {
      {"named", m_pSource, L"source", S_OK, L"source"},
      {"a name in use", m_pSink, L"source", VFW_E_DUPLICATE_NAME, L""},
      {"no name: the graph makes one", m_pSink, nullptr, S_OK, L"Filter 1"},
      {"the same filter again", m_pSource, L"again", E_INVALIDARG, L"source"},
      {"the graph's name is not reused", pUnnamed, L"Filter 2", S_OK, L"Filter 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_pGraph->AddFilter(c.pFilter, c.pName), c.expected);
    FILTER_INFO info;
    ASSERT_EQ(c.pFilter->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, c.expectedName);
    // An empty expected name marks a filter that is in no graph. The source added twice keeps its
    // first name and its membership although the second call fails.
    const bool bInGraph = std::wcslen(c.expectedName) > 0;
    EXPECT_EQ(info.pGraph, bInGraph ? static_cast<IFilterGraph*>(m_pGraph) : nullptr);
    // QueryFilterInfo added a reference to the graph it reported.
    if (info.pGraph) info.pGraph->Release();
  }
  CTestSourceFilter* pAnother = CTestSourceFilter::Create(0);
  ASSERT_EQ(m_pGraph->AddFilter(pAnother, nullptr), S_OK);
  FILTER_INFO info;
  ASSERT_EQ(pAnother->QueryFilterInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"Filter 3");  // "Filter 2" is taken
  info.pGraph->Release();
  pAnother->Release();
  pUnnamed->Release();

  IBaseFilter* pFound = nullptr;
  ASSERT_EQ(m_pGraph->FindFilterByName(L"Filter 1", &pFound), S_OK);
  EXPECT_EQ(pFound, static_cast<IBaseFilter*>(m_pSink));
  pFound->Release();
  // pFound still holds the sink's address from the search above, so the null check shows that a
  // failed search clears it.
  EXPECT_EQ(m_pGraph->FindFilterByName(L"nobody", &pFound), VFW_E_NOT_FOUND);
  EXPECT_EQ(pFound, nullptr);
}

TEST_F(FilterGraphTest, EnumFiltersListsThemInOrder) {
  AddAndConnect();
  IEnumFilters* pEnum = nullptr;
  ASSERT_EQ(m_pGraph->EnumFilters(&pEnum), S_OK);
  IBaseFilter* filters[3] = {};
  ULONG fetched = 0;
  // Three are asked for and two are listed, hence S_FALSE with both delivered.
  EXPECT_EQ(pEnum->Next(3, filters, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(filters[0], static_cast<IBaseFilter*>(m_pSource));
  EXPECT_EQ(filters[1], static_cast<IBaseFilter*>(m_pSink));
  for (ULONG i = 0; i < fetched; ++i) filters[i]->Release();
  EXPECT_EQ(pEnum->Reset(), S_OK);
  EXPECT_EQ(pEnum->Skip(1), S_OK);
  // The clone takes over the position as well: one filter is already skipped, so its next one is
  // the sink.
  IEnumFilters* pClone = nullptr;
  ASSERT_EQ(pEnum->Clone(&pClone), S_OK);
  // The count pointer may be null here because a single filter is asked for.
  EXPECT_EQ(pClone->Next(1, filters, nullptr), S_OK);
  EXPECT_EQ(filters[0], static_cast<IBaseFilter*>(m_pSink));
  filters[0]->Release();
  EXPECT_EQ(pClone->Skip(1), S_FALSE);
  pClone->Release();
  pEnum->Release();
}

TEST_F(FilterGraphTest, EveryFilterGetsTheGraphsClock) {
  AddAndConnect();
  for (IBaseFilter* pFilter : {static_cast<IBaseFilter*>(m_pSource), static_cast<IBaseFilter*>(m_pSink)}) {
    IReferenceClock* pClock = nullptr;
    ASSERT_EQ(pFilter->GetSyncSource(&pClock), S_OK);
    EXPECT_EQ(pClock, m_pGraph->GetClock());
    if (pClock) pClock->Release();
  }
  // Takes the clock away from the source alone, so that the next call has something to put back.
  m_pSource->SetSyncSource(nullptr);
  EXPECT_EQ(m_pGraph->SetDefaultSyncSource(), S_OK);
  IReferenceClock* pClock = nullptr;
  ASSERT_EQ(m_pSource->GetSyncSource(&pClock), S_OK);
  EXPECT_EQ(pClock, m_pGraph->GetClock());
  if (pClock) pClock->Release();
}

TEST_F(FilterGraphTest, StateChangesGoDownstreamFirst) {
  // Added upstream first, so list order alone would get it wrong.
  AddAndConnect();
  FILTER_STATE sinkStateAtSourcePause = State_Stopped;
  // The hook runs while the source is being paused and notes the sink's state at that moment,
  // which shows who went first.
  m_pSource->m_OnPause = [&] { sinkStateAtSourcePause = StateOf(m_pSink); };

  struct Case {
    const char* name;
    std::function<HRESULT()> change;
    FILTER_STATE expected;
  };
  CFilterGraph* pGraph = m_pGraph;
  const Case cases[] = {
      {"pause", [pGraph] { return pGraph->Pause(); }, State_Paused},
      {"run", [pGraph] { return pGraph->Run(); }, State_Running},
      {"stop", [pGraph] { return pGraph->Stop(); }, State_Stopped},
      {"run from stopped", [pGraph] { return pGraph->Run(); }, State_Running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so the check after the loop sees what the last run recorded and not an
    // earlier value.
    sinkStateAtSourcePause = State_Stopped;
    EXPECT_EQ(c.change(), S_OK);
    EXPECT_EQ(m_pGraph->GetState(), c.expected);
    EXPECT_EQ(StateOf(m_pSource), c.expected);
    EXPECT_EQ(StateOf(m_pSink), c.expected);
  }
  // The last run paused the stopped source after the sink had started.
  EXPECT_EQ(sinkStateAtSourcePause, State_Running);
  // Every filter runs from the same start time, the one the graph handed out.
  const std::string expectedRun = "Run 0 " + std::to_string(m_pGraph->GetStartTime());
  // The source's last logged call is the run of pin 0, and it carries the start time as a number.
  EXPECT_EQ(m_pSource->m_Calls.back(), expectedRun);
  // The hook refers to a local variable of this test, so it must be gone before the test returns.
  m_pSource->m_OnPause = nullptr;
}

TEST_F(FilterGraphTest, PinsOfAFilter) {
  AddAndConnect();
  std::vector<IPin*> pins;
  // The pins in the list carry references; ReleasePins gives them back and empties the list.
  ASSERT_EQ(CFilterGraph::GetPins(m_pSource, &pins), S_OK);
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0], static_cast<IPin*>(m_pSource->OutputPin(0)));
  EXPECT_EQ(pins[1], static_cast<IPin*>(m_pSource->OutputPin(1)));
  CFilterGraph::ReleasePins(&pins);
  EXPECT_TRUE(pins.empty());

  // The index counts from zero among the pins of one direction. A null expected pin also stands
  // for the result VFW_E_NOT_FOUND.
  struct Case {
    const char* name;
    IBaseFilter* pFilter;
    PIN_DIRECTION dir;
    int index;
    IPin* expected;
  };
  const Case cases[] = {
      {"first output", m_pSource, PINDIR_OUTPUT, 0, m_pSource->OutputPin(0)},
      {"second output", m_pSource, PINDIR_OUTPUT, 1, m_pSource->OutputPin(1)},
      {"no third output", m_pSource, PINDIR_OUTPUT, 2, nullptr},
      {"a source has no input", m_pSource, PINDIR_INPUT, 0, nullptr},
      {"the sink's input", m_pSink, PINDIR_INPUT, 0, m_pSink->GetInputPin()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IPin* pPin = nullptr;
    EXPECT_EQ(CFilterGraph::FindPin(c.pFilter, c.dir, c.index, &pPin), c.expected ? S_OK : VFW_E_NOT_FOUND);
    EXPECT_EQ(pPin, c.expected);
    if (pPin) pPin->Release();
  }
  EXPECT_EQ(m_pGraph->Reconnect(m_pSource->OutputPin(0)), E_NOTIMPL);
}

TEST_F(FilterGraphTest, RemoveFilterDisconnectsAndLeavesTheGraph) {
  AddAndConnect();
  ASSERT_EQ(m_pGraph->Run(), S_OK);
  // Removed while the graph runs: the graph has to stop the sink before its end can be
  // disconnected.
  EXPECT_EQ(m_pGraph->RemoveFilter(m_pSink), S_OK);
  EXPECT_EQ(StateOf(m_pSink), State_Stopped);
  EXPECT_FALSE(m_pSink->InputPin()->IsConnected());
  // The source still runs: its end stays connected until it has stopped.
  EXPECT_TRUE(m_pSource->OutputPin(0)->IsConnected());
  // A pin refuses to disconnect unless its filter is stopped, so the source is stopped first.
  ASSERT_EQ(m_pGraph->Stop(), S_OK);
  EXPECT_EQ(m_pSource->OutputPin(0)->Disconnect(), S_OK);
  FILTER_INFO info;
  ASSERT_EQ(m_pSink->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(info.pGraph, nullptr);
  EXPECT_STREQ(info.achName, L"");
  // Not null at the start, so that the check below proves the clock was taken away.
  IReferenceClock* pClock = reinterpret_cast<IReferenceClock*>(&pClock);
  ASSERT_EQ(m_pSink->GetSyncSource(&pClock), S_OK);
  EXPECT_EQ(pClock, nullptr);
  EXPECT_EQ(m_pGraph->RemoveFilter(m_pSink), VFW_E_NOT_FOUND);
  IBaseFilter* pFound = nullptr;
  EXPECT_EQ(m_pGraph->FindFilterByName(L"sink", &pFound), VFW_E_NOT_FOUND);
  // Its name is free again.
  EXPECT_EQ(m_pGraph->AddFilter(m_pSink, L"sink"), S_OK);
}

TEST_F(FilterGraphTest, DestructionGivesEverythingBack) {
  AddAndConnect();
  ASSERT_EQ(m_pGraph->Run(), S_OK);
  // From here on the graph's own reference keeps the source alive.
  m_pSource->Release();
  m_pSource = nullptr;
  // The last reference to a graph that is still running, so its destruction must stop the filters,
  // take the connection apart and let go of both.
  m_pGraph->Release();
  m_pGraph = nullptr;
  // The sink we still hold is stopped, unconnected and in no graph; the source is gone.
  EXPECT_EQ(StateOf(m_pSink), State_Stopped);
  EXPECT_FALSE(m_pSink->InputPin()->IsConnected());
  FILTER_INFO info;
  ASSERT_EQ(m_pSink->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(info.pGraph, nullptr);
}

}  // namespace
