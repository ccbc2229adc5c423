// The COM host with a real in-process server: registration into the class registry file,
// creation through the class factory, aggregation, unloading, and the file itself.
#ifndef _WIN32
#include <baseclasses/streams.h>
#include <comhost/comhost.h>
#include <comhost/registry.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/TestServer.h"

namespace {

namespace fs = std::filesystem;

// The build supplies this path as a string literal. SetUp resolves it to an absolute path before
// any test compares it with what the registry stores.
const char* const kServer = QUILLCAST_TEST_SERVER;

// The server's factory table has no entry for this id, so it stands for an unregistered class, or
// for one registered by hand under a module that does not serve it.
DEFINE_GUID(CLSID_Unknown, 0x0badc0de, 0x1111, 0x2222, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44);

// A file that cannot be opened gives an empty string, so a check that some text is absent also
// passes when there is no file. Callers have to establish separately that the file still has
// content.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every test has a registry file of its own, in a directory that does not exist yet.
class ComHostTest : public ::testing::Test {
 protected:
  // The environment variable must be set before the first registry call of a test, or that call
  // would work on the user's own registry file. An ASSERT that fails here also keeps the test body
  // from running.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quillcast-comhost-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_directory = pattern;
    // Only m_directory exists at this point. The two levels below it are missing, so the first
    // registration has to create them as well as the file.
    m_registry = m_directory + "/config/quillcast/com-registry";
    setenv("QUILLCAST_COM_REGISTRY", m_registry.c_str(), 1);
    char resolved[PATH_MAX];
    // The resolved form is what the tests register, compare with RegisteredModulePath and pass to
    // dlopen, so one spelling of the path is used throughout.
    ASSERT_NE(realpath(kServer, resolved), nullptr) << kServer;
    m_serverPath = resolved;
  }
  void TearDown() override {
    // Unloading comes first, while the test's registry is still in place, so that a server left
    // idle by this test is not still loaded when the next one starts.
    CoFreeUnusedLibraries();
    unsetenv("QUILLCAST_COM_REGISTRY");
    std::error_code error;
    // The overload with an error code does not throw, and its result is ignored: a directory that
    // cannot be removed does not fail the test.
    fs::remove_all(m_directory, error);
  }

