// Helpers of the Windows test programs: paths of the built library, child programs, the
// registry, the system device enumerator and the logs at their fixed places.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <strmif.h>
#include <uuids.h>

#include <cstdio>
#include <string>
#include <vector>

namespace windows_test {

// A path that CMake wrote for the build machine. Under Wine the Unix root is drive Z:.
inline std::wstring WindowsPath(const char* pszPath) {
  std::string path(pszPath);
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return std::wstring(path.begin(), path.end());
}

inline std::wstring LibraryPath() { return WindowsPath(QUILLCAST_LIBRARY_PATH); }

inline std::wstring GuidText(REFGUID guid) {
  WCHAR text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

// Runs a program of the system and waits for it; the exit code, or ~0 when it could not be
// started or did not end within the guard against hangs.
inline DWORD RunProgram(const std::wstring& commandLine) {
  std::vector<WCHAR> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return ~DWORD(0);
  DWORD dwExit = ~DWORD(0);
  if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &dwExit);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return dwExit;
}

// regsvr32 without its message boxes; /u removes the registration.
inline DWORD RunRegsvr32(bool bUnregister) {
  return RunProgram(std::wstring(L"regsvr32.exe /s ") + (bUnregister ? L"/u " : L"") + L"\"" + LibraryPath() + L"\"");
}

inline bool KeyExists(HKEY hRoot, const std::wstring& subKey) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(hRoot, subKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
  RegCloseKey(hKey);
  return true;
}

// A REG_SZ value (nullptr: the key's default value); false when key or value is missing or
// of another type.
inline bool ReadRegistryString(HKEY hRoot, const std::wstring& subKey, const WCHAR* pszValue, std::wstring* pText) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(hRoot, subKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
  WCHAR buffer[1024] = {};
  DWORD cbBuffer = sizeof(buffer) - sizeof(WCHAR);
  DWORD dwType = 0;
  const LONG status = RegQueryValueExW(hKey, pszValue, nullptr, &dwType, reinterpret_cast<BYTE*>(buffer), &cbBuffer);
  RegCloseKey(hKey);
  if (status != ERROR_SUCCESS || dwType != REG_SZ) return false;
  *pText = buffer;
  return true;
}

// One filter as the system device enumerator lists it in a category.
struct ListedFilter {
  std::wstring friendlyName;
  std::wstring clsid;
  std::vector<BYTE> filterData;
  IMoniker* pMoniker = nullptr;  // counted; the caller releases it
};

inline std::wstring ReadBagString(IPropertyBag* pBag, const WCHAR* pszName) {
  VARIANT value;
  VariantInit(&value);
  std::wstring text;
  if (SUCCEEDED(pBag->Read(pszName, &value, nullptr)) && value.vt == VT_BSTR && value.bstrVal != nullptr)
    text = value.bstrVal;
  VariantClear(&value);
  return text;
}

inline std::vector<BYTE> ReadBagBytes(IPropertyBag* pBag, const WCHAR* pszName) {
  VARIANT value;
  VariantInit(&value);
  std::vector<BYTE> bytes;
  if (SUCCEEDED(pBag->Read(pszName, &value, nullptr)) && value.vt == (VT_ARRAY | VT_UI1) && value.parray != nullptr) {
    void* pData = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(value.parray, &pData))) {
      const ULONG cb = value.parray->rgsabound[0].cElements;
      bytes.assign(static_cast<BYTE*>(pData), static_cast<BYTE*>(pData) + cb);
      SafeArrayUnaccessData(value.parray);
    }
  }
  VariantClear(&value);
  return bytes;
}

// Every filter the system device enumerator lists in a category, read through each
// moniker's property bag. Needs COM on the calling thread.
inline HRESULT ListFilters(REFCLSID category, std::vector<ListedFilter>* pFilters) {
  ICreateDevEnum* pDevices = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&pDevices));
  if (FAILED(hr)) return hr;
  IEnumMoniker* pEnum = nullptr;
  hr = pDevices->CreateClassEnumerator(category, &pEnum, 0);
  pDevices->Release();
  if (hr != S_OK) return hr;  // S_FALSE: the category is empty
  IMoniker* pMoniker = nullptr;
  while (pEnum->Next(1, &pMoniker, nullptr) == S_OK) {
    ListedFilter filter;
    IPropertyBag* pBag = nullptr;
    if (SUCCEEDED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&pBag)))) {
      filter.friendlyName = ReadBagString(pBag, L"FriendlyName");
      filter.clsid = ReadBagString(pBag, L"CLSID");
      filter.filterData = ReadBagBytes(pBag, L"FilterData");
      pBag->Release();
    }
    filter.pMoniker = pMoniker;
    pFilters->push_back(filter);
  }
  pEnum->Release();
  return S_OK;
}

inline void ReleaseListed(std::vector<ListedFilter>* pFilters) {
  for (ListedFilter& filter : *pFilters)
    if (filter.pMoniker) filter.pMoniker->Release();
  pFilters->clear();
}

inline std::string ReadFileBytes(const char* pszPath) {
  std::string bytes;
  FILE* pFile = std::fopen(pszPath, "rb");
  if (pFile == nullptr) return bytes;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pFile)) > 0) bytes.append(buffer, n);
  std::fclose(pFile);
  return bytes;
}

// COM for the calling thread, for the life of the object.
class ComScope {
 public:
  ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  HRESULT Result() const { return m_hr; }

 private:
  HRESULT m_hr;
};

}  // namespace windows_test
