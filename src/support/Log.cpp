// The two diagnostic logs: one open, one write and one close per line, so that every line is
// on disk when the call returns and a log removed while running comes back with the next line.
#include "support/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The size of a file opened to append is where its stream stands. The C library on Windows
// leaves such a stream at the start until the first write, so there it is sought to the end;
// elsewhere it starts at the end, and the seek (three system calls) would cost the time-stamp
// log, which the MPEG-1 parser writes for every time-stamped packet, a third of each line.
bool AtEndOfAppendedFile(FILE* pFile) {
#ifdef _WIN32
  return std::fseek(pFile, 0, SEEK_END) == 0;
#else
  (void)pFile;
  return true;
#endif
}

// pszOldName and lLimit: a line that would take the file past lLimit bytes first renames it
// to pszOldName (the one kept before goes), and the line starts a new file.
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
  if (pszOldName != nullptr && AtEndOfAppendedFile(pFile)) {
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
