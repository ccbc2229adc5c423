// The library's four exports, all through the platform's DLL routines.
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>

// The template table lives with the filter in a static library, and only the platform's
// DLL routines name it. Naming it here as well brings it into this module whatever the
// order of the libraries on the link line.
extern CFactoryTemplate* const g_pModuleTemplates;
CFactoryTemplate* const g_pModuleTemplates = g_Templates;

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) { return BaseDllGetClassObject(rclsid, riid, ppv); }
STDAPI DllCanUnloadNow() { return BaseDllCanUnloadNow(); }

// regsvr32 /i:udp also makes the filter the source filter of udp:// addresses, so that a
// player's RenderFile finds it; /u /i:udp takes that back. Nothing else is installed.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  const WCHAR kProtocol[] = L"udp";
  if (pszCmdLine == nullptr) return E_INVALIDARG;
  size_t i = 0;
  for (; kProtocol[i] != L'\0'; i++) {
    WCHAR c = pszCmdLine[i];
    if (c >= L'A' && c <= L'Z') c = WCHAR(c - L'A' + L'a');
    if (c != kProtocol[i]) return E_INVALIDARG;
  }
  if (pszCmdLine[i] != L'\0') return E_INVALIDARG;
  return RegisterProtocolSourceFilter(kProtocol, CLSID_Quillcast, bInstall);
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved) {
  return DllEntryPoint(hInstance, dwReason, pReserved);
}
#endif
