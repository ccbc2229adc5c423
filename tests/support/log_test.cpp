// The diagnostic logs: the exact bytes each call leaves on disk.
#include "support/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/Messages.h"

namespace {

// Reads the bytes untranslated, so CR and LF reach the comparisons as stored. A file that cannot
// be opened yields an empty string, just like an empty file; where the difference matters, the
// tests ask FileExists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Points the logs at a fresh directory of the test's own and restores the environment after.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below. The flag tells a variable that was unset from one that was set but empty, which
    // TearDown has to restore differently.
    const char* pszOld = std::getenv("QUILLCAST_LOG_DIR");
    m_bHadOld = pszOld != nullptr;
    if (m_bHadOld) m_oldDirectory = pszOld;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char szTemplate[] = "/tmp/quillcast-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    m_directory = szTemplate;
    setenv("QUILLCAST_LOG_DIR", m_directory.c_str(), 1);
  }
  void TearDown() override {
    // rmdir removes an empty directory only, so the logs go first. The results are ignored, as few
    // tests create all three files. A test that makes another file here must delete it itself.
    std::remove(MainLog().c_str());
    std::remove(TimeLog().c_str());
    std::remove(OldTimeLog().c_str());
    rmdir(m_directory.c_str());
    if (m_bHadOld)
      setenv("QUILLCAST_LOG_DIR", m_oldDirectory.c_str(), 1);
    else
      unsetenv("QUILLCAST_LOG_DIR");
  }
  // The paths are built from m_directory and not from the environment, so they stay valid while a
  // test points the variable elsewhere.
  std::string MainLog() const { return m_directory + "/quillcast.ini"; }
  std::string TimeLog() const { return m_directory + "/quillcast-reftime.ini"; }
  std::string OldTimeLog() const { return m_directory + "/quillcast-reftime.old.ini"; }

  std::string m_directory;
  std::string m_oldDirectory;
  bool m_bHadOld = false;
};