  // The server's own view, through a handle of our own on the same loaded module.
  LONG ServerObjectsActive() {
    // RTLD_NOLOAD gives a handle only when the module is already in the process and never loads
    // it. Asking therefore cannot change what the test measures, and -1 means that the server is
    // not loaded.
    void* handle = dlopen(m_serverPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return -1;
    auto count = reinterpret_cast<TestServerObjectsActiveFunction>(dlsym(handle, "TestServerObjectsActive"));
    const LONG result = count ? count() : -1;
    // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this dlclose the module
    // would stay mapped after the host had let go of it.
    dlclose(handle);
    return result;
  }
  // The count is cumulative and lives inside the module, so a test takes a reading before and
  // after and compares the difference. As above, -1 means not loaded.
  LONG ServerDestroyed() {
    void* handle = dlopen(m_serverPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return -1;
    auto destroyed = reinterpret_cast<TestServerDestroyedFunction>(dlsym(handle, "TestServerDestroyed"));
    const LONG result = destroyed ? destroyed() : -1;
    dlclose(handle);
    return result;
  }
  bool ServerLoaded() { return IsServerModuleLoaded(m_serverPath); }

  std::string m_directory;
  std::string m_registry;
  std::string m_serverPath;
};

TEST_F(ComHostTest, RegisteringWritesEveryClassOfTheModuleWithItsFilterRecord) {
  // The expected values below mirror the server's own tables: two class templates, of which only
  // the counter points to a filter record with one pin and two media types.
  ASSERT_EQ(RegisterServerModule(m_serverPath), S_OK);
  ASSERT_TRUE(fs::exists(m_registry));

  EXPECT_TRUE(IsClassRegistered(CLSID_TestCounter));
  EXPECT_TRUE(IsClassRegistered(CLSID_TestFailing));
  EXPECT_FALSE(IsClassRegistered(CLSID_Unknown));
  EXPECT_EQ(RegisteredModulePath(CLSID_TestCounter), m_serverPath);
  DWORD merit = 0;
  ASSERT_TRUE(RegisteredFilterMerit(CLSID_TestCounter, &merit));
  EXPECT_EQ(merit, TEST_COUNTER_MERIT);
  // The template of this class has a null filter pointer. The class is registered all the same,
  // but there is no merit to report.
  EXPECT_FALSE(RegisteredFilterMerit(CLSID_TestFailing, &merit)) << "a class without a filter record";

  RegisteredClass entry;
  ASSERT_TRUE(FindRegisteredClass(CLSID_TestCounter, &entry));
  EXPECT_EQ(entry.name, "Test Counter");
  EXPECT_EQ(entry.threadingModel, "Both");
  ASSERT_EQ(entry.pins.size(), 1u);
  const RegisteredPin& pin = entry.pins[0];
  EXPECT_EQ(pin.name, "Out");
  // The pin record in the server gives these flags in the order FALSE, TRUE, FALSE, TRUE. Because
  // neighbours differ, a reader or writer that shifts them by one place is caught.
  EXPECT_FALSE(pin.bRendered);
  EXPECT_TRUE(pin.bOutput);
  EXPECT_FALSE(pin.bZero);
  EXPECT_TRUE(pin.bMany);
  ASSERT_EQ(pin.mediaTypes.size(), 2u);
  EXPECT_EQ(pin.mediaTypes[0].majorType, MEDIATYPE_Audio);
  EXPECT_EQ(pin.mediaTypes[0].minorType, MEDIASUBTYPE_PCM);
  EXPECT_EQ(pin.mediaTypes[1].majorType, MEDIATYPE_Video);
  EXPECT_EQ(pin.mediaTypes[1].minorType, MEDIASUBTYPE_MPEG2_VIDEO);

  // Registering again replaces the entries instead of adding to them.
  ASSERT_EQ(RegisterServerModule(m_serverPath), S_OK);
  // The module has two classes, so appending on the second registration would give four entries
  // here.
  EXPECT_EQ(ReadClassRegistry().size(), 2u);
}

TEST_F(ComHostTest, UnregisteringRemovesTheModulesEntriesAndKeepsOthers) {
  RegisteredClass other;
  other.clsid = CLSID_Unknown;
  other.name = "Other";
  // No file exists at this path. Writing an entry by hand must succeed without loading or finding
  // the module.
  other.modulePath = "/nowhere/other.so";
  other.threadingModel = "Both";
  ASSERT_EQ(RegisterClassEntry(other), S_OK);

  ASSERT_EQ(RegisterServerModule(m_serverPath), S_OK);
  // The hand-written entry plus the two of the server make three, which shows that registering a
  // module keeps the entries of others.
  ASSERT_EQ(ReadClassRegistry().size(), 3u);
  ASSERT_EQ(UnregisterServerModule(m_serverPath), S_OK);

  EXPECT_FALSE(IsClassRegistered(CLSID_TestCounter));
  EXPECT_FALSE(IsClassRegistered(CLSID_TestFailing));
  EXPECT_TRUE(IsClassRegistered(CLSID_Unknown));
  // The raw text is searched as well, because the lookups above would also fail if the entries
  // were merely unreadable. Both the class id and the module path must be gone from the file.
  const std::string text = ReadFile(m_registry);
  EXPECT_EQ(text.find(GuidToText(CLSID_TestCounter)), std::string::npos) << text;
  EXPECT_EQ(text.find(m_serverPath), std::string::npos) << text;

  // With the last entry gone, nothing is left behind.
  ASSERT_EQ(UnregisterClassEntry(CLSID_Unknown), S_OK);
  // Removing the last entry deletes the file itself instead of leaving an empty one. The second
  // removal then succeeds with nothing to do and must not create the file again.
  EXPECT_FALSE(fs::exists(m_registry));
  EXPECT_EQ(UnregisterServerModule(m_serverPath), S_OK) << "unregistering what is not there";
  EXPECT_FALSE(fs::exists(m_registry));
}

TEST_F(ComHostTest, CreatesObjectsThroughTheModulesFactoryAndUnloadsItWhenUnused) {
  ASSERT_EQ(RegisterServerModule(m_serverPath), S_OK);
  ITestCounter* pCounter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&pCounter)),
            S_OK);
  ASSERT_NE(pCounter, nullptr);
  // The value starts at 0 and Increment returns the new value, hence 1 and then 2 on the same
  // object.
  EXPECT_EQ(pCounter->Increment(), 1);
  EXPECT_EQ(pCounter->Increment(), 2);
  // Creation goes through a class factory, which the module counts as an object while it lives. A
  // count of 1 means that only the counter is left and the host has released the factory.
  EXPECT_EQ(ServerObjectsActive(), 1) << "the factory outlived the creation";

  // A second object is a new one, from the same loaded module.
  IUnknown* pOther = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&pOther)),
            S_OK);
  EXPECT_EQ(ServerObjectsActive(), 2);

  // The host has to ask the module before unloading it. With two objects alive the answer must be
  // no, otherwise the Release calls below would jump into unmapped code.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ServerLoaded()) << "unloaded while its objects live";
  EXPECT_EQ(pOther->Release(), 0u);
  EXPECT_EQ(pCounter->Release(), 0u);
  EXPECT_EQ(ServerObjectsActive(), 0);
  // Releasing the last object does not unload anything by itself; the module goes only at this
  // explicit call.
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ServerLoaded());
}

