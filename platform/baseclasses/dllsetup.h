// The class factory over the template table, the DLL routines and registration.
#pragma once
#include <baseclasses/combase.h>
#ifdef _WIN32
#include <strmif.h>
#else
#include <win32/dshow.h>
#endif

struct AMOVIESETUP_MEDIATYPE {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};

struct AMOVIESETUP_PIN {
  const WCHAR* strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const AMOVIESETUP_MEDIATYPE* lpMediaType;
};

struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};

typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
  CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// Supplied by the library that uses these routines.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// Registers (TRUE) or removes (FALSE) every template's class as an in-process server of
// this module (ThreadingModel "Both") and its filter with its setup record.
HRESULT WINAPI AMovieDllRegisterServer2(BOOL bRegister);
// Makes (TRUE) or stops being (FALSE) the source filter that the filter graph opens
// addresses of the protocol with ("udp" for udp://...): the protocol's "Source Filter" key
// on Windows, a protocol record of the class registry file elsewhere. Removal touches the
// record only when it names clsid, and leaves no empty key behind.
HRESULT WINAPI RegisterProtocolSourceFilter(LPCWSTR pszProtocol, REFCLSID clsid, BOOL bRegister);
// The class factory for a class of the template table; CLASS_E_CLASSNOTAVAILABLE otherwise.
// Its CreateInstance deletes an object whose constructor reported a failure.
HRESULT WINAPI BaseDllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv);
// S_OK when no object of this module is alive and no factory lock is held.
HRESULT WINAPI BaseDllCanUnloadNow();
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
