// The class factory over the template table, the DLL routines and registration: in the
// Windows registry and the filter mapper on Windows, in the COM host's class registry
// file elsewhere.
#include <baseclasses/dllsetup.h>

#ifdef _WIN32
#include <objbase.h>
#include <strmif.h>
#include <uuids.h>
#include <windows.h>

#include <string>
#include <vector>
#else
#include <comhost/registry.h>
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#endif

#include <new>

// ---- The class factory ---------------------------------------------------------------

namespace {

// Makes the entries of g_Templates creatable and registrable. BaseDllGetClassObject finds the
// entry for a CLSID and wraps it in a factory, whose CreateInstance calls the entry's own creation
// function. Live objects, factories among them, and outstanding LockServer calls hold back
// unloading. Registration walks the same table: on Windows it writes class keys and filter records
// separately, elsewhere one entry per class carries both. The Windows path takes the module's file
// name from g_hInst, so DllEntryPoint must have seen the process attach first.
class CClassFactory : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* pTemplate)
      : CBaseObject(TEXT("Class factory")), m_cRef(0), m_pTemplate(pTemplate) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

  STDMETHODIMP_(ULONG) Release() override {
    const LONG lRef = InterlockedDecrement(&m_cRef);
    if (lRef == 0) delete this;
    return static_cast<ULONG>(lRef);
  }

  // Builds the object through the template's function, then queries it for riid. Either a
  // referenced interface comes back in ppv or no object is left behind.
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object can hand out only its inner, non-delegating IUnknown.
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;

    HRESULT hr = S_OK;
    CUnknown* pObject = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    // A null object without an error code is taken as a failed allocation.
    if (pObject == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // The creation function can return an object and still report failure through hr. No reference
    // has been taken at this point, so the object is deleted directly rather than released.
    if (FAILED(hr)) {
      delete pObject;
      return hr;
    }
    // The temporary reference makes a failed query destroy the object.
    pObject->NonDelegatingAddRef();
    // The non-delegating query matters under aggregation, where it yields the inner IUnknown
    // instead of the owner's. For a CUnknown the count goes 0, 1, 2 and back to 1 on success, but
    // 0, 1, 0 on failure, which deletes the object.
    hr = pObject->NonDelegatingQueryInterface(riid, ppv);
    pObject->NonDelegatingRelease();
    return hr;
  }

  // The lock count is static, so it is shared by all factories and outlives the one it was called
  // on. Each TRUE must be matched by a FALSE.
  STDMETHODIMP LockServer(BOOL fLock) override {
    if (fLock)
      InterlockedIncrement(&s_cLocked);
    else
      InterlockedDecrement(&s_cLocked);
    return S_OK;
  }

  static bool IsLocked() { return InterlockedExchangeAdd(&s_cLocked, 0) > 0; }

 private:
  // Private, so that outside code can end a factory only through Release.
  virtual ~CClassFactory() = default;

  volatile LONG m_cRef;
  const CFactoryTemplate* m_pTemplate;
  static volatile LONG s_cLocked;
};

volatile LONG CClassFactory::s_cLocked = 0;

}  // namespace

// The interface is checked before the table, so an unsupported riid gives E_NOINTERFACE even for a
// class that is not listed. If two entries had the same CLSID, the first would win.
HRESULT WINAPI BaseDllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
  if (pv == nullptr) return E_POINTER;
  *pv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
  for (int i = 0; i < g_cTemplates; ++i) {
    const CFactoryTemplate* pTemplate = &g_Templates[i];
    if (!pTemplate->IsClassID(rClsID)) continue;
    CClassFactory* pFactory = new (std::nothrow) CClassFactory(pTemplate);
    if (pFactory == nullptr) return E_OUTOFMEMORY;
    // The factory starts with a count of 0; this reference belongs to the caller, whose last
    // Release deletes it.
    pFactory->AddRef();
    *pv = static_cast<IClassFactory*>(pFactory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// S_OK needs both counts at zero. A factory derives from CBaseObject, so merely holding one gives
// S_FALSE, even with no lock and no object created from it.
HRESULT WINAPI BaseDllCanUnloadNow() {
  return CClassFactory::IsLocked() || CBaseObject::ObjectsActive() != 0 ? S_FALSE : S_OK;
}

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID) {
  switch (ulReason) {
    case DLL_PROCESS_ATTACH:
      // Set before the init routines run, so that they can already use the module handle.
      g_hInst = hInstance;
      for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
      break;
    case DLL_PROCESS_DETACH:
      // Each entry's optional routine is called again, now with FALSE, in table order as at
      // attach.
      for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
      break;
    default:
      break;
  }
  return TRUE;
}

// ---- Registration --------------------------------------------------------------------

#ifdef _WIN32

namespace {

// The text form of a GUID is 38 characters with its braces, so 40 leaves room for the terminator.
std::wstring ClassKeyName(REFCLSID clsid) {
  WCHAR text[40] = {};
  StringFromGUID2(clsid, text, 40);
  return std::wstring(L"CLSID\\") + text;
}

HRESULT SetStringValue(HKEY hKey, const WCHAR* pValueName, const std::wstring& value) {
  // The size is in bytes and includes the terminator, as REG_SZ expects: "Both" gives (4 + 1) * 2
  // = 10 on Windows, where WCHAR has two bytes.
  const DWORD cb = static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR));
  const LONG status = RegSetValueExW(hKey, pValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), cb);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

