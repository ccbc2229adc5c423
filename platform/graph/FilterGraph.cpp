// The minimal filter graph.
#include "FilterGraph.h"

#include <algorithm>
#include <cwchar>
#include <new>

#include "SystemClock.h"

namespace {

// Enumerates a snapshot of the graph's filters, each held while the enumerator lives.
class CEnumGraphFilters : public IEnumFilters {
 public:
  // The base initialiser copies the raw pointers and the body then takes one reference per filter,
  // so the snapshot stays usable after a filter leaves the graph. The count starts at 1, which is
  // the caller's reference.
  explicit CEnumGraphFilters(const std::vector<IBaseFilter*>& filters, size_t position = 0)
      : m_Filters(filters), m_Position(position), m_cRef(1) {
    for (IBaseFilter* pFilter : m_Filters) pFilter->AddRef();
  }
  virtual ~CEnumGraphFilters() {
    for (IBaseFilter* pFilter : m_Filters) pFilter->Release();
  }
  CEnumGraphFilters(const CEnumGraphFilters&) = delete;
  CEnumGraphFilters& operator=(const CEnumGraphFilters&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IEnumFilters || riid == IID_IUnknown) {
      *ppv = static_cast<IEnumFilters*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because the object no longer exists after the delete.
    const LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
  }

  STDMETHODIMP Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) override {
    if (!ppFilter) return E_POINTER;
    // Without pcFetched the caller could not tell a partial result from a full one, so that form
    // is limited to requests for a single filter.
    if (!pcFetched && cFilters != 1) return E_INVALIDARG;
    ULONG fetched = 0;
    // Fills what it can: with 3 filters and the position at 2, a request for 2 stores one filter,
    // sets fetched to 1 and gives S_FALSE. Each pointer carries a reference for the caller.
    while (fetched < cFilters && m_Position < m_Filters.size()) {
      IBaseFilter* pFilter = m_Filters[m_Position++];
      pFilter->AddRef();
      ppFilter[fetched++] = pFilter;
    }
    if (pcFetched) *pcFetched = fetched;
    return fetched == cFilters ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG cFilters) override {
    // Compares with what is left instead of adding first, so a huge cFilters cannot overflow the
    // position. Skipping exactly to the end is still S_OK.
    const size_t left = m_Filters.size() - m_Position;
    if (cFilters > left) {
      m_Position = m_Filters.size();
      return S_FALSE;
    }
    m_Position += cFilters;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    m_Position = 0;
    return S_OK;
  }
  // The copy shares no state: it takes its own references and goes on from the current position,
  // not from the start.
  STDMETHODIMP Clone(IEnumFilters** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumGraphFilters(m_Filters, m_Position);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::vector<IBaseFilter*> m_Filters;
  size_t m_Position;
  volatile LONG m_cRef;
};

// The filter that owns a pin, with a reference; null when the pin does not say.
IBaseFilter* OwnerOf(IPin* pPin) {
  PIN_INFO info;
  // Cleared first, so a pin that succeeds without filling in its filter gives null, not an
  // indeterminate pointer.
  info.pFilter = nullptr;
  if (FAILED(pPin->QueryPinInfo(&info))) return nullptr;
  return info.pFilter;
}

}  // namespace

HRESULT CFilterGraph::Create(CFilterGraph** ppGraph) {
  if (!ppGraph) return E_POINTER;
  *ppGraph = nullptr;
  HRESULT hr = S_OK;
  CFilterGraph* pGraph = new (std::nothrow) CFilterGraph(&hr);
  if (!pGraph) return E_OUTOFMEMORY;
  // The reference is taken before hr is checked, so that a failed construction is undone by the
  // ordinary release, which runs the destructor.
  pGraph->NonDelegatingAddRef();
  if (FAILED(hr)) {
    pGraph->NonDelegatingRelease();
    return hr;
  }
  *ppGraph = pGraph;
  return S_OK;
}