TEST_F(LogTest, EachMessageIsWrittenByteForByteWithCarriageReturnLineFeed) {
  struct Case {
    const char* pszName;
    // A lambda without captures converts to this plain function pointer, so each case holds a
    // whole call with its own number and types of arguments.
    void (*write)();
    std::string expected;
  };
  // In the two queue cases the literal is split before the digit because a hexadecimal escape
  // takes in every hex digit that follows: unsplit, the 1 or 2 would become part of the last
  // escape.
  const Case cases[] = {
      {"plain text", [] { LogMessage(MSG_INTERFACE_GOOD); }, "the interface is good\r\n"},
      {"decimal", [] { LogMessage(MSG_RUN, 3); }, "Run 3\r\n"},
      {"negative decimals", [] { LogMessage(MSG_NEW_PORT, 4327, -1); }, "the port is 4327, the return is -1\r\n"},
      {"six decimals", [] { LogMessage(MSG_PLAYBACK_RECORD, 0.5); }, "PlayBackRecord 0.500000\r\n"},
      {"lower-case hexadecimal without leading zeros", [] { LogMessage(MSG_FIRST_PTS, 0x0001abcdU); },
       "XXXXXXXXXXXXXX m_llFirstPts 1abcd\r\n"},
      {"GBK text of the refill message", [] { LogMessage(MSG_SAMPLE_REFILL); },
       "pSample == NULL)&&(m_pMediaSampleList != NULL, "
       "\xd2\xec\xb3\xa3,\xd6\xd8\xd0\xc2\xb7\xd6\xc5\xe4\xc4\xda\xb4\xe6\r\n"},
      {"GBK text with a number", [] { LogMessage(MSG_SAMPLE_NONE, 0); },
       "the result of new 0, \xd2\xec\xb3\xa3\xb4\xed\xce\xf3\r\n"},
      {"GBK text of a deleted sample", [] { LogMessage(MSG_SAMPLE_DELETED); },
       "delete pMediaSample m_bRelease, \xd2\xec\xb3\xa3\r\n"},
      {"GBK text of the first queue failure", [] { LogMessage(MSG_QUEUE_ALLOC_FAILED); },
       "new COutputQueue \xd2\xec\xb3\xa3\xb4\xed\xce\xf3"
       "1\r\n"},
      {"GBK text of the second queue failure", [] { LogMessage(MSG_QUEUE_FAILED); },
       "new COutputQueue \xd2\xec\xb3\xa3\xb4\xed\xce\xf3"
       "2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The log appends, so without this the file would still hold the lines of the earlier cases.
    std::remove(MainLog().c_str());
    c.write();
    EXPECT_EQ(ReadFile(MainLog()), c.expected);
    EXPECT_FALSE(FileExists(TimeLog()));
  }
}

TEST_F(LogTest, TheTwoLogsAreSeparateFilesAndLinesAppend) {
  // The calls alternate between the logs, so a line sent to the wrong file would show up in both
  // comparisons.
  LogRefTime(MSG_KIND_MPEG2);
  LogMessage(MSG_STOP, 1);
  LogRefTime(MSG_PTS, 1234, 1, 0xdeadbeefU);
  LogMessage(MSG_STOP, 2);
  EXPECT_EQ(ReadFile(TimeLog()),
            "the media type is mpeg2\r\nthe get time is 1234, the pts high is 1, the pts low is deadbeef\r\n");
  EXPECT_EQ(ReadFile(MainLog()), "Stop 1\r\nStop 2\r\n");
}

TEST_F(LogTest, AppendsToWhatIsAlreadyThereAndRecreatesADeletedLog) {
  {
    // The inner scope closes the stream, which flushes the line to disk before LogMessage appends
    // to the file.
    std::ofstream out(MainLog(), std::ios::binary);
    out << "earlier line\r\n";
  }
  LogMessage(MSG_ACTIVE, 1);
  EXPECT_EQ(ReadFile(MainLog()), "earlier line\r\nActive 1\r\n");
  // Had the log kept its file open, the next line would go to the unlinked file and the read below
  // would find nothing.
  std::remove(MainLog().c_str());
  LogMessage(MSG_INACTIVE, 1);
  EXPECT_EQ(ReadFile(MainLog()), "Inactive 1\r\n");
}

// The time-stamp log grows about 9 MB an hour: a line that would take it past its limit
// starts a new file, and the full one is kept as the one old file (the one before is gone).
TEST_F(LogTest, TheTimeLogStartsANewFileAtItsLimitAndKeepsOneOld) {
  // This line is 25 bytes long with its CR LF; the sizes below are worked out from that.
  const std::string line = "the media type is mpeg2\r\n";
  auto fill = [&](size_t cb, char ch) {
    std::ofstream out(TimeLog(), std::ios::binary | std::ios::trunc);
    out << std::string(cb, ch);
  };
  // Lines that fit stay in the file.
  fill(kRefTimeLogLimit - line.size(), 'a');
  // Limit - 25 + 25 lands exactly on the limit, which still counts as fitting, so no old file
  // appears.
  LogRefTime(MSG_KIND_MPEG2);
  EXPECT_EQ(ReadFile(TimeLog()).size(), size_t(kRefTimeLogLimit));
  EXPECT_FALSE(FileExists(OldTimeLog()));

  // The next line would pass the limit: it opens a new file.
  LogRefTime(MSG_KIND_MPEG2);
  // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of a file as large as
  // the limit.
  EXPECT_TRUE(ReadFile(TimeLog()) == line);
  EXPECT_TRUE(ReadFile(OldTimeLog()) == std::string(kRefTimeLogLimit - line.size(), 'a') + line);
  LogRefTime(MSG_KIND_MPEG2);
  EXPECT_TRUE(ReadFile(TimeLog()) == line + line);

  // Once more: the old file is replaced, and no third file appears.
  fill(kRefTimeLogLimit - 1, 'b');
  // One byte is left and the line needs 25, so the file is moved aside unfilled: lines are not
  // split across files. The old file now holds the 'b' bytes and the earlier 'a' bytes are gone.
  LogRefTime(MSG_KIND_MPEG2);
  EXPECT_TRUE(ReadFile(TimeLog()) == line);
  EXPECT_TRUE(ReadFile(OldTimeLog()) == std::string(kRefTimeLogLimit - 1, 'b'));

  // The main log has no limit of its own.
  {
    std::ofstream out(MainLog(), std::ios::binary);
    out << std::string(kRefTimeLogLimit, 'c');
  }
  LogMessage(MSG_STOP, 1);
  // The 8 is the length of "Stop 1" with its CR LF.
  EXPECT_EQ(ReadFile(MainLog()).size(), size_t(kRefTimeLogLimit) + 8);
}

TEST_F(LogTest, IsSilentWhenTheDirectoryIsMissing) {
  const std::string missing = m_directory + "/no-such-directory";
  setenv("QUILLCAST_LOG_DIR", missing.c_str(), 1);
  LogMessage(MSG_RUN, 1);
  LogRefTime(MSG_KIND_MPEG1);
  // Logging must not create the missing directory either.
  EXPECT_FALSE(FileExists(missing));
  EXPECT_FALSE(FileExists(missing + "/quillcast.ini"));
  setenv("QUILLCAST_LOG_DIR", m_directory.c_str(), 1);
  // The next call finds the log again: nothing was remembered from the failed one.
  LogMessage(MSG_RUN, 2);
  EXPECT_EQ(ReadFile(MainLog()), "Run 2\r\n");
}

TEST_F(LogTest, AMessageLongerThanTheBufferIsCutAt1023Characters) {
  struct Case {
    size_t length;
    size_t written;
  };
  // The lengths lie on both sides of the cut: 1023 characters pass whole and 1024 lose one. The
  // line end is added after the cut, so the longest line takes 1025 bytes on disk.
  const Case cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::remove(MainLog().c_str());
    std::string text;
    // The running alphabet makes the kept part recognizable, so a wrong or shifted piece of the
    // right length fails too.
    for (size_t i = 0; i < c.length; i++) text += static_cast<char>('a' + i % 26);
    LogMessage("%s", text.c_str());
    EXPECT_EQ(ReadFile(MainLog()), text.substr(0, c.written) + "\r\n");
  }
}

}  // namespace
