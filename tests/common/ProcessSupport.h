// Child processes and files for the tests that drive the built programs from Linux (the
// whole-road tests and the Wine comparisons): shell commands with their exit codes, a
// command started in the background, file contents, a free UDP port, Wine's view of a Unix
// path, and what a Wine test needs before it can run. POSIX only.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "streams/MediaFixtures.h"

extern char** environ;

namespace test_support {

// A word for /bin/sh; the paths the tests quote hold no single quote.
inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

inline std::string Environment(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue != nullptr ? pszValue : "";
}

// Runs a shell command and waits for it: its exit code, or -1 when it did not exit.
inline int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the command in a shell of its own; the process id, or -1.
inline pid_t StartCommand(const std::string& command) {
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

// The exit code of a command from StartCommand, or -1 when it did not exit.
inline int WaitForCommand(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file's bytes; "" when it cannot be read.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
inline std::string ReadBytes(const std::filesystem::path& path) { return ReadText(path); }

// The running test program, to start it again in another setting.
inline std::string ExecutablePath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = 0;
  return path;
}

// A UDP port outside the filter's scan range that the system has just found free: a fixed
// one may be held by the same test program running in another build tree on the machine.
// 0 when there is none.
inline unsigned short FreeUdpPort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  socklen_t cbAddress = sizeof address;
  unsigned short port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &cbAddress) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

// Drive Z: of a Wine prefix is the Unix root.
inline std::string WinePath(const std::string& path) {
  std::string windowsPath = "Z:" + path;
  for (char& c : windowsPath)
    if (c == '/') c = '\\';
  return windowsPath;
}

// Why a test of the Windows build under Wine cannot run here, or "" when it can: it needs
// the prefix and build that scripts/wine-tests.sh names, wine itself, and ffmpeg.
inline std::string WineTestSkipReason() {
  if (Environment("WINEPREFIX").empty() || Environment("QUILLCAST_WINDOWS_BUILD_DIR").empty())
    return "needs WINEPREFIX and QUILLCAST_WINDOWS_BUILD_DIR: run it through scripts/wine-tests.sh";
  if (RunCommand("command -v wine >/dev/null 2>&1") != 0) return "wine is not installed";
  if (!streams::HaveFfmpeg()) return "ffmpeg and ffprobe are not installed";
  return "";
}

// regsvr32 of the prefix on a Windows library, silent; options such as "/u" or "/i:udp".
inline int WineRegsvr32(const std::string& options, const std::string& library) {
  return RunCommand("timeout 120 wine regsvr32 /s " + options + " " + Quote(WinePath(library)) + " >/dev/null 2>&1");
}

}  // namespace test_support
