// CFilterGraph: a minimal filter graph for hosts and tests. It holds its filters, connects
// an output pin straight to an input pin, changes the state of every filter (downstream
// filters first, so that no filter delivers to one that is not ready) and gives every
// filter the same reference clock. On Windows, hosts use the system's filter graph manager;
// this one builds there too, for tests.
//
//   CFilterGraph* pGraph = nullptr;
//   CFilterGraph::Create(&pGraph);
//   pGraph->AddFilter(pSource, L"source");
//   pGraph->AddFilter(pSink, L"sink");
//   IPin* pOut = nullptr; IPin* pIn = nullptr;
//   CFilterGraph::FindPin(pSource, PINDIR_OUTPUT, 0, &pOut);
//   CFilterGraph::FindPin(pSink, PINDIR_INPUT, 0, &pIn);
//   pGraph->ConnectDirect(pOut, pIn, nullptr);
//   pOut->Release(); pIn->Release();
//   pGraph->Run(); ... pGraph->Stop();
//   pGraph->Release();  // stops, disconnects and removes every filter
#pragma once
#include <baseclasses/streams.h>

#include <string>
#include <vector>

class CSystemClock;

class CFilterGraph : public CUnknown, public IFilterGraph {
 public:
  // A new graph with one reference for the caller.
  static HRESULT Create(CFilterGraph** ppGraph);

  DECLARE_IUNKNOWN
  // IUnknown and IFilterGraph.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFilterGraph. AddFilter holds a reference on the filter and calls its JoinFilterGraph
  // and SetSyncSource; without a name the graph makes one. A name already in use:
  // VFW_E_DUPLICATE_NAME. RemoveFilter stops the filter if needed, disconnects its pins
  // (both ends), takes the clock away, makes it leave the graph and releases it.
  STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
  STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
  STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;  // ppinOut->Connect
  STDMETHODIMP Reconnect(IPin* ppin) override;                                                 // E_NOTIMPL
  STDMETHODIMP Disconnect(IPin* ppin) override;  // ppin->Disconnect(), this pin only
  STDMETHODIMP SetDefaultSyncSource() override;  // the graph's clock to every filter again

  // State changes of every filter, downstream filters first. Each returns the first
  // failure, after trying every filter. Run hands every filter the same start time: the
  // clock's time at the call.
  HRESULT Pause();
  HRESULT Run();
  HRESULT Stop();
  FILTER_STATE GetState();
  REFERENCE_TIME GetStartTime();
  // The graph's clock, not counted: it lives as long as the graph.
  IReferenceClock* GetClock() const { return m_pClock; }

  // Every pin of a filter in its enumeration order, each with a reference the caller releases.
  static HRESULT GetPins(IBaseFilter* pFilter, std::vector<IPin*>* pPins);
  // The index-th pin of the given direction, with a reference; VFW_E_NOT_FOUND when there is none.
  static HRESULT FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir, int index, IPin** ppPin);
  static void ReleasePins(std::vector<IPin*>* pPins);

 private:
  struct CEntry {
    IBaseFilter* pFilter;  // counted
    std::wstring name;
  };

  CFilterGraph(HRESULT* phr);
  ~CFilterGraph() override;

  int FindEntry(IBaseFilter* pFilter) const;  // with m_csGraph held; -1 when absent
  // With m_csGraph held: the filters ordered so that each comes before every filter that
  // delivers to it.
  std::vector<IBaseFilter*> DownstreamFirst() const;
  static void DisconnectAllPins(IBaseFilter* pFilter);
  // With m_csGraph held: stop, disconnect, leave the graph and release the entry's filter.
  void ReleaseEntry(CEntry& entry);

  CCritSec m_csGraph;
  std::vector<CEntry> m_Filters;
  IReferenceClock* m_pClock;  // counted
  FILTER_STATE m_State;
  REFERENCE_TIME m_tStart;
  int m_nNextName;
};
