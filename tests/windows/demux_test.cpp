// The Windows quillcast.exe under Wine, in the system's filter graph with the library created
// through its registration, against the Linux build of the same program: on the same ffmpeg
// streams (program, system, elementary and transport streams) both must write the same
// files, byte for byte. The Windows logs are read back
// from drive C: of the Wine prefix.
//
// Needs WINEPREFIX (a prefix of the caller's own) and QUILLCAST_WINDOWS_BUILD_DIR (a Windows
// build directory); scripts/wine-tests.sh sets both. Without them the tests skip.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/ProcessSupport.h"
#include "streams/MediaFixtures.h"

namespace {

using namespace test_support;

namespace fs = std::filesystem;

// The logs: the Linux program writes them into the directory it is pointed at.
const char kMainLog[] = "quillcast.ini";
const char kTimeLog[] = "quillcast-reftime.ini";

// Every file of an output directory, by name, except the logs.
std::map<std::string, std::string> Outputs(const fs::path& directory) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name == kMainLog || name == kTimeLog) continue;
    files[name] = ReadBytes(entry.path());
  }
  return files;
}

// The lines of a log without their line ends, and the line ends themselves.
struct LogLines {
  std::vector<std::string> lines;
  std::vector<std::string> ends;
};

LogLines SplitLog(const std::string& bytes) {
  LogLines log;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    size_t textEnd = end;
    while (textEnd > start && bytes[textEnd - 1] == '\r') textEnd--;
    log.lines.push_back(bytes.substr(start, textEnd - start));
    log.ends.push_back(bytes.substr(textEnd, end + 1 - textEnd));
    start = end + 1;
  }
  return log;
}

// The time-stamp log with the tick counts of its time-stamp lines masked: they are the
// clock of the moment, everything else follows from the stream.
std::vector<std::string> WithoutTicks(const std::vector<std::string>& lines) {
  static const std::regex ticks("^the get time is -?[0-9]+,");
  std::vector<std::string> masked;
  for (const std::string& line : lines) masked.push_back(std::regex_replace(line, ticks, "the get time is #,"));
  return masked;
}

struct DemuxCase {
  const char* pszName;
  std::string (*make)();
  const char* pszOptions;
};

const DemuxCase kCases[] = {
    {"mpeg1-system", streams::Mpeg1SystemStream, ""},
    {"mpeg2-mp2", streams::Mpeg2ProgramStreamMp2, ""},
    {"mpeg2-ac3", streams::Mpeg2ProgramStreamAc3, ""},
    {"mpeg2-video", streams::Mpeg2VideoElementaryStream, ""},
    {"mpeg2-lpcm", [] { return streams::Mpeg2ProgramStreamLpcm(24, 2, 48000); }, ""},
    {"mpeg2-dts", [] { return streams::Mpeg2ProgramStreamDts(2, 48000); }, ""},
    {"mpeg2-mp2-1316", streams::Mpeg2ProgramStreamMp2, "--datagram 1316"},
    {"mpeg2-mp2-pes", streams::Mpeg2ProgramStreamMp2, "--pes"},
    {"mpeg2-mp2-pull", streams::Mpeg2ProgramStreamMp2, "--pull"},
    // Each program records into a file of its own (see RunBoth).
    {"mpeg2-mp2-record", streams::Mpeg2ProgramStreamMp2, "--record"},
    // Transport streams: one program, the second of two, and null packets at a constant rate
    // in datagrams of seven packets.
    {"ts-single", streams::TransportStreamSingle, ""},
    {"ts-program-202", streams::TransportStreamPrograms, "--program 202"},
    {"ts-muxrate-1316", streams::TransportStreamMuxrate, "--datagram 1316"},
};

bool Records(const DemuxCase& c) { return std::string(c.pszOptions) == "--record"; }

class WineDemuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = WineTestSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    m_prefix = Environment("WINEPREFIX");
    const std::string windowsBuild = Environment("QUILLCAST_WINDOWS_BUILD_DIR");
    m_windowsTool = fs::absolute(fs::path(windowsBuild) / "tools/quillcast/quillcast.exe").string();
    m_library = fs::absolute(fs::path(windowsBuild) / "src/quillcast.dll").string();
    ASSERT_TRUE(fs::exists(m_windowsTool)) << m_windowsTool;
    ASSERT_TRUE(fs::exists(m_library)) << m_library;
    ASSERT_TRUE(fs::is_directory(fs::path(m_prefix) / "drive_c")) << "not a Wine prefix: " << m_prefix;
    m_work = fs::path(QUILLCAST_TEST_DATA_DIR) / "wine-demux";
    fs::create_directories(m_work);
    // The Windows program creates the filter through this registration.
    static bool s_bRegistered = false;
    if (!s_bRegistered) {
      ASSERT_EQ(0, WineRegsvr32("", m_library)) << "regsvr32 could not register " << m_library;
      s_bRegistered = true;
    }
  }

  fs::path DriveC(const char* pszName) const { return fs::path(m_prefix) / "drive_c" / pszName; }

  // Both programs on one input; false (with the reason) when either fails.
  bool RunBoth(const DemuxCase& c, const std::string& input, std::string* pError) {
    m_linuxOut = m_work / (std::string(c.pszName) + "-linux");
    m_windowsOut = m_work / (std::string(c.pszName) + "-windows");
    fs::remove_all(m_linuxOut);
    fs::remove_all(m_windowsOut);
    fs::remove(DriveC(kMainLog));
    fs::remove(DriveC(kTimeLog));
    const std::string linuxLogs = (m_work / (std::string(c.pszName) + "-linux-logs")).string();
    fs::remove_all(linuxLogs);
    fs::create_directories(linuxLogs);
    m_linuxLogs = linuxLogs;

    m_linuxRecord = m_work / (std::string(c.pszName) + "-linux.record");
    m_windowsRecord = m_work / (std::string(c.pszName) + "-windows.record");
    fs::remove(m_linuxRecord);
    fs::remove(m_windowsRecord);
    const std::string linuxOptions = Records(c) ? "--record " + Quote(m_linuxRecord.string()) : c.pszOptions;
    const std::string windowsOptions = Records(c) ? "--record " + Quote(WinePath(m_windowsRecord.string())) : c.pszOptions;

    const std::string linuxCommand = "QUILLCAST_LOG_DIR=" + Quote(linuxLogs) + " timeout 300 " + Quote(QUILLCAST_TOOL) +
                                     " demux " + Quote(input) + " --out " + Quote(m_linuxOut.string()) + " " +
                                     linuxOptions + " >" + Quote(linuxLogs + "/stdout") + " 2>&1 </dev/null";
    if (RunCommand(linuxCommand) != 0) {
      *pError = "the Linux program failed: " + ReadBytes(linuxLogs + "/stdout");
      return false;
    }
    const std::string windowsCommand = "timeout 300 wine " + Quote(m_windowsTool) + " demux " + Quote(WinePath(input)) +
                                       " --out " + Quote(WinePath(m_windowsOut.string())) + " " + windowsOptions + " >" +
                                       Quote(linuxLogs + "/wine-stdout") + " 2>&1 </dev/null";
    if (RunCommand(windowsCommand) != 0) {
      *pError = "the Windows program failed under Wine: " + ReadBytes(linuxLogs + "/wine-stdout");
      return false;
    }
    return true;
  }

  std::string m_prefix;
  std::string m_windowsTool;
  std::string m_library;
  fs::path m_work;
  fs::path m_linuxOut;
  fs::path m_windowsOut;
  fs::path m_linuxLogs;
  fs::path m_linuxRecord;
  fs::path m_windowsRecord;
};

