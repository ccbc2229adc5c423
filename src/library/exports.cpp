// The library's four exports, all through the platform's DLL routines.
#include <baseclasses/streams.h>

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) { return BaseDllGetClassObject(rclsid, riid, ppv); }
STDAPI DllCanUnloadNow() { return BaseDllCanUnloadNow(); }

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved) {
  return DllEntryPoint(hInstance, dwReason, pReserved);
}
#endif