TEST_F(ComHostTest, ALockedServerStaysLoaded) {
  ASSERT_EQ(RegisterServerModule(m_serverPath), S_OK);
  IClassFactory* pFactory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&pFactory)),
            S_OK);
  // The lock must outlast the factory it was taken through, since the factory is released on the
  // next line.
  ASSERT_EQ(pFactory->LockServer(TRUE), S_OK);
  pFactory->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ServerLoaded());
  // No object is alive, so the lock alone is what kept the module loaded through the call above.
  EXPECT_EQ(ServerObjectsActive(), 0);

  // The first factory is gone, so the unlock goes through a new one. This works because the lock
  // count belongs to the module and not to a single factory.
  ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&pFactory)),
            S_OK);
  ASSERT_EQ(pFactory->LockServer(FALSE), S_OK);
  pFactory->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ServerLoaded());
}

// An outer object that owns an aggregated counter and counts the calls that reach it.
class Outer : public IUnknown {
 public:
  // IUnknown is answered with this object, which gives the aggregate one identity. Any other
  // interface is asked of the inner object, whose interfaces then count their references here, so
  // no AddRef is needed on that path. m_pInner has to be set before such a request.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    ++m_nQueries;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return m_pInner->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
  // Reaching zero deletes nothing, because the tests keep this object on the stack. The initial
  // count of 1 is the test's own reference.
  STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
  ULONG m_cRef = 1;
  int m_nQueries = 0;
  IUnknown* m_pInner = nullptr;  // the inner object's non-delegating unknown
};

