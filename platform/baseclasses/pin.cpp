// CBasePin connection and type negotiation, the media type enumerator, CBaseOutputPin and
// CBaseInputPin.
#include <baseclasses/pin.h>

#include <cstring>
#include <cwchar>
#include <new>

namespace {

// The longest stop time: a segment without an end.
const REFERENCE_TIME kMaxTime = 0x7FFFFFFFFFFFFFFFLL;

// The result is null both for a null name and when memory runs out, so the constructor compares it
// with pName to tell the two apart. The length includes the terminator: "In" takes 3 characters,
// and wmemcpy copies the terminator with the rest.
WCHAR* CopyName(LPCWSTR pName) {
  if (!pName) return nullptr;
  const size_t length = std::wcslen(pName) + 1;
  WCHAR* pCopy = new (std::nothrow) WCHAR[length];
  if (pCopy) std::wmemcpy(pCopy, pName, length);
  return pCopy;
}

// A refusal of the type itself, as opposed to a fault of the connection: negotiation goes on
// with the next candidate and reports VFW_E_NO_ACCEPTABLE_TYPES if none is left.
bool IsTypeRefusal(HRESULT hr) {
  // E_FAIL and E_INVALIDARG count as refusals because CheckMediaType overrides answer with them
  // too. A code outside this list, such as E_OUTOFMEMORY or VFW_E_NO_ALLOCATOR, is kept by the
  // negotiation loops and reported in the end.
  return hr == VFW_E_TYPE_NOT_ACCEPTED || hr == VFW_E_INVALIDMEDIATYPE || hr == VFW_E_INVALIDSUBTYPE || hr == E_FAIL ||
         hr == E_INVALIDARG || hr == VFW_E_NO_ACCEPTABLE_TYPES;
}

// CheckMediaType answers S_OK for a type it takes; anything else is a refusal.
HRESULT AsTypeResult(HRESULT hr) {
  if (hr == S_OK) return S_OK;
  // S_FALSE is a success code. Passed on unchanged, it would skip the connecting steps in
  // AttemptConnection and still look like success to AgreeMediaType, so it becomes
  // VFW_E_TYPE_NOT_ACCEPTED.
  if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) return VFW_E_TYPE_NOT_ACCEPTED;
  return hr;
}

}  // namespace

// ---- CBasePin ------------------------------------------------------------------------------

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_pName(CopyName(pName)),
      m_Connected(nullptr),
      m_dir(dir),
      m_pLock(pLock),
      m_pFilter(pFilter),
      m_pQSink(nullptr),
      m_TypeVersion(1),
      m_tStart(0),
      m_tStop(kMaxTime),
      m_dRate(1.0) {
  // phr is written only on failure, so an error already stored there by a derived class or an
  // earlier step is not overwritten. A pin given no name is not an error.
  if (pName && !m_pName && phr) *phr = E_OUTOFMEMORY;
}

CBasePin::~CBasePin() {
  // A pin that goes while still connected gives its reference on the peer back; the peer's
  // filter would otherwise never go.
  if (m_Connected) m_Connected->Release();
  m_Connected = nullptr;
  delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no lifetime of its own: references to it are counted on the filter, so whoever holds a
// pin keeps the whole filter alive. Releasing the last pin reference may therefore destroy the
// filter and this pin with it.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (!pReceivePin) return E_POINTER;
  // The lock is held through the whole negotiation, including the calls into the receiving pin, so
  // the connected and stopped checks stay valid until the connection is made or given up.
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;

  if (!pmt) return AgreeMediaType(pReceivePin, nullptr);
  HRESULT hr = S_OK;
  CMediaType mt(*pmt, &hr);
  if (FAILED(hr)) return hr;
  return AgreeMediaType(pReceivePin, &mt);
}