// Writes to phr only on failure and relies on the caller having set it to S_OK. m_pClock starts as
// null so that the destructor can run after an early return.
CFilterGraph::CFilterGraph(HRESULT* phr)
    : CUnknown(TEXT("filter graph"), nullptr), m_pClock(nullptr), m_State(State_Stopped), m_tStart(0), m_nNextName(1) {
  CSystemClock* pClock = new (std::nothrow) CSystemClock(TEXT("system clock"), nullptr);
  if (!pClock) {
    *phr = E_OUTOFMEMORY;
    return;
  }
  // The query takes the reference that keeps the clock alive, and the destructor gives it back.
  pClock->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&m_pClock));
}

CFilterGraph::~CFilterGraph() {
  CAutoLock lock(&m_csGraph);
  // Stop everything first, downstream first, then take the filters apart.
  for (IBaseFilter* pFilter : DownstreamFirst()) pFilter->Stop();
  while (!m_Filters.empty()) {
    // The copy takes over the list's reference, which ReleaseEntry drops. The entry leaves the
    // list first, so the list never holds a released filter.
    CEntry entry = m_Filters.back();
    m_Filters.pop_back();
    ReleaseEntry(entry);
  }
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

int CFilterGraph::FindEntry(IBaseFilter* pFilter) const {
  for (size_t i = 0; i < m_Filters.size(); ++i)
    if (m_Filters[i].pFilter == pFilter) return static_cast<int>(i);
  return -1;
}

STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  if (!pFilter) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  if (FindEntry(pFilter) >= 0) return E_INVALIDARG;

  std::wstring name;
  if (pName) {
    name = pName;
    for (const CEntry& entry : m_Filters)
      if (entry.name == name) return VFW_E_DUPLICATE_NAME;
  } else {
    // A name of our own that no filter uses yet.
    for (;;) {
      // The counter only goes up, so names are not reused after a removal. If a caller has already
      // named a filter "Filter 1", the first unnamed one tries 1, finds it in use and becomes
      // "Filter 2".
      name = L"Filter " + std::to_wstring(m_nNextName++);
      bool bUsed = false;
      for (const CEntry& entry : m_Filters) bUsed = bUsed || entry.name == name;
      if (!bUsed) break;
    }
  }

  // The filter may refuse to join, so this comes before the graph records anything. The reference
  // is taken only after the entry is stored, which leaves just the join to undo when memory runs
  // out.
  HRESULT hr = pFilter->JoinFilterGraph(this, name.c_str());
  if (FAILED(hr)) return hr;
  try {
    m_Filters.push_back(CEntry{pFilter, name});
  } catch (const std::bad_alloc&) {
    pFilter->JoinFilterGraph(nullptr, nullptr);
    return E_OUTOFMEMORY;
  }
  pFilter->AddRef();
  pFilter->SetSyncSource(m_pClock);
  return S_OK;
}

// Works on a collected list of pins, so disconnecting does not disturb an enumeration in progress.
// Both ends are told because IPin::Disconnect clears only the pin it is called on; unconnected
// pins are passed over.
void CFilterGraph::DisconnectAllPins(IBaseFilter* pFilter) {
  std::vector<IPin*> pins;
  GetPins(pFilter, &pins);
  for (IPin* pPin : pins) {
    IPin* pPeer = nullptr;
    if (pPin->ConnectedTo(&pPeer) == S_OK && pPeer) {
      pPeer->Disconnect();
      pPin->Disconnect();
      pPeer->Release();
    }
  }
  ReleasePins(&pins);
}

void CFilterGraph::ReleaseEntry(CEntry& entry) {
  FILTER_STATE state = State_Stopped;
  // Stopping comes before disconnecting, since pins of the base classes refuse to disconnect while
  // their filter is active. The zero timeout asks for the state without waiting for a pending
  // change.
  if (SUCCEEDED(entry.pFilter->GetState(0, &state)) && state != State_Stopped) entry.pFilter->Stop();
  DisconnectAllPins(entry.pFilter);
  entry.pFilter->SetSyncSource(nullptr);
  entry.pFilter->JoinFilterGraph(nullptr, nullptr);
  // Comes last because the calls above still use the filter, and this may be its final reference.
  entry.pFilter->Release();
  entry.pFilter = nullptr;
}

STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
  if (!pFilter) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  const int index = FindEntry(pFilter);
  if (index < 0) return VFW_E_NOT_FOUND;
  CEntry entry = m_Filters[static_cast<size_t>(index)];
  m_Filters.erase(m_Filters.begin() + index);
  ReleaseEntry(entry);
  return S_OK;
}

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (!ppEnum) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  // These pointers are not counted. The lock keeps the filters in the graph until the enumerator
  // has taken its own references.
  std::vector<IBaseFilter*> filters;
  for (const CEntry& entry : m_Filters) filters.push_back(entry.pFilter);
  *ppEnum = new (std::nothrow) CEnumGraphFilters(filters);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!pName || !ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  CAutoLock lock(&m_csGraph);
  for (const CEntry& entry : m_Filters) {
    // The comparison is exact, including case, as is the duplicate check in AddFilter.
    if (entry.name == pName) {
      entry.pFilter->AddRef();
      *ppFilter = entry.pFilter;
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  return ppinOut->Connect(ppinIn, pmt);
}

STDMETHODIMP CFilterGraph::Reconnect(IPin* ppin) { return E_NOTIMPL; }

STDMETHODIMP CFilterGraph::Disconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  return ppin->Disconnect();
}

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
  CAutoLock lock(&m_csGraph);
  HRESULT hrResult = S_OK;
  for (const CEntry& entry : m_Filters) {
    const HRESULT hr = entry.pFilter->SetSyncSource(m_pClock);
    // Keeps the first failure and carries on, so one filter's refusal does not leave later filters
    // without the clock. Pause, Run and Stop collect their results the same way.
    if (FAILED(hr) && SUCCEEDED(hrResult)) hrResult = hr;
  }
  return hrResult;
}

