// The logs on Windows: "c:\quillcast.ini" and "c:\quillcast-reftime.ini", every line ending
// CR CR LF as a text-mode stream writes CR LF, and the Chinese texts in code page 936.
#include <gtest/gtest.h>
#include <quillcast/quillcast.h>

#include <cstdio>
#include <string>

#include "WindowsTestSupport.h"
#include "support/Log.h"
#include "support/Messages.h"

using namespace windows_test;

namespace {

// The paths are fixed, so all tests here share these two files and must not run at the same time.
const char kMainLog[] = "c:\\quillcast.ini";
const char kTimeLog[] = "c:\\quillcast-reftime.ini";

// The system's own conversion of a UTF-8 text into code page 936: an oracle that does not
// share the escapes in the message table.
std::string Gbk(const char* pszUtf8) {
  // A length of -1 makes both conversions count the terminator. Two Chinese characters take 6
  // bytes in UTF-8, become 3 wide characters with the terminator, then 5 bytes in code page 936,
  // of which 4 remain after the final resize.
  const int cchWide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszUtf8, -1, nullptr, 0);
  // A failed conversion reports 0. The minimum length of 1 keeps &wide[0] valid, and the same
  // minimum below keeps the last resize from going under zero; invalid UTF-8 thus ends as an empty
  // text.
  std::wstring wide(size_t(cchWide > 0 ? cchWide : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszUtf8, -1, &wide[0], cchWide);
  // Windows sets this flag when it had to put a substitute for a character the code page lacks.
  // Without the check, a wrong expected text could go unnoticed.
  BOOL bDefaultUsed = FALSE;
  const int cb = WideCharToMultiByte(936, 0, wide.c_str(), -1, nullptr, 0, nullptr, &bDefaultUsed);
  std::string text(size_t(cb > 0 ? cb : 1), '\0');
  WideCharToMultiByte(936, 0, wide.c_str(), -1, &text[0], cb, nullptr, &bDefaultUsed);
  EXPECT_FALSE(bDefaultUsed) << "code page 936 cannot hold " << pszUtf8;
  text.resize(text.size() - 1);  // the terminator
  return text;
}

// Lines are appended, so leftovers of an earlier run would mix with those a test expects. Both
// files are therefore removed before and after each test.
class WindowsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::remove(kMainLog);
    std::remove(kTimeLog);
  }
  void TearDown() override {
    std::remove(kMainLog);
    std::remove(kTimeLog);
  }
};

TEST_F(WindowsLogTest, LinesEndCrCrLfAndChineseTextsAreCodePage936) {
  struct Case {
    const char* pszName;
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*write)();
    const char* pszLog;
    const char* pszExpectedUtf8;
  };
  const Case cases[] = {
      {"port", [] { LogMessage(MSG_SOCKET_CREATE, 4326); }, kMainLog, "socket create the port 4326"},
      {"position", [] { LogMessage(MSG_PLAYBACK_RECORD, 0.5); }, kMainLog, "PlayBackRecord 0.500000"},
      {"first pts", [] { LogMessage(MSG_FIRST_PTS, 0xffff5038u); }, kMainLog, "XXXXXXXXXXXXXX m_llFirstPts ffff5038"},
      {"refill", [] { LogMessage(MSG_SAMPLE_REFILL); }, kMainLog,
       u8"pSample == NULL)&&(m_pMediaSampleList != NULL, 异常,重新分配内存"},
      {"no sample", [] { LogMessage(MSG_SAMPLE_NONE, 0); }, kMainLog, u8"the result of new 0, 异常错误"},
      {"deleted", [] { LogMessage(MSG_SAMPLE_DELETED); }, kMainLog, u8"delete pMediaSample m_bRelease, 异常"},
      {"queue 1", [] { LogMessage(MSG_QUEUE_ALLOC_FAILED); }, kMainLog, u8"new COutputQueue 异常错误1"},
      {"queue 2", [] { LogMessage(MSG_QUEUE_FAILED); }, kMainLog, u8"new COutputQueue 异常错误2"},
      {"kind", [] { LogRefTime(MSG_KIND_MPEG2); }, kTimeLog, "the media type is mpeg2"},
      {"pts", [] { LogRefTime(MSG_PTS, 1234, 1, 0x2a); }, kTimeLog,
       "the get time is 1234, the pts high is 1, the pts low is 2a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Cases share a log, so each one compares just what was added since this reading.
    const std::string before = ReadFileBytes(c.pszLog);
    c.write();
    const std::string after = ReadFileBytes(c.pszLog);
    // This has to be a fatal check: were the file now shorter than before, the substr on the next
    // line would throw.
    ASSERT_EQ(before, after.substr(0, before.size())) << "a line changed what was written before it";
    EXPECT_EQ(Gbk(c.pszExpectedUtf8) + "\r\r\n", after.substr(before.size()));
  }
}

TEST_F(WindowsLogTest, AnOverlongMessageIsCutAt1023Characters) {
  // The long text comes in through %s, so it is the expanded message that is cut, not the format.
  // The line ending is still written whole, which makes 1026 bytes in the file.
  const std::string text(3000, 'q');
  LogMessage("%s", text.c_str());
  EXPECT_EQ(std::string(1023, 'q') + "\r\r\n", ReadFileBytes(kMainLog));
}

TEST_F(WindowsLogTest, TheLibrarysOwnLinesGoToDriveC) {
  // The other tests call the log functions directly; here the lines must come from the loaded
  // library, reached through its class factory.
  HMODULE hLibrary = LoadLibraryW(LibraryPath().c_str());
  ASSERT_NE(nullptr, hLibrary);
  typedef HRESULT(STDAPICALLTYPE * GetClassObjectFunction)(REFCLSID, REFIID, void**);
  GetClassObjectFunction pGetClassObject = reinterpret_cast<GetClassObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(hLibrary, "DllGetClassObject")));
  ASSERT_NE(nullptr, pGetClassObject);
  IClassFactory* pFactory = nullptr;
  ASSERT_EQ(S_OK, pGetClassObject(CLSID_Quillcast, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
  IBaseFilter* pFilter = nullptr;
  ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)));
  pFactory->Release();
  IVodControl* pVod = nullptr;
  ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IVodControl, reinterpret_cast<void**>(&pVod)));
  IInterfaceProbe* pProbe = nullptr;
  ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IInterfaceProbe, reinterpret_cast<void**>(&pProbe)));
  WORD wPort = 0;
  // The port is read while the filter lives, and is compared with the log after everything has
  // been released.
  pVod->GetPort(&wPort);
  pProbe->CheckInterface();
  pProbe->Release();
  pVod->Release();
  // The count must be zero before the library is unloaded, since a surviving object would be left
  // without its code.
  EXPECT_EQ(0u, pFilter->Release());
  FreeLibrary(hLibrary);

  // The filter's receiver announces its port when it is made; the probe writes its line.
  ASSERT_NE(0, wPort);
  const std::string log = ReadFileBytes(kMainLog);
  // Searching with the line ending pins down the whole number: port 432 would not be found in a
  // line that ends in 4326.
  EXPECT_NE(std::string::npos, log.find("socket create the port " + std::to_string(wPort) + "\r\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("the interface is good\r\r\n")) << log;
  // Every line ends CR CR LF: no line feed without the two carriage returns before it.
  for (size_t i = log.find('\n'); i != std::string::npos; i = log.find('\n', i + 1))
    EXPECT_TRUE(i >= 2 && log[i - 1] == '\r' && log[i - 2] == '\r') << "at byte " << i;
}

}  // namespace
