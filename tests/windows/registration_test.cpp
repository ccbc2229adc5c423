// Registration for real: regsvr32 registers and removes the library's class and its filter
// record, checked in the registry, through the system device enumerator and by creating the
// filter through COM.
#include <gtest/gtest.h>
#include <quillcast/quillcast.h>

#include <cstring>

#include "WindowsTestSupport.h"

using namespace windows_test;

namespace {

const DWORD kMeritNormal = 0x600000;

std::wstring ClassKey() { return L"CLSID\\" + GuidText(CLSID_Quillcast); }
std::wstring FilterRecordKey() {
  return L"CLSID\\" + GuidText(CLSID_LegacyAmFilterCategory) + L"\\Instance\\" + GuidText(CLSID_Quillcast);
}

DWORD ReadDword(const std::vector<BYTE>& bytes, size_t offset) {
  DWORD value = 0;
  if (offset + sizeof(value) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// The enumerator's entry for our class; false when it does not list it.
bool FindListed(std::vector<ListedFilter>* pFilters, ListedFilter* pFound) {
  EXPECT_EQ(S_OK, ListFilters(CLSID_LegacyAmFilterCategory, pFilters));
  for (const ListedFilter& filter : *pFilters)
    if (_wcsicmp(filter.clsid.c_str(), GuidText(CLSID_Quillcast).c_str()) == 0) {
      *pFound = filter;
      return true;
    }
  return false;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Every case starts and ends unregistered, so that a failure leaves no class behind.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(m_com.Result()));
    ASSERT_EQ(GetFileAttributesW(LibraryPath().c_str()) == INVALID_FILE_ATTRIBUTES, false)
        << "the library is missing: " << Narrow(LibraryPath());
    RunRegsvr32(true);
  }
  void TearDown() override { RunRegsvr32(true); }

  ComScope m_com;
};

TEST_F(RegistrationTest, Regsvr32WritesTheInprocServerEntry) {
  ASSERT_EQ(0u, RunRegsvr32(false));

  WCHAR fullPath[MAX_PATH] = {};
  ASSERT_NE(0u, GetFullPathNameW(LibraryPath().c_str(), MAX_PATH, fullPath, nullptr));
  struct Case {
    std::wstring key;
    const WCHAR* pszValue;
    std::wstring expected;
  };
  const Case cases[] = {
      {ClassKey(), nullptr, L"Quillcast"},
      {ClassKey() + L"\\InprocServer32", L"ThreadingModel", L"Both"},
      {FilterRecordKey(), L"FriendlyName", L"Quillcast"},
      {FilterRecordKey(), L"CLSID", GuidText(CLSID_Quillcast)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.key) + " " + (c.pszValue ? Narrow(c.pszValue) : std::string("(default)")));
    std::wstring text;
    ASSERT_TRUE(ReadRegistryString(HKEY_CLASSES_ROOT, c.key, c.pszValue, &text));
    EXPECT_EQ(c.expected, text);
  }

  std::wstring server;
  ASSERT_TRUE(ReadRegistryString(HKEY_CLASSES_ROOT, ClassKey() + L"\\InprocServer32", nullptr, &server));
  WCHAR registeredPath[MAX_PATH] = {};
  ASSERT_NE(0u, GetFullPathNameW(server.c_str(), MAX_PATH, registeredPath, nullptr));
  EXPECT_EQ(0, _wcsicmp(fullPath, registeredPath)) << Narrow(server);
}

TEST_F(RegistrationTest, TheDeviceEnumeratorListsTheFilterWithItsMeritAndNoPins) {
  ASSERT_EQ(0u, RunRegsvr32(false));

  std::vector<ListedFilter> filters;
  ListedFilter found;
  ASSERT_TRUE(FindListed(&filters, &found)) << "no DirectShow filter with our class";
  EXPECT_EQ(L"Quillcast", found.friendlyName);
  // The mapper's record: format version, merit, pin count, then the pins.
  ASSERT_GE(found.filterData.size(), 12u);
  EXPECT_EQ(kMeritNormal, ReadDword(found.filterData, 4));
  EXPECT_EQ(0u, ReadDword(found.filterData, 8));

  // An application may create the filter from the enumerator's moniker.
  IBaseFilter* pFilter = nullptr;
  ASSERT_EQ(S_OK, found.pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)));
  CLSID clsid = {};
  EXPECT_EQ(S_OK, pFilter->GetClassID(&clsid));
  EXPECT_TRUE(IsEqualCLSID(CLSID_Quillcast, clsid));
  EXPECT_EQ(0u, pFilter->Release());
  ReleaseListed(&filters);
}

