// Registration of the library's one class and creation through its class factory, with the
// built library loaded the way a host loads it.
#include <comhost/comhost.h>
#include <comhost/registry.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <quillcast/quillcast.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The build supplies this path as a macro. Registration, installation and dlopen all receive it,
// so the tests work on the same built library.
const char kLibrary[] = QUILLCAST_LIBRARY_PATH;

// A file that cannot be opened yields an empty string, just like an empty file. Searches after an
// unregister therefore hold whether the registry file was emptied or removed.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lets the GUID searches ignore the case of the hex digits. The cast to unsigned char is needed
// because toupper is undefined for negative char values.
std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Each test writes a class registry of its own.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_registry = std::string(QUILLCAST_BINARY_DIR) + "/filter-registry-" + info->name();
    // A run that was cut short may have left its file behind, and its entries would break the
    // tests that expect an empty registry at the start.
    std::remove(m_registry.c_str());
    setenv("QUILLCAST_COM_REGISTRY", m_registry.c_str(), 1);
  }
  void TearDown() override {
    CoFreeUnusedLibraries();
    std::remove(m_registry.c_str());
    unsetenv("QUILLCAST_COM_REGISTRY");
  }
  std::string m_registry;
};

// dlsym returns an untyped pointer, so the compiler cannot check these signatures against the
// library's exports. They must be kept in step by hand.
typedef HRESULT (*DllGetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT (*DllCanUnloadNowFn)();

}  // namespace

TEST_F(RegistrationTest, RegisterThenUnregisterLeavesNothingBehind) {
  // Without this starting point, an entry left from earlier could make the checks after
  // registration pass.
  ASSERT_FALSE(IsClassRegistered(CLSID_Quillcast));
  ASSERT_EQ(S_OK, RegisterServerModule(kLibrary));
  EXPECT_TRUE(IsClassRegistered(CLSID_Quillcast));
  EXPECT_FALSE(RegisteredModulePath(CLSID_Quillcast).empty());
  DWORD dwMerit = 0;
  EXPECT_TRUE(RegisteredFilterMerit(CLSID_Quillcast, &dwMerit));
  EXPECT_EQ(static_cast<DWORD>(MERIT_NORMAL), dwMerit);
  // The literal pins the stored number itself, so a changed MERIT_NORMAL cannot slip through the
  // comparison above.
  EXPECT_EQ(0x600000u, dwMerit);
  EXPECT_NE(std::string::npos, Upper(ReadFile(m_registry)).find("C183B089-7381-4EA3-90B1-13519E382D95"));

  // Registering again replaces the entry rather than adding a second.
  ASSERT_EQ(S_OK, RegisterServerModule(kLibrary));
  std::string text = Upper(ReadFile(m_registry));
  size_t first = text.find("C183B089-7381-4EA3-90B1-13519E382D95");
  // Must stop the test on failure: npos + 1 wraps to 0, and the search below would then scan from
  // the start and pass on a text with no entry at all.
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, text.find("C183B089-7381-4EA3-90B1-13519E382D95", first + 1));

  ASSERT_EQ(S_OK, UnregisterServerModule(kLibrary));
  EXPECT_FALSE(IsClassRegistered(CLSID_Quillcast));
  EXPECT_TRUE(RegisteredModulePath(CLSID_Quillcast).empty());
  EXPECT_FALSE(RegisteredFilterMerit(CLSID_Quillcast, &dwMerit));
  // Searching for the first group alone is stricter than for the whole identifier, since a partly
  // removed entry would also be found.
  EXPECT_EQ(std::string::npos, Upper(ReadFile(m_registry)).find("C183B089"));
}

TEST_F(RegistrationTest, CreatedThroughCoCreateInstance) {
  IBaseFilter* pFilter = nullptr;
  // Failing before registration shows that the success below comes from the registry entry.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_Quillcast, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&pFilter)));
  ASSERT_EQ(S_OK, RegisterServerModule(kLibrary));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Quillcast, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&pFilter)));
  ASSERT_NE(nullptr, pFilter);

  // Both output variables start with a value the test does not expect, so a call that returns S_OK
  // without writing its result still fails.
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(S_OK, pFilter->GetClassID(&clsid));
  EXPECT_TRUE(clsid == CLSID_Quillcast);
  FILTER_STATE state = State_Running;
  EXPECT_EQ(S_OK, pFilter->GetState(0, &state));
  EXPECT_EQ(State_Stopped, state);

  // The control interfaces through IBaseFilter, the way an application reaches them.
  IVodControl* pControl = nullptr;
  ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IVodControl, reinterpret_cast<void**>(&pControl)));
  IStreamConfig* pConfig = nullptr;
  ASSERT_EQ(S_OK, pControl->QueryInterface(IID_IStreamConfig, reinterpret_cast<void**>(&pConfig)));
  WORD wPort = 0;
  pControl->GetPort(&wPort);
  // Any port from 4326 to 4366 inclusive is accepted, 41 in all. The initial 0 lies outside, so a
  // GetPort that writes nothing is caught.
  EXPECT_GE(wPort, 4326);
  EXPECT_LE(wPort, 4366);
  EXPECT_TRUE(pConfig->GetDataEnabled());
  EXPECT_EQ(S_OK, pControl->Vod_Close());
  EXPECT_EQ(1, pConfig->PlayBackRecord(0.25f));
  pConfig->Release();
  pControl->Release();
  // Release returns the remaining count. With the two control interfaces released first, 0 shows
  // that no reference is outstanding.
  EXPECT_EQ(0u, pFilter->Release());

  ASSERT_EQ(S_OK, UnregisterServerModule(kLibrary));
}