TEST_F(WineDemuxTest, TheWindowsProgramWritesExactlyTheLinuxOutputs) {
  for (const DemuxCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const std::string input = c.make();
    ASSERT_FALSE(input.empty()) << "ffmpeg could not make the stream";
    std::string error;
    ASSERT_TRUE(RunBoth(c, input, &error)) << error;

    const std::map<std::string, std::string> linuxFiles = Outputs(m_linuxOut);
    const std::map<std::string, std::string> windowsFiles = Outputs(m_windowsOut);
    ASSERT_TRUE(linuxFiles.count("samples.tsv")) << "the Linux program wrote no samples.tsv";
    size_t payloads = 0;
    for (const auto& file : linuxFiles)
      if (file.first.size() > 3 && file.first.compare(file.first.size() - 3, 3, ".es") == 0 && !file.second.empty())
        payloads++;
    EXPECT_GT(payloads, 0u) << "no pin delivered anything";

    std::vector<std::string> linuxNames, windowsNames;
    for (const auto& file : linuxFiles) linuxNames.push_back(file.first);
    for (const auto& file : windowsFiles) windowsNames.push_back(file.first);
    ASSERT_EQ(linuxNames, windowsNames);
    for (const auto& file : linuxFiles) {
      SCOPED_TRACE(file.first);
      const std::string& windowsBytes = windowsFiles.at(file.first);
      EXPECT_EQ(file.second.size(), windowsBytes.size());
      EXPECT_TRUE(file.second == windowsBytes) << "the bytes differ";
    }
    if (Records(c)) {
      const std::string linuxRecord = ReadBytes(m_linuxRecord);
      ASSERT_FALSE(linuxRecord.empty()) << "the Linux program recorded nothing";
      const std::string windowsRecord = ReadBytes(m_windowsRecord);
      EXPECT_EQ(linuxRecord.size(), windowsRecord.size());
      EXPECT_TRUE(linuxRecord == windowsRecord) << "the recordings differ";
    }
  }
}

TEST_F(WineDemuxTest, TheWindowsLogsAreOnDriveCWithCrCrLfLineEnds) {
  const DemuxCase& c = kCases[1];  // an MPEG-2 program stream
  const std::string input = c.make();
  ASSERT_FALSE(input.empty()) << "ffmpeg could not make the stream";
  std::string error;
  ASSERT_TRUE(RunBoth(c, input, &error)) << error;

  const LogLines mainLog = SplitLog(ReadBytes(DriveC(kMainLog)));
  ASSERT_FALSE(mainLog.lines.empty()) << "nothing in c:\\quillcast.ini";
  for (size_t i = 0; i < mainLog.ends.size(); i++) EXPECT_EQ("\r\r\n", mainLog.ends[i]) << "line " << i;
  // One filter in the program: its receiver is the first, and says which port it bound.
  const std::regex port("socket create the port [0-9]+");
  size_t ports = 0;
  for (const std::string& line : mainLog.lines) ports += std::regex_match(line, port);
  EXPECT_EQ(1u, ports);
  for (const char* pszLine : {"pause 1", "Run 1", "Stop 1", "~CSubAllocator()"}) {
    EXPECT_NE(std::find(mainLog.lines.begin(), mainLog.lines.end(), pszLine), mainLog.lines.end()) << pszLine;
  }

  // The time-stamp log says what the Linux one says, line for line.
  const LogLines windowsTimes = SplitLog(ReadBytes(DriveC(kTimeLog)));
  const LogLines linuxTimes = SplitLog(ReadBytes(m_linuxLogs / kTimeLog));
  ASSERT_FALSE(linuxTimes.lines.empty());
  EXPECT_EQ(WithoutTicks(linuxTimes.lines), WithoutTicks(windowsTimes.lines));
  for (size_t i = 0; i < windowsTimes.ends.size(); i++) EXPECT_EQ("\r\r\n", windowsTimes.ends[i]) << "line " << i;
  for (size_t i = 0; i < linuxTimes.ends.size(); i++) EXPECT_EQ("\r\n", linuxTimes.ends[i]) << "line " << i;
}

TEST_F(WineDemuxTest, MpegOneTimeStampLinesAgreeWithLinux) {
  const DemuxCase& c = kCases[0];
  const std::string input = c.make();
  ASSERT_FALSE(input.empty()) << "ffmpeg could not make the stream";
  std::string error;
  ASSERT_TRUE(RunBoth(c, input, &error)) << error;
  const LogLines windowsTimes = SplitLog(ReadBytes(DriveC(kTimeLog)));
  const LogLines linuxTimes = SplitLog(ReadBytes(m_linuxLogs / kTimeLog));
  ASSERT_GT(linuxTimes.lines.size(), 1u) << "no time-stamp lines for an MPEG-1 system stream";
  EXPECT_EQ("the media type is mpeg1", linuxTimes.lines.front());
  EXPECT_EQ(WithoutTicks(linuxTimes.lines), WithoutTicks(windowsTimes.lines));
}

}  // namespace