// Writes the class name as the key's default value, then the module path and threading model under
// InprocServer32. The first failure skips the remaining writes, but both keys are still closed.
HRESULT RegisterClassKeys(const CFactoryTemplate& t, const std::wstring& modulePath) {
  HKEY hClass = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKeyName(*t.m_ClsID).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                &hClass, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  HRESULT hr = SetStringValue(hClass, nullptr, t.m_Name ? t.m_Name : L"");
  HKEY hServer = nullptr;
  if (SUCCEEDED(hr)) {
    status = RegCreateKeyExW(hClass, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &hServer, nullptr);
    hr = status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
  }
  if (SUCCEEDED(hr)) hr = SetStringValue(hServer, nullptr, modulePath);
  if (SUCCEEDED(hr)) hr = SetStringValue(hServer, L"ThreadingModel", L"Both");
  // Null when the subkey was never opened, because an earlier step failed or its creation did.
  if (hServer) RegCloseKey(hServer);
  RegCloseKey(hClass);
  return hr;
}

HRESULT UnregisterClassKeys(const CFactoryTemplate& t) {
  const LONG status = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKeyName(*t.m_ClsID).c_str());
  // A key that is already gone counts as removed, so unregistering twice succeeds.
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(status);
}

// Converts the setup record to the newer mapper's structures and registers the filter with all its
// pins in one call.
HRESULT RegisterWithMapper2(IFilterMapper2* pMapper, const AMOVIESETUP_FILTER& setup) {
  // filter.rgPins points into this vector, so it must live, and must not be resized, until
  // RegisterFilter returns.
  std::vector<REGFILTERPINS> pins(setup.nPins);
  for (UINT i = 0; i < setup.nPins; ++i) {
    const AMOVIESETUP_PIN& pin = setup.lpPin[i];
    pins[i].strName = const_cast<LPWSTR>(pin.strName);
    pins[i].bRendered = pin.bRendered;
    pins[i].bOutput = pin.bOutput;
    pins[i].bZero = pin.bZero;
    pins[i].bMany = pin.bMany;
    pins[i].clsConnectsToFilter = pin.clsConnectsToFilter;
    pins[i].strConnectsToPin = pin.strConnectsToPin;
    pins[i].nMediaTypes = pin.nMediaTypes;
    // Same two class pointers in the same order.
    pins[i].lpMediaType = reinterpret_cast<const REGPINTYPES*>(pin.lpMediaType);
  }
  REGFILTER2 filter = {};
  // Version 1 selects the REGFILTER2 layout that uses cPins and rgPins with REGFILTERPINS entries.
  filter.dwVersion = 1;
  filter.dwMerit = setup.dwMerit;
  filter.cPins = setup.nPins;
  filter.rgPins = pins.empty() ? nullptr : pins.data();
  return pMapper->RegisterFilter(*setup.clsID, setup.strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr, &filter);
}

// The older mapper takes the filter, each pin and each media type in separate calls. The order
// matters, since a pin names its filter and a type names its pin. Testing hr in both loop
// conditions stops everything at the first failure.
HRESULT RegisterWithMapper(IFilterMapper* pMapper, const AMOVIESETUP_FILTER& setup) {
  HRESULT hr = pMapper->RegisterFilter(*setup.clsID, setup.strName, setup.dwMerit);
  for (UINT i = 0; SUCCEEDED(hr) && i < setup.nPins; ++i) {
    const AMOVIESETUP_PIN& pin = setup.lpPin[i];
    hr = pMapper->RegisterPin(*setup.clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                              pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : CLSID_NULL, pin.strConnectsToPin);
    for (UINT j = 0; SUCCEEDED(hr) && j < pin.nMediaTypes; ++j)
      hr = pMapper->RegisterPinType(*setup.clsID, pin.strName, *pin.lpMediaType[j].clsMajorType,
                                    *pin.lpMediaType[j].clsMinorType);
  }
  return hr;
}