TEST_F(RegistrationTest, ClassFactoryKnowsOnlyItsClass) {
  // Loads the library directly, without the registry. RTLD_NOW resolves function symbols at once,
  // so a missing one fails here with a dlerror message and not at a later call.
  void* module = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(nullptr, getClassObject);
  ASSERT_NE(nullptr, canUnloadNow);
  EXPECT_NE(nullptr, dlsym(module, "DllRegisterServer"));
  EXPECT_NE(nullptr, dlsym(module, "DllUnregisterServer"));

  const GUID others[] = {
      GUID_NULL,
      // CLSID_Quillcast with its last byte changed.
      {0xC183B089, 0x7381, 0x4EA3, {0x90, 0xB1, 0x13, 0x51, 0x9E, 0x38, 0x2D, 0x96}},
      IID_IVodControl,
  };
  for (const GUID& other : others) {
    // A non-null start value proves that a refused request clears the output pointer.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(other, IID_IClassFactory, &pv));
    EXPECT_EQ(nullptr, pv);
  }

  EXPECT_EQ(S_OK, canUnloadNow());
  IClassFactory* pFactory = nullptr;
  ASSERT_EQ(S_OK, getClassObject(CLSID_Quillcast, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
  IUnknown* pUnknown = nullptr;
  ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pUnknown)));
  // The factory goes first, so that only the filter object can account for the S_FALSE below.
  pFactory->Release();
  EXPECT_EQ(S_FALSE, canUnloadNow()) << "a filter is alive";
  // The non-delegating IUnknown does not know the control identifiers.
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, pUnknown->QueryInterface(IID_IVodControl, &pv));
  IBaseFilter* pFilter = nullptr;
  ASSERT_EQ(S_OK, pUnknown->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)));
  IVodControl* pControl = nullptr;
  // The request that pUnknown refused succeeds through the filter interface of the same object.
  EXPECT_EQ(S_OK, pFilter->QueryInterface(IID_IVodControl, reinterpret_cast<void**>(&pControl)));
  if (pControl) pControl->Release();
  pFilter->Release();
  EXPECT_EQ(0u, pUnknown->Release());
  EXPECT_EQ(S_OK, canUnloadNow());
  // Comes after the last Release, because the objects' code lives in the module.
  dlclose(module);
}

// DllInstall with "udp", as regsvr32 /i:udp calls it: the filter becomes the udp
// protocol's source filter in the class registry, and uninstalling takes back only its own
// record.
TEST_F(RegistrationTest, InstallUdpNamesTheFilterForTheProtocolAndUninstallTakesBackOnlyItsOwn) {
  const CLSID kOther = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  ASSERT_EQ(S_OK, RegisterServerModule(kLibrary));
  CLSID clsid = GUID_NULL;
  EXPECT_FALSE(FindProtocolSourceFilter("udp", &clsid)) << "plain registration must not claim the protocol";

  // Anything but the one protocol is refused and writes nothing.
  const std::string before = ReadFile(m_registry);
  // The near misses show that the whole word must match: "udpx" is one letter too long, "ud" one
  // too short, and "udp " is not trimmed. The cast gives the list one element type, as a bare
  // nullptr would break its deduction.
  for (const WCHAR* pszCmdLine : {static_cast<const WCHAR*>(nullptr), L"", L"tcp", L"udpx", L"ud", L"udp "}) {
    SCOPED_TRACE(pszCmdLine ? std::string(pszCmdLine, pszCmdLine + std::wcslen(pszCmdLine)) : "null");
    EXPECT_EQ(E_INVALIDARG, InstallServerModule(kLibrary, TRUE, pszCmdLine));
    EXPECT_EQ(E_INVALIDARG, InstallServerModule(kLibrary, FALSE, pszCmdLine));
    EXPECT_EQ(before, ReadFile(m_registry));
  }

  ASSERT_EQ(S_OK, InstallServerModule(kLibrary, TRUE, L"udp"));
  // Unlike the refused spellings, a different letter case is accepted and leads to the same single
  // record.
  ASSERT_EQ(S_OK, InstallServerModule(kLibrary, TRUE, L"UDP"));
  ASSERT_TRUE(FindProtocolSourceFilter("UDP", &clsid));
  EXPECT_TRUE(IsEqualCLSID(CLSID_Quillcast, clsid));
  EXPECT_EQ(1u, ReadProtocolRegistry().size()) << "installed twice, recorded once";
  // The class entry is untouched, and unregistering the class keeps the protocol record,
  // as regsvr32 /u without /i does.
  EXPECT_TRUE(IsClassRegistered(CLSID_Quillcast));
  ASSERT_EQ(S_OK, UnregisterServerModule(kLibrary));
  EXPECT_TRUE(FindProtocolSourceFilter("udp", nullptr));

  // Another filter's record survives our uninstall.
  ASSERT_EQ(S_OK, RegisterProtocolEntry("udp", kOther));
  EXPECT_EQ(S_OK, InstallServerModule(kLibrary, FALSE, L"udp"));
  ASSERT_TRUE(FindProtocolSourceFilter("udp", &clsid));
  EXPECT_TRUE(IsEqualCLSID(kOther, clsid));

  // Ours goes, and with nothing else registered the file goes too.
  ASSERT_EQ(S_OK, InstallServerModule(kLibrary, TRUE, L"udp"));
  EXPECT_EQ(S_OK, InstallServerModule(kLibrary, FALSE, L"udp"));
  EXPECT_FALSE(FindProtocolSourceFilter("udp", nullptr));
  std::ifstream gone(m_registry);
  EXPECT_FALSE(gone.good()) << "an empty registry file is left";
}