TEST_F(ComHostTest, CreationFailuresReportTheirResultAndLeaveNoObject) {
  ASSERT_EQ(RegisterServerModule(m_serverPath), S_OK);
  RegisteredClass stray;
  stray.clsid = CLSID_Unknown;
  stray.modulePath = m_serverPath;  // the module serves no such class
  ASSERT_EQ(RegisterClassEntry(stray), S_OK);
  RegisteredClass missing;
  // An interface id serves here simply as one more distinct GUID to register. The path below it
  // lies in the test's directory, where no such file is created.
  missing.clsid = IID_ITestCounter;
  missing.modulePath = m_directory + "/missing.so";
  ASSERT_EQ(RegisterClassEntry(missing), S_OK);
  Outer refusedOuter;  // aggregation for anything but IUnknown is refused before any call

  // Load the module and note how many objects it has destroyed so far.
  IUnknown* pFirst = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&pFirst)),
            S_OK);
  // The object is destroyed before the reading below, so it does not count towards the difference.
  // The module stays loaded through the whole table because nothing here calls
  // CoFreeUnusedLibraries, and the counter inside it therefore keeps its value.
  pFirst->Release();
  const LONG destroyedBefore = ServerDestroyed();

  struct Case {
    const char* what;
    const CLSID* clsid;
    IUnknown* pOuter;
    const IID* iid;
    HRESULT expected;
  };
  const GUID unregistered = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Case cases[] = {
      {"unregistered class", &unregistered, nullptr, &IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"class the module does not serve", &CLSID_Unknown, nullptr, &IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
      {"module that is not there", &IID_ITestCounter, nullptr, &IID_IUnknown, CO_E_DLLNOTFOUND},
      {"construction reports out of memory", &CLSID_TestFailing, nullptr, &IID_IUnknown, E_OUTOFMEMORY},
      {"interface the object lacks", &CLSID_TestCounter, nullptr, &IID_IMediaSample, E_NOINTERFACE},
      {"aggregation for another interface", &CLSID_TestCounter, &refusedOuter, &IID_ITestCounter,
       CLASS_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    // Starting from a value that is not null makes the check below meaningful: a failing creation
    // has to clear the pointer, not leave it as it was.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(*c.clsid, c.pOuter, CLSCTX_INPROC_SERVER, *c.iid, &p), c.expected) << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
    // Checked after each case, so that a leaked object is reported under the case that leaked it.
    EXPECT_EQ(ServerObjectsActive(), 0) << c.what << ": an object was left alive";
  }
  // Both the refused object and the one whose query failed were destroyed.
  EXPECT_EQ(ServerDestroyed() - destroyedBefore, 2);
  // The outer object has no inner one, so it must not be queried, and its count must be back at 1
  // after the refusal.
  EXPECT_EQ(refusedOuter.m_nQueries, 0);
  EXPECT_EQ(refusedOuter.m_cRef, 1u);
}

TEST_F(ComHostTest, AnAggregatedObjectSendsItsInterfacesCallsToTheOwner) {
  ASSERT_EQ(RegisterServerModule(m_serverPath), S_OK);
  Outer outer;
  // With an owner given, only IUnknown may be requested. The pointer returned is the inner
  // object's own unknown, whose count is separate from the owner's.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.m_pInner)),
            S_OK);
  EXPECT_EQ(outer.m_cRef, 1u) << "the inner object holds no reference on its owner";

  ITestCounter* pCounter = nullptr;
  // This is the first query the owner counts. It passes the request to the inner object, and the
  // reference taken on the result lands on the owner: 1 becomes 2.
  ASSERT_EQ(outer.QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&pCounter)), S_OK);
  // The inner's interface counts its references on the owner.
  EXPECT_EQ(outer.m_cRef, 2u);
  EXPECT_EQ(pCounter->Increment(), 1);
  IUnknown* pThroughCounter = nullptr;
  // The counter's interface sends this query back to the owner, which makes it the second one
  // counted. The owner answers with itself and its count rises to 3; the two releases below bring
  // it back to 1.
  ASSERT_EQ(pCounter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pThroughCounter)), S_OK);
  EXPECT_EQ(pThroughCounter, static_cast<IUnknown*>(&outer)) << "the identity is the owner's";
  EXPECT_EQ(outer.m_nQueries, 2);
  pThroughCounter->Release();
  pCounter->Release();
  EXPECT_EQ(outer.m_cRef, 1u);

  // The owner does not free its inner object, so the test releases it here. This goes to the
  // inner's own count, drops it to zero and destroys the counter.
  EXPECT_EQ(outer.m_pInner->Release(), 0u);
  EXPECT_EQ(ServerObjectsActive(), 0);
}