// For source -> transform -> sink, visiting the source recurses to the sink before anything is
// placed, giving sink, transform, source whatever order they were added in. Filters without
// connected outputs are placed as soon as they are visited.
std::vector<IBaseFilter*> CFilterGraph::DownstreamFirst() const {
  std::vector<IBaseFilter*> order;
  std::vector<IBaseFilter*> visiting;
  // Depth first along the output pins; a filter is placed once everything it delivers to
  // has been placed. A filter met again while its own visit is open (a cycle) is skipped.
  struct CVisit {
    const CFilterGraph* pGraph;
    std::vector<IBaseFilter*>& order;
    std::vector<IBaseFilter*>& visiting;
    bool Seen(IBaseFilter* p) const {
      return std::find(order.begin(), order.end(), p) != order.end() ||
             std::find(visiting.begin(), visiting.end(), p) != visiting.end();
    }
    void Visit(IBaseFilter* pFilter) {
      visiting.push_back(pFilter);
      std::vector<IPin*> pins;
      GetPins(pFilter, &pins);
      for (IPin* pPin : pins) {
        PIN_DIRECTION dir;
        IPin* pPeer = nullptr;
        if (FAILED(pPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
        if (pPin->ConnectedTo(&pPeer) != S_OK || !pPeer) continue;
        IBaseFilter* pDownstream = OwnerOf(pPeer);
        pPeer->Release();
        if (!pDownstream) continue;
        // A connection can lead to a filter that was never added here; it is left out, so the
        // graph changes the state of its own filters only.
        const bool bInGraph = pGraph->FindEntry(pDownstream) >= 0;
        pDownstream->Release();  // the graph's reference keeps it
        if (bInGraph && !Seen(pDownstream)) Visit(pDownstream);
      }
      ReleasePins(&pins);
      visiting.pop_back();
      order.push_back(pFilter);
    }
  } visit{this, order, visiting};

  for (const CEntry& entry : m_Filters)
    if (!visit.Seen(entry.pFilter)) visit.Visit(entry.pFilter);
  return order;
}

HRESULT CFilterGraph::Pause() {
  CAutoLock lock(&m_csGraph);
  HRESULT hrResult = S_OK;
  for (IBaseFilter* pFilter : DownstreamFirst()) {
    const HRESULT hr = pFilter->Pause();
    if (FAILED(hr) && SUCCEEDED(hrResult)) hrResult = hr;
  }
  m_State = State_Paused;
  return hrResult;
}

HRESULT CFilterGraph::Run() {
  CAutoLock lock(&m_csGraph);
  REFERENCE_TIME tStart = 0;
  // Read once before the loop, so that all filters share one time base even if starting some of
  // them takes long. Without a clock the start time is 0.
  if (m_pClock) m_pClock->GetTime(&tStart);
  m_tStart = tStart;
  HRESULT hrResult = S_OK;
  for (IBaseFilter* pFilter : DownstreamFirst()) {
    const HRESULT hr = pFilter->Run(tStart);
    if (FAILED(hr) && SUCCEEDED(hrResult)) hrResult = hr;
  }
  // Records the state that was requested, even if a filter failed; the failure shows only in the
  // return value.
  m_State = State_Running;
  return hrResult;
}

HRESULT CFilterGraph::Stop() {
  CAutoLock lock(&m_csGraph);
  HRESULT hrResult = S_OK;
  for (IBaseFilter* pFilter : DownstreamFirst()) {
    const HRESULT hr = pFilter->Stop();
    if (FAILED(hr) && SUCCEEDED(hrResult)) hrResult = hr;
  }
  m_State = State_Stopped;
  return hrResult;
}

FILTER_STATE CFilterGraph::GetState() {
  CAutoLock lock(&m_csGraph);
  return m_State;
}

REFERENCE_TIME CFilterGraph::GetStartTime() {
  CAutoLock lock(&m_csGraph);
  return m_tStart;
}

// Appends to the vector without clearing it. The S_FALSE that ends an enumeration counts as
// success, so a filter without pins gives S_OK and adds nothing.
HRESULT CFilterGraph::GetPins(IBaseFilter* pFilter, std::vector<IPin*>* pPins) {
  if (!pFilter || !pPins) return E_POINTER;
  IEnumPins* pEnum = nullptr;
  HRESULT hr = pFilter->EnumPins(&pEnum);
  if (FAILED(hr)) return hr;
  for (;;) {
    IPin* pPin = nullptr;
    ULONG fetched = 0;
    hr = pEnum->Next(1, &pPin, &fetched);
    if (hr != S_OK || fetched != 1) break;
    pPins->push_back(pPin);
  }
  pEnum->Release();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CFilterGraph::FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir, int index, IPin** ppPin) {
  if (!ppPin) return E_POINTER;
  *ppPin = nullptr;
  std::vector<IPin*> pins;
  const HRESULT hr = GetPins(pFilter, &pins);
  if (FAILED(hr)) return hr;
  int seen = 0;
  for (IPin* pPin : pins) {
    PIN_DIRECTION pinDir;
    // The counter moves only for pins of the wanted direction, because && stops earlier for the
    // others. With pins in, out, out and index 1 for output, the first output compares 0 and the
    // second compares 1 and matches.
    if (SUCCEEDED(pPin->QueryDirection(&pinDir)) && pinDir == dir && seen++ == index) {
      // The caller's own reference, needed because ReleasePins below drops the one held by the
      // list.
      pPin->AddRef();
      *ppPin = pPin;
      break;
    }
  }
  ReleasePins(&pins);
  return *ppPin ? S_OK : VFW_E_NOT_FOUND;
}

void CFilterGraph::ReleasePins(std::vector<IPin*>* pPins) {
  for (IPin* pPin : *pPins) pPin->Release();
  pPins->clear();
}
