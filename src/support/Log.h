// The two diagnostic logs. Each call opens the file in append mode, writes one line and
// closes it again; a log that cannot be opened is skipped silently.
#pragma once

// Main log: "c:\quillcast.ini" on Windows; elsewhere quillcast.ini in the directory named by
// QUILLCAST_LOG_DIR (by default the working directory).
void LogMessage(const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The size the time-stamp log stays within: a line that would take it past this renames
// the file to quillcast-reftime.old.ini (replacing the one before) and starts a new one.
const long kRefTimeLogLimit = 8L << 20;

// Time-stamp log: "c:\quillcast-reftime.ini", or quillcast-reftime.ini beside the main log.
void LogRefTime(const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
