// The library's four exports, all through the platform's DLL routines.
#include <baseclasses/streams.h>

// The template table lives with the filter in a static library, and only the platform's
// DLL routines name it. Naming it here as well brings it into this module whatever the
// order of the libraries on the link line.
extern CFactoryTemplate* const g_pModuleTemplates;
CFactoryTemplate* const g_pModuleTemplates = g_Templates;

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) { return BaseDllGetClassObject(rclsid, riid, ppv); }
STDAPI DllCanUnloadNow() { return BaseDllCanUnloadNow(); }

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved) {
  return DllEntryPoint(hInstance, dwReason, pReserved);
}
#endif
