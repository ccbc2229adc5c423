// The COM object base: live-object count, non-delegating IUnknown and aggregation.
#include <baseclasses/combase.h>

// Keeps the module's object count and each CUnknown's own reference count. Interface calls go to
// m_pUnknown, which is the aggregating owner or m_OwnUnknown; the latter leads back to the
// NonDelegating methods here.
HINSTANCE g_hInst = nullptr;

volatile LONG CBaseObject::m_cObjects = 0;

CBaseObject::CBaseObject(LPCTSTR) { InterlockedIncrement(&m_cObjects); }
CBaseObject::~CBaseObject() { InterlockedDecrement(&m_cObjects); }
// Adding zero reads the counter atomically without changing it.
LONG CBaseObject::ObjectsActive() { return InterlockedExchangeAdd(&m_cObjects, 0); }

// The count starts at 0, so a creator must add a reference before releasing one.
CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_cRef(0), m_OwnUnknown(this), m_pUnknown(pUnk != nullptr ? pUnk : &m_OwnUnknown) {}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // Hands out m_OwnUnknown, not m_pUnknown: an aggregating owner needs the IUnknown that counts on
  // this object.
  if (IsEqualIID(riid, IID_IUnknown)) return GetInterface(&m_OwnUnknown, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  const LONG lRef = InterlockedDecrement(&m_cRef);
  if (lRef == 0) {
    // A destructor that hands out and drops a reference to itself must not delete again.
    m_cRef = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(lRef);
}

HRESULT WINAPI GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}
