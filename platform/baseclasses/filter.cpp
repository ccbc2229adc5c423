// CBaseFilter and its pin enumerator.
#include <baseclasses/filter.h>
#include <baseclasses/pin.h>

#include <cwchar>
#include <new>

// Implements the filter side of the DirectShow streaming model: state changes, clock, graph
// membership and pin enumeration. Stop, Pause and Run walk the pins that a subclass supplies
// through GetPinCount and GetPin, call the connected ones, and then record the new m_State. Nearly
// all filter methods take the lock passed in as m_pLock, which is used here but not deleted.
// CEnumPins keeps its filter alive with a reference and remembers the pin version it started from;
// once IncrementPinVersion moves that version, the enumerator refuses to go on until Reset.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk),
      m_State(State_Stopped),
      m_pClock(nullptr),
      m_tStart(0),
      m_clsid(clsid),
      m_pLock(pLock),
      m_pName(nullptr),
      m_pGraph(nullptr),
      m_PinVersion(1) {}

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, pLock, clsid) {}

CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // One pointer serves all three interfaces because IBaseFilter derives from IMediaFilter, which
  // derives from IPersist. IAMovieSetup is a separate base and needs its own cast.
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
    return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
  if (!pClsID) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pClsID = m_clsid;
  return S_OK;
}

// The timeout is not used: Stop, Pause and Run finish their pin calls under the same lock, so
// whoever gets the lock here reads a settled state.
STDMETHODIMP CBaseFilter::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  CAutoLock lock(m_pLock);
  *State = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(m_pLock);
  // The new clock is counted before the old one is released. If the same clock is set again,
  // releasing first could drop its last reference. Null simply removes the clock.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pClock = m_pClock;
  // The caller receives its own reference and must release it. Without a clock the result is S_OK
  // with a null pointer.
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

// Stops every connected pin; a pin's failure is reported but the others still stop and
// the filter is stopped all the same.
STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  if (m_State != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (!pPin || !pPin->IsConnected()) continue;
      const HRESULT hrPin = pPin->Inactive();
      // Only the first failure is kept; later ones do not replace it.
      if (FAILED(hrPin) && SUCCEEDED(hr)) hr = hrPin;
    }
  }
  m_State = State_Stopped;
  return hr;
}

STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  // Pins are activated only on the way up from stopped. Pausing a running filter changes just the
  // state, since its pins are already active.
  if (m_State == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (!pPin || !pPin->IsConnected()) continue;
      const HRESULT hr = pPin->Active();
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  m_tStart = tStart;
  if (m_State == State_Stopped) {
    // The virtual Pause, so that a subclass's own pause sequence runs.
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  // After a successful Pause from stopped this branch is taken as well, so one call goes through
  // both steps. A filter already running only gets the new start time, and its pins are not called
  // again.
  if (m_State == State_Paused) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (!pPin || !pPin->IsConnected()) continue;
      const HRESULT hr = pPin->Run(tStart);
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Running;
  return S_OK;
}

// Stream time is the clock's time less the start time given to Run. With a clock at 50,000,000 and
// a start of 20,000,000 the result is 30,000,000, or 3 seconds in units of 100 ns.
HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream) {
  CAutoLock lock(m_pLock);
  if (!m_pClock) return VFW_E_NO_CLOCK;
  const HRESULT hr = m_pClock->GetTime(&rtStream);
  if (FAILED(hr)) return hr;
  rtStream -= m_tStart;
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  CAutoLock lock(m_pLock);
  *ppEnum = new (std::nothrow) CEnumPins(this, nullptr);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

// The pin's name serves as its identifier, compared exactly and with case. The first match wins,
// and the caller owns the reference added to it.
STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin) return E_POINTER;
  *ppPin = nullptr;
  if (!Id) return E_POINTER;
  CAutoLock lock(m_pLock);
  const int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin* pPin = GetPin(i);
    if (pPin && pPin->Name() && std::wcscmp(pPin->Name(), Id) == 0) {
      pPin->AddRef();
      *ppPin = pPin;
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  CAutoLock lock(m_pLock);
  pInfo->achName[0] = L'\0';
  if (m_pName) {
    // wcsncpy writes no terminator when the name fills the space, so the last element is set by
    // hand and longer names are cut.
    std::wcsncpy(pInfo->achName, m_pName, MAX_FILTER_NAME - 1);
    pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
  }
  pInfo->pGraph = m_pGraph;
  // The graph pointer is handed out counted, although the filter holds it uncounted; the caller
  // releases it.
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  WCHAR* pCopy = nullptr;
  if (pName) {
    const size_t length = std::wcslen(pName) + 1;
    // The copy is made before anything changes, so running out of memory leaves the old name and
    // graph in place. A null name clears the stored one.
    pCopy = new (std::nothrow) WCHAR[length];
    if (!pCopy) return E_OUTOFMEMORY;
    std::wmemcpy(pCopy, pName, length);
  }
  delete[] m_pName;
  m_pName = pCopy;
  // Not counted: the graph holds the filter, not the other way round.
  m_pGraph = pGraph;
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) { return E_NOTIMPL; }