bool IsNotFound(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }

// Registers or removes every filter record of the table, through the newer mapper when
// there is one.
HRESULT RegisterFilters(BOOL bRegister) {
  HRESULT hr = S_OK;
  IFilterMapper2* pMapper2 = nullptr;
  // Once the newer mapper has been created its result is final: a failed registration there does
  // not fall back to the older one.
  if (SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                 reinterpret_cast<void**>(&pMapper2)))) {
    for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) {
      const AMOVIESETUP_FILTER* pSetup = g_Templates[i].m_pAMovieSetup_Filter;
      // Entries without a filter record are plain COM classes and have nothing to tell the mapper.
      if (pSetup == nullptr) continue;
      if (bRegister) {
        hr = RegisterWithMapper2(pMapper2, *pSetup);
      } else {
        hr = pMapper2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *pSetup->clsID);
        // Treating a missing record as success also keeps hr from ending the loop, so the
        // remaining filters are still removed.
        if (IsNotFound(hr)) hr = S_OK;
      }
    }
    pMapper2->Release();
    return hr;
  }
  IFilterMapper* pMapper = nullptr;
  hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                        reinterpret_cast<void**>(&pMapper));
  if (FAILED(hr)) return hr;
  for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) {
    const AMOVIESETUP_FILTER* pSetup = g_Templates[i].m_pAMovieSetup_Filter;
    if (pSetup == nullptr) continue;
    if (bRegister) {
      hr = RegisterWithMapper(pMapper, *pSetup);
    } else {
      hr = pMapper->UnregisterFilter(*pSetup->clsID);
      if (IsNotFound(hr)) hr = S_OK;
    }
  }
  pMapper->Release();
  return hr;
}

}  // namespace

HRESULT WINAPI AMovieDllRegisterServer2(BOOL bRegister) {
  WCHAR modulePath[MAX_PATH] = {};
  // With a null g_hInst this call would name the process's executable instead of this library.
  if (GetModuleFileNameW(g_hInst, modulePath, MAX_PATH) == 0) return HRESULT_FROM_WIN32(GetLastError());

  // S_FALSE, meaning COM was already initialized on this thread, is a success too and must be
  // balanced. A failure, such as a different threading model already in force, must not be, hence
  // the test before CoUninitialize.
  const HRESULT hrCom = CoInitialize(nullptr);
  HRESULT hr = S_OK;
  if (bRegister) {
    // The class first: the mapper's records name a class that must exist.
    for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) hr = RegisterClassKeys(g_Templates[i], modulePath);
    if (SUCCEEDED(hr)) hr = RegisterFilters(TRUE);
  } else {
    // Reverse order of registration: filter records go before the classes they name.
    hr = RegisterFilters(FALSE);
    for (int i = 0; i < g_cTemplates; ++i) {
      const HRESULT hrClass = UnregisterClassKeys(g_Templates[i]);
      // The loop visits every class whatever happens, and the first failure is the one returned.
      if (SUCCEEDED(hr)) hr = hrClass;
    }
  }
  if (SUCCEEDED(hrCom)) CoUninitialize();
  return hr;
}

// Stores the filter's CLSID as a value under the protocol's own key, for example under "myproto"
// for myproto: addresses. Removal deletes that value only if it still holds this CLSID.
HRESULT WINAPI RegisterProtocolSourceFilter(LPCWSTR pszProtocol, REFCLSID clsid, BOOL bRegister) {
  if (pszProtocol == nullptr || pszProtocol[0] == L'\0') return E_INVALIDARG;
  WCHAR clsidText[40] = {};
  StringFromGUID2(clsid, clsidText, 40);
  const WCHAR kValue[] = L"Source Filter";
  if (bRegister) {
    HKEY hKey = nullptr;
    LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, pszProtocol, 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    const HRESULT hr = SetStringValue(hKey, kValue, clsidText);
    RegCloseKey(hKey);
    return hr;
  }
  HKEY hKey = nullptr;
  LONG status = RegOpenKeyExW(HKEY_CLASSES_ROOT, pszProtocol, 0, KEY_READ | KEY_WRITE, &hKey);
  // Without the key there is nothing to undo.
  if (status == ERROR_FILE_NOT_FOUND) return S_OK;
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  WCHAR current[64] = {};
  // Holding back one WCHAR of the zeroed buffer keeps the text terminated even if the stored value
  // has no terminator. A value too long for the buffer makes the query fail, and so it is left
  // alone.
  DWORD cbCurrent = sizeof(current) - sizeof(WCHAR);
  DWORD dwType = 0;
  status = RegQueryValueExW(hKey, kValue, nullptr, &dwType, reinterpret_cast<BYTE*>(current), &cbCurrent);
  // Another filter's registration is not ours to remove.
  if (status == ERROR_SUCCESS && dwType == REG_SZ && _wcsicmp(current, clsidText) == 0) {
    RegDeleteValueW(hKey, kValue);
  }
  DWORD nSubKeys = 0, nValues = 0;
  // Counted after the deletion. The key goes only when nothing remains in it; a value or subkey
  // put there by others keeps it.
  status = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &nSubKeys, nullptr, nullptr, &nValues, nullptr, nullptr,
                            nullptr, nullptr);
  RegCloseKey(hKey);
  if (status == ERROR_SUCCESS && nSubKeys == 0 && nValues == 0) RegDeleteKeyW(HKEY_CLASSES_ROOT, pszProtocol);
  return S_OK;
}

