// What the fuzz targets share: a trap that turns a broken promise into a crash that
// libFuzzer reports, and log output sent nowhere (every log line opens a file, which would
// dominate a run and fill the disk).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                           \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

inline void SendLogsNowhere() {
  // A directory that does not exist: each log call fails to open its file and returns.
  setenv("QUILLCAST_LOG_DIR", "/nonexistent/quillcast-fuzz-logs", 0);
}
