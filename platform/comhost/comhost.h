// A minimal COM runtime for hosts on targets without Windows: classes are looked up in the
// class registry file (comhost/registry.h), their modules loaded once with dlopen and asked
// through DllGetClassObject, as Windows does with in-process servers.
#pragma once
#include <win32/wintypes.h>

#include <string>

// The class's factory object: REGDB_E_CLASSNOTREG when the class is not registered,
// CO_E_DLLNOTFOUND when its module does not load, CO_E_ERRORINDLL when the module is not
// a COM server; else the module's DllGetClassObject result.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, void** ppv);
// A new object of the class through its factory's CreateInstance.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
// Unloads every loaded module whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
// Whether the host holds the module loaded for its classes. (The system loader may keep
// a closed module mapped, e.g. one with unique C++ symbols; this is the host's view.)
bool IsServerModuleLoaded(const std::string& modulePath);

// Loads the module and calls its DllRegisterServer, as a registration tool does; the
// module's own result, or CO_E_DLLNOTFOUND / CO_E_ERRORINDLL.
HRESULT RegisterServerModule(const std::string& modulePath);
// The same with DllUnregisterServer.
HRESULT UnregisterServerModule(const std::string& modulePath);

// Loads the module and calls its DllInstall with bInstall and the command line, as a
// registration tool's /i:CMDLINE does; the module's own result, or CO_E_DLLNOTFOUND /
// CO_E_ERRORINDLL.
HRESULT InstallServerModule(const std::string& modulePath, BOOL bInstall, const WCHAR* pszCmdLine);

// The registry read back.
bool IsClassRegistered(REFCLSID rclsid);
// Empty when the class is not registered.
std::string RegisteredModulePath(REFCLSID rclsid);
// FALSE when the class is not registered or has no filter record.
bool RegisteredFilterMerit(REFCLSID rclsid, DWORD* pdwMerit);
