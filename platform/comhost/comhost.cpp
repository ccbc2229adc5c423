// The COM host: class lookup, module loading and unloading, and registration helpers.
#include <comhost/comhost.h>
#include <comhost/registry.h>
#include <dlfcn.h>

#include <map>
#include <mutex>

namespace {

// Creates COM objects from shared libraries. CoCreateInstance gets the factory from
// CoGetClassObject, which looks the class up in the registry file, takes the module from a table
// keyed by path, loading it on first use, and calls its DllGetClassObject. One mutex guards the
// table for loading, querying and unloading. The registration helpers bypass the table: they open
// the module, call one named export and close it again.
typedef HRESULT (*GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadNowFunction)();
typedef HRESULT (*RegisterFunction)();

struct LoadedModule {
  void* handle;
  GetClassObjectFunction getClassObject;
  // Null when the module lacks the export; CoFreeUnusedLibraries then keeps it loaded.
  CanUnloadNowFunction canUnloadNow;
};

// Modules stay loaded, one handle each, until CoFreeUnusedLibraries finds them unused.
std::mutex& ModulesLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, LoadedModule>& Modules() {
  static std::map<std::string, LoadedModule> modules;
  return modules;
}

HRESULT LoadModule(const std::string& path, LoadedModule* pModule) {
  // Held across the lookup, the load and the insert, so that two threads cannot both open one path
  // and leave an extra handle. The mutex is not recursive: a module's static initialisers, run by
  // dlopen, must not call back into the host's class functions.
  std::lock_guard<std::mutex> lock(ModulesLock());
  auto found = Modules().find(path);
  if (found != Modules().end()) {
    *pModule = found->second;
    return S_OK;
  }
  // RTLD_NOW makes a module with unresolved symbols fail here and not at a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_DLLNOTFOUND;
  LoadedModule module;
  module.handle = handle;
  module.getClassObject = reinterpret_cast<GetClassObjectFunction>(dlsym(handle, "DllGetClassObject"));
  module.canUnloadNow = reinterpret_cast<CanUnloadNowFunction>(dlsym(handle, "DllCanUnloadNow"));
  if (module.getClassObject == nullptr) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  Modules()[path] = module;
  *pModule = module;
  return S_OK;
}

HRESULT CallRegistration(const std::string& modulePath, const char* function) {
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_DLLNOTFOUND;
  RegisterFunction call = reinterpret_cast<RegisterFunction>(dlsym(handle, function));
  const HRESULT hr = call != nullptr ? call() : CO_E_ERRORINDLL;
  // Drops only this function's reference; a module the table also holds stays loaded.
  dlclose(handle);
  return hr;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD, LPVOID, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  RegisteredClass entry;
  // The registry is read on every call, so a new registration counts at once. An entry without a
  // module path is treated as unregistered.
  if (!FindRegisteredClass(rclsid, &entry) || entry.modulePath.empty()) return REGDB_E_CLASSNOTREG;
  LoadedModule module;
  const HRESULT hr = LoadModule(entry.modulePath, &module);
  if (FAILED(hr)) return hr;
  return module.getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* pFactory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
  if (FAILED(hr)) return hr;
  hr = pFactory->CreateInstance(pUnkOuter, riid, ppv);
  // Released whether or not creation succeeded; the factory was needed only for this one call.
  pFactory->Release();
  return hr;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> lock(ModulesLock());
  for (auto it = Modules().begin(); it != Modules().end();) {
    const LoadedModule& module = it->second;
    // Called with the table locked, so DllCanUnloadNow must not ask the host for a class itself.
    if (module.canUnloadNow != nullptr && module.canUnloadNow() == S_OK) {
      dlclose(module.handle);
      it = Modules().erase(it);
    } else {
      ++it;
    }
  }
}

bool IsServerModuleLoaded(const std::string& modulePath) {
  std::lock_guard<std::mutex> lock(ModulesLock());
  return Modules().count(modulePath) != 0;
}

HRESULT RegisterServerModule(const std::string& modulePath) {
  return CallRegistration(modulePath, "DllRegisterServer");
}

HRESULT UnregisterServerModule(const std::string& modulePath) {
  return CallRegistration(modulePath, "DllUnregisterServer");
}

HRESULT InstallServerModule(const std::string& modulePath, BOOL bInstall, const WCHAR* pszCmdLine) {
  typedef HRESULT (*InstallFunction)(BOOL, const WCHAR*);
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_DLLNOTFOUND;
  InstallFunction call = reinterpret_cast<InstallFunction>(dlsym(handle, "DllInstall"));
  const HRESULT hr = call != nullptr ? call(bInstall, pszCmdLine) : CO_E_ERRORINDLL;
  dlclose(handle);
  return hr;
}

bool IsClassRegistered(REFCLSID rclsid) { return FindRegisteredClass(rclsid, nullptr); }

std::string RegisteredModulePath(REFCLSID rclsid) {
  RegisteredClass entry;
  return FindRegisteredClass(rclsid, &entry) ? entry.modulePath : std::string();
}

bool RegisteredFilterMerit(REFCLSID rclsid, DWORD* pdwMerit) {
  RegisteredClass entry;
  // A class registered without a merit line is not a filter; pdwMerit is then left alone.
  if (!FindRegisteredClass(rclsid, &entry) || !entry.bFilter) return false;
  if (pdwMerit) *pdwMerit = entry.dwMerit;
  return true;
}