#else

namespace {

// The file this code was loaded from: the shared library when it is one.
std::string ThisModulePath() {
  Dl_info info = {};
  // dladdr looks up which loaded module contains this function's address. An empty result tells
  // the caller that the path is unknown.
  if (dladdr(reinterpret_cast<void*>(&AMovieDllRegisterServer2), &info) == 0 || info.dli_fname == nullptr)
    return std::string();
  char resolved[PATH_MAX];
  // Gives an absolute path with symbolic links resolved, so the entry does not depend on the
  // current directory. If that fails, the loader's own name for the module is used.
  if (realpath(info.dli_fname, resolved) != nullptr) return resolved;
  return info.dli_fname;
}

// Copies everything out of the static template into an entry that owns its strings and pins.
// Without a filter record the entry describes a class only.
RegisteredClass EntryFor(const CFactoryTemplate& t, const std::string& modulePath) {
  RegisteredClass entry;
  entry.clsid = *t.m_ClsID;
  entry.name = WideToUtf8(t.m_Name);
  entry.modulePath = modulePath;
  entry.threadingModel = "Both";
  if (const AMOVIESETUP_FILTER* pSetup = t.m_pAMovieSetup_Filter) {
    entry.bFilter = true;
    entry.dwMerit = pSetup->dwMerit;
    for (UINT i = 0; i < pSetup->nPins; ++i) {
      const AMOVIESETUP_PIN& source = pSetup->lpPin[i];
      RegisteredPin pin;
      pin.name = WideToUtf8(source.strName);
      pin.bRendered = source.bRendered != FALSE;
      pin.bOutput = source.bOutput != FALSE;
      pin.bZero = source.bZero != FALSE;
      pin.bMany = source.bMany != FALSE;
      // Left at the entry's default when the template names no filter.
      if (source.clsConnectsToFilter) pin.connectsToFilter = *source.clsConnectsToFilter;
      pin.connectsToPin = WideToUtf8(source.strConnectsToPin);
      for (UINT j = 0; j < source.nMediaTypes; ++j) {
        RegisteredPinType type;
        // A missing type pointer becomes GUID_NULL, so each media type keeps its place in the
        // list.
        type.majorType = source.lpMediaType[j].clsMajorType ? *source.lpMediaType[j].clsMajorType : GUID_NULL;
        type.minorType = source.lpMediaType[j].clsMinorType ? *source.lpMediaType[j].clsMinorType : GUID_NULL;
        pin.mediaTypes.push_back(type);
      }
      entry.pins.push_back(pin);
    }
  }
  return entry;
}

}  // namespace

HRESULT WINAPI AMovieDllRegisterServer2(BOOL bRegister) {
  HRESULT hr = S_OK;
  if (bRegister) {
    const std::string modulePath = ThisModulePath();
    // Checked before any entry is written, since an entry without a module path could not be
    // loaded.
    if (modulePath.empty()) return SELFREG_E_CLASS;
    for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i)
      hr = RegisterClassEntry(EntryFor(g_Templates[i], modulePath));
  } else {
    // Registration stops at the first failure, while removal tries each class and reports the
    // first failure.
    for (int i = 0; i < g_cTemplates; ++i) {
      const HRESULT hrClass = UnregisterClassEntry(*g_Templates[i].m_ClsID);
      if (SUCCEEDED(hr)) hr = hrClass;
    }
  }
  return hr;
}

HRESULT WINAPI RegisterProtocolSourceFilter(LPCWSTR pszProtocol, REFCLSID clsid, BOOL bRegister) {
  if (pszProtocol == nullptr || pszProtocol[0] == L'\0') return E_INVALIDARG;
  const std::string protocol = WideToUtf8(pszProtocol);
  return bRegister ? RegisterProtocolEntry(protocol, clsid) : UnregisterProtocolEntry(protocol, clsid);
}

#endif