// A fully specified type is tried alone, with no fallback to other types. A null or partial type
// starts a search, in which a partial type acts as a filter on the candidates.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

  // Our own types first, then the ones the receiving pin proposes.
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  // The position runs up until GetMediaType answers anything but S_OK. The base GetMediaType
  // answers E_UNEXPECTED at once, so a pin that doesn't override it goes straight to the types of
  // its peer.
  for (int iPosition = 0;; ++iPosition) {
    CMediaType candidate;
    if (GetMediaType(iPosition, &candidate) != S_OK) break;
    if (pmt && !candidate.MatchesPartial(pmt)) continue;
    const HRESULT hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return S_OK;
    // The last failure that is not a type refusal wins. If three candidates give
    // VFW_E_TYPE_NOT_ACCEPTED, VFW_E_NO_ALLOCATOR and VFW_E_TYPE_NOT_ACCEPTED, the caller is told
    // VFW_E_NO_ALLOCATOR.
    if (!IsTypeRefusal(hr)) hrFailure = hr;
  }

  IEnumMediaTypes* pEnum = nullptr;
  if (SUCCEEDED(pReceivePin->EnumMediaTypes(&pEnum)) && pEnum) {
    const HRESULT hr = TryMediaTypes(pReceivePin, pmt, pEnum);
    pEnum->Release();
    if (SUCCEEDED(hr)) return S_OK;
    // TryMediaTypes answers VFW_E_NO_ACCEPTABLE_TYPES when it met nothing but refusals. That
    // counts as a refusal here, so a more telling failure from our own types is kept.
    if (!IsTypeRefusal(hr)) hrFailure = hr;
  }
  return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* pProposed = nullptr;
    ULONG fetched = 0;
    // Types are fetched one at a time, so the loop never holds proposals it has not tried. An
    // error from Next, such as the enumerator being out of sync, ends the search just as the end
    // of the list does.
    if (pEnum->Next(1, &pProposed, &fetched) != S_OK || fetched != 1 || !pProposed) break;
    HRESULT hrCopy = S_OK;
    CMediaType candidate(*pProposed, &hrCopy);
    // The proposed type belongs to the caller of Next. It is freed as soon as it has been copied,
    // so none of the exits below has to do it.
    DeleteMediaType(pProposed);
    if (FAILED(hrCopy)) return hrCopy;
    if (pmt && !candidate.MatchesPartial(pmt)) continue;
    const HRESULT hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return S_OK;
    if (!IsTypeRefusal(hr)) hrFailure = hr;
  }
  return hrFailure;
}

// Both ends are set up in a fixed order: our checks, our type, the peer's ReceiveConnection, then
// CompleteConnect. A failure at any step undoes the earlier ones, so the next candidate starts
// from an unconnected pin.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    // An overridden CheckConnect may already have acquired something, as CBaseOutputPin does with
    // the peer's IMemInputPin. BreakConnect must therefore cope with a connection that was only
    // partly set up.
    BreakConnect();
    return hr;
  }

  hr = AsTypeResult(CheckMediaType(pmt));
  if (hr == S_OK) {
    // From here on m_Connected is set and counted, so SetMediaType, CompleteConnect and calls back
    // from the peer find the pin connected. Each failure path below has to take this back.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
      hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
      if (SUCCEEDED(hr)) {
        // This comes after the peer has accepted because an output pin agrees on the allocator
        // here, and that needs a peer that already knows its type.
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr)) return S_OK;
        // The peer took the connection; give it back.
        pReceivePin->Disconnect();
      }
    }
  }

  // m_Connected is still null if the type was refused before the connection was recorded.
  // Overrides of BreakConnect run with m_Connected already cleared here, whereas
  // DisconnectInternal calls them while it is still set.
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

