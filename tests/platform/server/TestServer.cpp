// A small in-process COM server on the base classes: a factory table of its own, the four
// DLL exports, and two extra exports through which the tests look inside.
#include "TestServer.h"

#include <new>

namespace {

// Counts destructor runs since the module was loaded. It is changed with interlocked calls because
// objects may be released on different threads.
volatile LONG g_cDestroyed = 0;

class CTestCounter : public CUnknown, public ITestCounter {
 public:
  CTestCounter(LPUNKNOWN pUnk, HRESULT* phr) : CUnknown(TEXT("Test counter"), pUnk, phr), m_lValue(0) {}
  ~CTestCounter() override { InterlockedIncrement(&g_cDestroyed); }

  // Routes the public IUnknown methods to the owner, which is the outer object when aggregated and
  // the object itself otherwise.
  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // The cast selects the ITestCounter base, whose address differs from that of the CUnknown
    // base. GetInterface also adds the caller's reference.
    if (IsEqualIID(riid, IID_ITestCounter)) return GetInterface(static_cast<ITestCounter*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP_(LONG) Increment() override { return InterlockedIncrement(&m_lValue); }

  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    // A failed allocation returns null instead of throwing across the module boundary.
    return new (std::nothrow) CTestCounter(pUnk, phr);
  }

  // Constructed whole, but reporting that it failed: the factory must not hand it out.
  static CUnknown* WINAPI CreateFailing(LPUNKNOWN pUnk, HRESULT* phr) {
    CTestCounter* pObject = new (std::nothrow) CTestCounter(pUnk, phr);
    *phr = E_OUTOFMEMORY;
    return pObject;
  }

 private:
  volatile LONG m_lValue;
};

const AMOVIESETUP_MEDIATYPE g_PinTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM},
                                            {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
// The counts 2 here and 1 in the filter record below must match the arrays they refer to.
const AMOVIESETUP_PIN g_Pins[] = {
    {L"Out", FALSE, TRUE, FALSE, TRUE, &GUID_NULL, nullptr, 2, g_PinTypes},
};
const AMOVIESETUP_FILTER g_CounterFilter = {&CLSID_TestCounter, L"Test Counter", TEST_COUNTER_MERIT, 1, g_Pins};

}  // namespace

// The base classes find the factory table through these two global names, so both must stay
// outside the unnamed namespace.
CFactoryTemplate g_Templates[] = {
    {L"Test Counter", &CLSID_TestCounter, CTestCounter::CreateInstance, nullptr, &g_CounterFilter},
    {L"Test Failing", &CLSID_TestFailing, CTestCounter::CreateFailing, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) { return BaseDllGetClassObject(rclsid, riid, ppv); }
STDAPI DllCanUnloadNow() { return BaseDllCanUnloadNow(); }

extern "C" LONG TestServerObjectsActive() { return CBaseObject::ObjectsActive(); }
// Adding zero reads the counter atomically.
extern "C" LONG TestServerDestroyed() { return InterlockedExchangeAdd(&g_cDestroyed, 0); }