TEST_F(RegistrationTest, CoCreateInstanceGoesThroughTheRegistration) {
  IBaseFilter* pFilter = nullptr;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_Quillcast, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&pFilter)));
  ASSERT_EQ(0u, RunRegsvr32(false));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Quillcast, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&pFilter)));

  // What a graph and an application ask of the new object.
  struct Case {
    const char* pszName;
    REFIID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},          {"IPersist", IID_IPersist, S_OK},
      {"IMediaFilter", IID_IMediaFilter, S_OK},  {"IAMovieSetup", IID_IAMovieSetup, S_OK},
      {"IVodControl", IID_IVodControl, S_OK},    {"IStreamConfig", IID_IStreamConfig, S_OK},
      {"IMediaSeeking", IID_IMediaSeeking, E_NOINTERFACE}, {"IPin", IID_IPin, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    void* pInterface = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.expected, pFilter->QueryInterface(c.iid, &pInterface));
    if (c.expected == S_OK) {
      ASSERT_NE(nullptr, pInterface);
      pFilter->Release();
    } else {
      EXPECT_EQ(nullptr, pInterface);
    }
  }
  EXPECT_EQ(0u, pFilter->Release());
}

TEST_F(RegistrationTest, Regsvr32UnregisterRemovesTheClassAndTheFilterRecord) {
  ASSERT_EQ(0u, RunRegsvr32(false));
  ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
  ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, FilterRecordKey()));

  ASSERT_EQ(0u, RunRegsvr32(true));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, FilterRecordKey()));
  std::vector<ListedFilter> filters;
  ListedFilter found;
  EXPECT_FALSE(FindListed(&filters, &found));
  // The other filters of the category are still there.
  EXPECT_FALSE(filters.empty());
  ReleaseListed(&filters);

  IBaseFilter* pFilter = nullptr;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_Quillcast, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&pFilter)));
  // A second removal finds nothing to remove and still succeeds.
  EXPECT_EQ(0u, RunRegsvr32(true));
}

}  // namespace

namespace {

DWORD RunRegsvr32With(const std::wstring& options) {
  return RunProgram(L"regsvr32.exe /s " + options + L" \"" + LibraryPath() + L"\"");
}

void SetProtocolSourceFilter(const std::wstring& clsid) {
  HKEY hKey = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_CLASSES_ROOT, L"udp", 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr));
  RegSetValueExW(hKey, L"Source Filter", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                 DWORD((clsid.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(hKey);
}

}  // namespace

// regsvr32 /i:udp also names the filter as the udp protocol's source filter, which plain
// registration never does; /u /i:udp removes exactly that, and no empty key stays.
TEST_F(RegistrationTest, InstallUdpWritesTheProtocolKeyAndUninstallLeavesNoKey) {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"udp");
  ASSERT_EQ(0u, RunRegsvr32(false));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"udp"));

  ASSERT_EQ(0u, RunRegsvr32With(L"/i:udp"));
  std::wstring text;
  ASSERT_TRUE(ReadRegistryString(HKEY_CLASSES_ROOT, L"udp", L"Source Filter", &text));
  EXPECT_EQ(GuidText(CLSID_Quillcast), text);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
  EXPECT_NE(0u, RunRegsvr32With(L"/i:tcp")) << "another protocol is refused";

  ASSERT_EQ(0u, RunRegsvr32With(L"/u /i:udp"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"udp"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));

  // Another filter's protocol key is not ours to remove.
  const std::wstring other = L"{01234567-89AB-CDEF-0123-456789ABCDEF}";
  SetProtocolSourceFilter(other);
  RunRegsvr32With(L"/u /i:udp");
  ASSERT_TRUE(ReadRegistryString(HKEY_CLASSES_ROOT, L"udp", L"Source Filter", &text));
  EXPECT_EQ(other, text);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"udp");
}