// The receiving half of AttemptConnection, called by the connecting pin. It makes the same checks
// and the same rollback, but doesn't call back to the connector's Disconnect: the failure code
// tells the connector to undo its own side.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (!pConnector || !pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;

  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }

  CMediaType mt(*pmt, &hr);
  // If copying the type failed, hr skips both this check and the block below and falls through to
  // the shared cleanup.
  if (SUCCEEDED(hr)) hr = AsTypeResult(CheckMediaType(&mt));
  if (hr == S_OK) {
    m_Connected = pConnector;
    m_Connected->AddRef();
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr)) {
      hr = CompleteConnect(pConnector);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }

  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  // A paused or running pin may have a committed allocator, a streaming thread and a peer
  // in the middle of a call; none of that may be taken away under it.
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Does not look at the filter state; Disconnect does that first. S_FALSE means there was nothing
// to disconnect. If BreakConnect fails, the connection is left in place.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  const HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
  if (!pPin) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pPin = m_Connected;
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  // The reference is for the caller to release. When unconnected, the caller gets a null pointer
  // along with the error.
  m_Connected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_Connected) {
    // The structure is cleared so that a caller who ignores the error finds no stray format
    // pointer to free.
    std::memset(pmt, 0, sizeof(*pmt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  // The caller must release the filter it receives in the structure.
  if (m_pFilter) m_pFilter->AddRef();
  pInfo->achName[0] = L'\0';
  if (m_pName) {
    // wcsncpy adds no terminator when it cuts a long name short, so at most MAX_PIN_NAME - 1
    // characters are copied and the last element is set explicitly.
    std::wcsncpy(pInfo->achName, m_pName, MAX_PIN_NAME - 1);
    pInfo->achName[MAX_PIN_NAME - 1] = L'\0';
  }
  pInfo->dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (!pPinDir) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

// The identifier is the pin's name. It is allocated with CoTaskMemAlloc because the caller frees
// it with CoTaskMemFree. A pin without a name yields an empty string, not a null pointer.
STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  const size_t length = (m_pName ? std::wcslen(m_pName) : 0) + 1;
  *Id = static_cast<LPWSTR>(CoTaskMemAlloc(length * sizeof(WCHAR)));
  if (!*Id) return E_OUTOFMEMORY;
  if (m_pName) {
    std::wmemcpy(*Id, m_pName, length);
  } else {
    (*Id)[0] = L'\0';
  }
  return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  CMediaType mt(*pmt, &hr);
  if (FAILED(hr)) return hr;
  hr = CheckMediaType(&mt);
  // Every refusal is folded into S_FALSE, which is itself a success code, so callers must compare
  // with S_OK instead of using SUCCEEDED.
  return hr == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** apPin, ULONG* nPin) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  // The lock makes the start, stop and rate change together for other code that holds it.
  CAutoLock lock(m_pLock);
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* pSender, Quality q) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc) {
  CAutoLock lock(m_pLock);
  m_pQSink = piqc;  // not counted: the sink outlives the connection
  return S_OK;
}

// Enumerators record this version when they are created or reset. A pin raises it when its list of
// types changes, so that positions in the old list are not applied to the new one.
void CBasePin::IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }

HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION dir;
  const HRESULT hr = pPin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  // Two pins of the same direction can't be joined: an input offered to an input gives
  // VFW_E_INVALID_DIRECTION.
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// Anything but S_OK ends an enumeration, so a pin that keeps this default offers no types of its
// own.
HRESULT CBasePin::GetMediaType(int iPosition, CMediaType* pMediaType) { return E_UNEXPECTED; }

