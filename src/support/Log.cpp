// The two diagnostic logs: one open, one write and one close per line, so that every line is
// on disk when the call returns and a log removed while running comes back with the next line.
#include "support/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A formatted message is held in a buffer of this size; a longer one is cut at 1023 characters.
const int kMessageBufferSize = 1024;

std::string LogPath(const char* pszFileName) {
#ifdef _WIN32
  return std::string("c:\\") + pszFileName;
#else
  const char* pszDirectory = std::getenv("QUILLCAST_LOG_DIR");
  if (pszDirectory == nullptr || pszDirectory[0] == '\0') return pszFileName;
  std::string path(pszDirectory);
  if (path.back() != '/') path += '/';
  return path + pszFileName;
#endif
}

void WriteLine(const char* pszFileName, const char* pszFormat, va_list args) {
  FILE* pFile = std::fopen(LogPath(pszFileName).c_str(), "at");
  if (pFile == nullptr) return;
  char szMessage[kMessageBufferSize];
  // vsnprintf cuts an overlong message and always terminates it.
  if (std::vsnprintf(szMessage, sizeof(szMessage), pszFormat, args) < 0) szMessage[0] = '\0';
  std::fprintf(pFile, "%s\r\n", szMessage);
  std::fclose(pFile);
}

}  // namespace

void LogMessage(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  WriteLine("quillcast.ini", pszFormat, args);
  va_end(args);
}

void LogRefTime(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  WriteLine("quillcast-reftime.ini", pszFormat, args);
  va_end(args);
}