// Registration goes through the library's registration routines, which know the setup
// record; a filter without one has nothing to register.
STDMETHODIMP CBaseFilter::Register() {
  CAutoLock lock(m_pLock);
  return GetSetupData() ? E_NOTIMPL : S_FALSE;
}

STDMETHODIMP CBaseFilter::Unregister() {
  CAutoLock lock(m_pLock);
  return GetSetupData() ? E_NOTIMPL : S_FALSE;
}

BOOL CBaseFilter::IsActive() {
  CAutoLock lock(m_pLock);
  return m_State != State_Stopped;
}

// Read without the lock: streaming threads ask this while the graph's thread may hold the
// filter lock in a state change.
BOOL CBaseFilter::IsStopped() { return m_State == State_Stopped; }

// Call this after the set of pins changes. Enumerators compare the number only for inequality, so
// its actual value has no meaning.
void CBaseFilter::IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

// ---- CEnumPins -----------------------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : m_Position(0), m_PinCount(0), m_pFilter(pFilter), m_Version(0), m_cRef(1) {
  m_pFilter->AddRef();
  // A clone takes over position, count and version from its source instead of asking the filter,
  // so a pin change during cloning still shows up as out of sync.
  if (pEnumPins) {
    m_Position = pEnumPins->m_Position;
    m_PinCount = pEnumPins->m_PinCount;
    m_Version = pEnumPins->m_Version;
  } else {
    // Version first, then count: if the version moves between the two reads, the next call notices
    // the difference.
    m_Version = m_pFilter->GetPinVersion();
    m_PinCount = m_pFilter->GetPinCount();
  }
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumPins || riid == IID_IUnknown) {
    *ppv = static_cast<IEnumPins*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CEnumPins::Release() {
  const LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  if (!ppPins) return E_POINTER;
  // Without pcFetched the caller could not learn of a partial result, so that is allowed only for
  // a single pin, where the return code tells all.
  if (!pcFetched && cPins != 1) return E_INVALIDARG;
  if (pcFetched) *pcFetched = 0;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;

  ULONG fetched = 0;
  while (fetched < cPins && m_Position < m_PinCount) {
    CBasePin* pPin = m_pFilter->GetPin(m_Position);
    if (!pPin) break;  // the filter has fewer pins than it had: the caller resets
    ++m_Position;
    pPin->AddRef();
    ppPins[fetched++] = pPin;
  }
  if (pcFetched) *pcFetched = fetched;
  // With three pins, asking for two gives S_OK, and asking for two again gives S_FALSE with one
  // fetched.
  return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  const ULONG left = static_cast<ULONG>(m_PinCount - m_Position);
  // At position 1 of 3 two pins are left: skipping 2 succeeds, while skipping 5 stops at the end
  // with S_FALSE.
  if (cPins > left) {
    m_Position = m_PinCount;
    return S_FALSE;
  }
  m_Position += static_cast<int>(cPins);
  return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
  m_Version = m_pFilter->GetPinVersion();
  m_PinCount = m_pFilter->GetPinCount();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}