TEST(ClassRegistry, GuidTextRoundTripsAndRejectsAnythingElse) {
  const GUID g = {0xC183B089, 0x7381, 0x4EA3, {0x90, 0xB1, 0x13, 0x51, 0x9E, 0x38, 0x2D, 0x95}};
  // The text form has braces and upper-case digits. Parsing is more lenient and also takes lower
  // case, as the second row of the table shows.
  EXPECT_EQ(GuidToText(g), "{C183B089-7381-4EA3-90B1-13519E382D95}");
  struct Case {
    const char* text;
    bool valid;
  };
  // The rejected rows each differ from a good text in one way: no braces, one digit short, a G in
  // place of a hex digit, a plus sign in place of the first dash, and no text at all.
  const Case cases[] = {
      {"{C183B089-7381-4EA3-90B1-13519E382D95}", true},
      {"{c183b089-7381-4ea3-90b1-13519e382d95}", true},
      {"C183B089-7381-4EA3-90B1-13519E382D95", false},
      {"{C183B089-7381-4EA3-90B1-13519E382D9}", false},
      {"{C183B089-7381-4EA3-90B1-13519E382D9G}", false},
      {"{C183B089+7381-4EA3-90B1-13519E382D95}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    GUID parsed = GUID_NULL;
    EXPECT_EQ(GuidFromText(c.text, &parsed), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(parsed, g) << c.text;
    }
  }
}

// A name of its own groups the file format tests, while the fixture still gives them a fresh
// registry path.
class ClassRegistryFile : public ComHostTest {};

TEST_F(ClassRegistryFile, ValuesWithLineBreaksAndBackslashesSurviveAndDamagedLinesAreSkipped) {
  RegisteredClass entry;
  entry.clsid = CLSID_TestCounter;
  // The file is read line by line, so an unescaped line break would cut this name in two. The
  // backslash checks that the escape character itself is also written in a form that reads back.
  entry.name = "Two\nlines \\ and a backslash";
  entry.modulePath = "/path with spaces/lib.so";
  entry.threadingModel = "Both";
  entry.bFilter = true;
  entry.dwMerit = 0x200001;
  ASSERT_EQ(RegisterClassEntry(entry), S_OK);

  // Damage around the good entry: a bad section and stray lines are stepped over.
  {
    // The file is opened only after the registration has created it, and appending keeps the good
    // entry first. The enclosing block ends before the read, which flushes and closes the stream.
    std::ofstream file(m_registry, std::ios::app);
    file << "[{not a guid}]\nname=ignored\nmodule=/ignored.so\n"
         << "garbage without equals\n"
         << "[" << GuidToText(CLSID_TestFailing) << "]\nmodule=/failing.so\nmerit=0x10\npin.output=1\n";
  }
  const std::vector<RegisteredClass> entries = ReadClassRegistry();
  // The values under the bad section must vanish with it. Were they applied to the section before,
  // the name and module path of entries[0] would have been overwritten.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, entry.name);
  EXPECT_EQ(entries[0].modulePath, entry.modulePath);
  EXPECT_EQ(entries[0].dwMerit, entry.dwMerit);
  EXPECT_EQ(entries[1].clsid, CLSID_TestFailing);
  EXPECT_EQ(entries[1].modulePath, "/failing.so");
  EXPECT_TRUE(entries[1].pins.empty()) << "a pin field without its pin";
}

TEST(ClassRegistryPath, ComesFromTheEnvironmentOrTheHomeDirectory) {
  const char* savedHome = getenv("HOME");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  // After that, savedHome only tells whether the variable existed.
  const std::string home = savedHome ? savedHome : "";
  setenv("QUILLCAST_COM_REGISTRY", "/tmp/elsewhere/registry", 1);
  EXPECT_EQ(ClassRegistryPath(), "/tmp/elsewhere/registry");
  // The variable takes precedence over HOME, so it has to be removed before the fallback can be
  // seen.
  unsetenv("QUILLCAST_COM_REGISTRY");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(ClassRegistryPath(), "/home/someone/.config/quillcast/com-registry");
  // HOME is put back exactly as it was, including the case where it was not set, since later tests
  // share this process's environment.
  if (savedHome)
    setenv("HOME", home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
#endif