// ---- CEnumMediaTypes -----------------------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : m_Position(0), m_pPin(pPin), m_Version(0), m_cRef(1) {
  // This reference goes to the filter, so the pin can't disappear while an enumerator still points
  // to it.
  m_pPin->AddRef();
  if (pEnumMediaTypes) {
    m_Position = pEnumMediaTypes->m_Position;
    // A clone takes over the version of its source instead of asking the pin, so it goes out of
    // date at the same change as the source.
    m_Version = pEnumMediaTypes->m_Version;
  } else {
    m_Version = m_pPin->GetMediaTypeVersion();
  }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown) {
    *ppv = static_cast<IEnumMediaTypes*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
  // The count is kept in a local because the member no longer exists after delete this.
  const LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

// Without pcFetched the caller could not learn of a short result, so it may be null only when one
// type is requested. The caller owns each returned type and frees it with DeleteMediaType.
STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
  if (!ppMediaTypes) return E_POINTER;
  if (!pcFetched && cMediaTypes != 1) return E_INVALIDARG;
  if (pcFetched) *pcFetched = 0;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;

  ULONG fetched = 0;
  while (fetched < cMediaTypes) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
    AM_MEDIA_TYPE* pCopy = CreateMediaType(&mt);
    if (!pCopy) {
      // Running out of memory is an error only if nothing has been fetched yet. Otherwise the
      // types already stored are handed over with S_FALSE, and m_Position still points at the one
      // that failed, so the next call tries it again.
      if (fetched == 0) return E_OUTOFMEMORY;
      break;
    }
    ++m_Position;
    ppMediaTypes[fetched++] = pCopy;
  }
  if (pcFetched) *pcFetched = fetched;
  // Asking for 3 types with 2 left stores 2, moves the position by 2 and returns S_FALSE.
  return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  // The number of types is not known in advance, so each one is fetched to see whether it exists.
  // With 5 types and the position at 3, Skip(4) stops at 5 and returns S_FALSE.
  for (ULONG i = 0; i < cMediaTypes; ++i) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) return S_FALSE;
    ++m_Position;
  }
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  // Taking the current version puts an out-of-date enumerator back in use, which is why Reset
  // makes no check for being out of sync.
  m_Version = m_pPin->GetMediaTypeVersion();
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

// ---- CBaseOutputPin ------------------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT), m_pAllocator(nullptr), m_pInputPin(nullptr) {}

// m_pInputPin was obtained by CheckConnect earlier in the same attempt. The allocator chosen here
// stays in m_pAllocator until BreakConnect.
HRESULT CBaseOutputPin::CompleteConnect(IPin* pReceivePin) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  *ppAlloc = nullptr;
  ALLOCATOR_PROPERTIES request;
  std::memset(&request, 0, sizeof(request));
  // The result is ignored because stating requirements is optional: CBaseInputPin answers
  // E_NOTIMPL, which leaves the request zeroed. An alignment of 0 is then raised to 1, meaning no
  // constraint.
  pPin->GetAllocatorRequirements(&request);
  if (request.cbAlign == 0) request.cbAlign = 1;

  // The peer's allocator first, then one of our own.
  HRESULT hr = pPin->GetAllocator(ppAlloc);
  if (SUCCEEDED(hr) && *ppAlloc) {
    hr = DecideBufferSize(*ppAlloc, &request);
    // The peer is told only after the buffer sizes are settled. FALSE says that the samples are
    // not read-only. The reference in *ppAlloc remains ours; the peer adds its own.
    if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
    if (SUCCEEDED(hr)) return S_OK;
  }
  // The peer's allocator may have been obtained and then turned down by a later step, so it is
  // released before the pointer is reused for our own.
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }

  hr = InitAllocator(ppAlloc);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*ppAlloc, &request);
    if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
    if (SUCCEEDED(hr)) return S_OK;
  }
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  // Only the result of the second attempt is reported; why the peer's allocator was not used is
  // lost.
  return hr;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                          DWORD dwFlags) {
  if (!ppSample) return E_POINTER;
  *ppSample = nullptr;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  // The sample's reference is not taken over: the caller still releases it after delivery, unlike
  // with COutputQueue::Receive.
  return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
  *ppAlloc = nullptr;
  HRESULT hr = S_OK;
  CMemAllocator* pAllocator = new (std::nothrow) CMemAllocator(TEXT("output pin allocator"), nullptr, &hr);
  if (!pAllocator) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete pAllocator;
    return hr;
  }
  // The interface query provides the one reference that the caller owns. If it fails, nobody holds
  // the object, so it is deleted directly.
  hr = pAllocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAlloc));
  if (FAILED(hr)) {
    delete pAllocator;
    *ppAlloc = nullptr;
  }
  return hr;
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  // An interface left from an earlier check is released first, as overwriting the pointer would
  // lose its reference.
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    // E_NOINTERFACE is not a type refusal, so AgreeMediaType reports it instead of
    // VFW_E_NO_ACCEPTABLE_TYPES.
    return E_NOINTERFACE;
  }
  return S_OK;
}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) m_pInputPin->Release();
  m_pInputPin = nullptr;
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    // The peer may hold its own reference, so our Release need not end the allocator. Decommit
    // makes it stop handing out buffers in either case.
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  // Decommitting also makes a thread waiting in GetBuffer return with an error, so a streaming
  // thread can end.
  return m_pAllocator->Decommit();
}

