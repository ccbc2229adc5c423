// The two diagnostic logs: one open, one write and one close per line, so that every line is
// on disk when the call returns and a log removed while running comes back with the next line.
#include "support/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// A formatted message is held in a buffer of this size; a longer one is cut at 1023 characters.
const int kMessageBufferSize = 1024;

// The log file's path, built in the caller's buffer so that logging allocates nothing but
// what the C library needs to open the file. False when it does not fit.
bool LogPath(const char* pszFileName, char* pszPath, size_t cbPath) {
#ifdef _WIN32
  const int n = std::snprintf(pszPath, cbPath, "c:\\%s", pszFileName);
#else
  const char* pszDirectory = std::getenv("QUILLCAST_LOG_DIR");
  int n;
  if (pszDirectory == nullptr || pszDirectory[0] == '\0') {
    n = std::snprintf(pszPath, cbPath, "%s", pszFileName);
  } else {
    const size_t cbDirectory = std::strlen(pszDirectory);
    const char* pszSeparator = pszDirectory[cbDirectory - 1] == '/' ? "" : "/";
    n = std::snprintf(pszPath, cbPath, "%s%s%s", pszDirectory, pszSeparator, pszFileName);
  }
#endif
  return n > 0 && size_t(n) < cbPath;
}

// pszOldName and lLimit: a line that would take the file past lLimit bytes first renames it
// to pszOldName (the one kept before goes), and the line starts a new file.
#ifdef _WIN32
void WriteLine(const char* pszFileName, const char* pszOldName, long lLimit, const char* pszFormat, va_list args) {
  char szPath[4096];
  if (!LogPath(pszFileName, szPath, sizeof(szPath))) return;
  FILE* pFile = std::fopen(szPath, "at");
  if (pFile == nullptr) return;
  // The stream's buffer on the stack: the C library would allocate one for every line. It
  // holds the whole line, which still leaves in one write when the file is closed.
  char szStreamBuffer[kMessageBufferSize + 8];
  std::setvbuf(pFile, szStreamBuffer, _IOFBF, sizeof(szStreamBuffer));
  char szMessage[kMessageBufferSize];
  // vsnprintf cuts an overlong message and always terminates it.
  if (std::vsnprintf(szMessage, sizeof(szMessage), pszFormat, args) < 0) szMessage[0] = '\0';
  if (pszOldName != nullptr && std::fseek(pFile, 0, SEEK_END) == 0) {
    const long lSize = std::ftell(pFile);
    const long cbLine = static_cast<long>(std::strlen(szMessage)) + 2;
    char szOldPath[4096];
    if (lSize > 0 && lSize > lLimit - cbLine && LogPath(pszOldName, szOldPath, sizeof(szOldPath))) {
      std::fclose(pFile);
      // Removed first: on Windows a rename does not replace a file.
      std::remove(szOldPath);
      std::rename(szPath, szOldPath);
      pFile = std::fopen(szPath, "at");
      if (pFile == nullptr) return;
    }
  }
  std::fprintf(pFile, "%s\r\n", szMessage);
  std::fclose(pFile);
}
#else
// What the C library's append mode does here (no line-end translation on this system), in
// the calls underneath it: an MPEG-1 stream writes a line per time-stamped packet, and the
// stream object cost an allocation and two seeks per line on top of the open, the write and
// the close.
int OpenAppend(const char* pszPath) {
  int fd;
  do {
    fd = open(pszPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void WriteLine(const char* pszFileName, const char* pszOldName, long lLimit, const char* pszFormat, va_list args) {
  char szPath[4096];
  if (!LogPath(pszFileName, szPath, sizeof(szPath))) return;
  int fd = OpenAppend(szPath);
  if (fd < 0) return;
  // The message and its line end, so that the line leaves in one write.
  char szLine[kMessageBufferSize + 2];
  // vsnprintf cuts an overlong message and always terminates it.
  int n = std::vsnprintf(szLine, kMessageBufferSize, pszFormat, args);
  if (n < 0) n = 0;
  if (n > kMessageBufferSize - 1) n = kMessageBufferSize - 1;
  szLine[n] = '\r';
  szLine[n + 1] = '\n';
  const size_t cbLine = size_t(n) + 2;
  struct stat st;
  if (pszOldName != nullptr && fstat(fd, &st) == 0) {
    const long lSize = static_cast<long>(st.st_size);
    char szOldPath[4096];
    if (lSize > 0 && lSize > lLimit - static_cast<long>(cbLine) && LogPath(pszOldName, szOldPath, sizeof(szOldPath))) {
      close(fd);
      std::remove(szOldPath);
      std::rename(szPath, szOldPath);
      fd = OpenAppend(szPath);
      if (fd < 0) return;
    }
  }
  for (size_t cbDone = 0; cbDone < cbLine;) {
    const ssize_t cb = write(fd, szLine + cbDone, cbLine - cbDone);
    if (cb < 0 && errno == EINTR) continue;
    if (cb <= 0) break;
    cbDone += size_t(cb);
  }
  close(fd);
}
#endif

}  // namespace

void LogMessage(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  WriteLine("quillcast.ini", nullptr, 0, pszFormat, args);
  va_end(args);
}

void LogRefTime(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  WriteLine("quillcast-reftime.ini", "quillcast-reftime.old.ini", kRefTimeLogLimit, pszFormat, args);
  va_end(args);
}
