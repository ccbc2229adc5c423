// The task allocator and COM start-up for targets without Windows. The task allocator is
// the C heap, so memory may pass between the host and the library in either direction.
#include <win32/wintypes.h>

#include <cstdio>
#include <cstdlib>

void* CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
void* CoTaskMemRealloc(void* pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void CoTaskMemFree(void* pv) { std::free(pv); }

// There are no apartments here: every thread may call every object.
HRESULT CoInitialize(LPVOID) { return S_OK; }
HRESULT CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void CoUninitialize() {}

int StringFromGUID2(REFGUID g, LPOLESTR lpsz, int cchMax) {
  const int length = 39;  // 38 characters and the terminator
  if (!lpsz || cchMax < length) return 0;
  char text[64];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  for (int i = 0; i < length; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
  return length;
}