// End of stream and flushes travel downstream and arrive at input pins, so receiving one here is
// an error. The Deliver methods below send them on to the peer.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(tStart, tStop, dRate);
}

// ---- CBaseInputPin -------------------------------------------------------------------------

CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT),
      m_pAllocator(nullptr),
      m_bReadOnly(FALSE),
      m_bFlushing(FALSE),
      m_bAtEndOfStream(FALSE) {}

// Covers an allocator that GetAllocator created for a connection that was never completed or
// broken.
CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  *ppAllocator = nullptr;
  CAutoLock lock(m_pLock);
  // The allocator is created on first request and kept, so later calls return the same one until
  // NotifyAllocator replaces it or BreakConnect drops it.
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    CMemAllocator* pAllocator = new (std::nothrow) CMemAllocator(TEXT("input pin allocator"), nullptr, &hr);
    if (!pAllocator) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete pAllocator;
      return hr;
    }
    hr = pAllocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
    if (FAILED(hr)) {
      delete pAllocator;
      m_pAllocator = nullptr;
      return hr;
    }
  }
  // The member keeps one reference and the caller gets another.
  m_pAllocator->AddRef();
  *ppAllocator = m_pAllocator;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (!pAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // The new allocator is often the one this pin gave out through GetAllocator. Adding the
  // reference before releasing the old one keeps it alive when both are the same object.
  pAllocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = pAllocator;
  m_bReadOnly = bReadOnly;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) { return E_NOTIMPL; }

// Only decides whether the sample may be accepted. A derived pin calls this first and processes
// the sample only on S_OK.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  return CheckStreaming();
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  if (!pSamples || !nSamplesProcessed) return E_POINTER;
  *nSamplesProcessed = 0;
  HRESULT hr = S_OK;
  for (LONG i = 0; i < nSamples; ++i) {
    hr = Receive(pSamples[i]);
    // Stops at the first result other than S_OK, and that sample is not counted. If the third of 5
    // samples gets S_FALSE, the count is 2 and S_FALSE is returned.
    if (hr != S_OK) break;
    ++*nSamplesProcessed;
  }
  return hr;
}

// S_OK means that Receive may block. With bAuto set, COutputQueue gives such a pin a worker
// thread.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

HRESULT CBaseInputPin::CheckStreaming() {
  if (IsStopped()) return VFW_E_WRONG_STATE;
  // Flushing is tested before end of stream, so a sample arriving during a flush gets the mild
  // S_FALSE even if the stream had already ended.
  if (m_bFlushing) return S_FALSE;
  if (m_bAtEndOfStream) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  // A flush usually precedes new data, for example after a seek, so the earlier end of stream must
  // no longer cause samples to be refused.
  m_bAtEndOfStream = FALSE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndOfStream() {
  CAutoLock lock(m_pLock);
  const HRESULT hr = CheckStreaming();
  // An end of stream during a flush is not recorded and returns S_FALSE. A second one in the same
  // stream gets VFW_E_RUNTIME_ERROR.
  if (hr == S_OK) m_bAtEndOfStream = TRUE;
  return hr;
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter* pSender, Quality q) { return E_NOTIMPL; }

HRESULT CBaseInputPin::Inactive() {
  // Both flags are cleared so that the next run doesn't begin by refusing samples. The allocator
  // is only decommitted and kept, since the connection outlasts the stop.
  m_bAtEndOfStream = FALSE;
  m_bFlushing = FALSE;
  if (m_pAllocator) return m_pAllocator->Decommit();
  return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    // Clearing the pointer makes GetAllocator create a fresh allocator for the next connection and
    // keeps the destructor from releasing this one again.
    m_pAllocator = nullptr;
  }
  return S_OK;
}
