// What the host says about the filter's counts: the summary lines, the warning when
// anything was lost, and the progress line of a receive on a terminal.
#pragma once
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>

#include <string>

// False when the library offers no statistics or the call fails.
bool ReadStatistics(IStreamStatistics* pStatistics, STREAM_STATISTICS* pStats);

// Datagrams lost or thrown away, and payloads that no queue took: 0 when nothing was lost.
// A kernel count the platform cannot tell adds nothing; neither does the start-up drain,
// which throws away what was queued before the stream started.
ULONGLONG LostCount(const STREAM_STATISTICS& stats);

// The summary lines, each ending in a newline.
std::string StatisticsSummary(const STREAM_STATISTICS& stats);

// One line, without the newline, naming every kind of loss with its number; empty when
// nothing was lost and the recording (if any) did not fail.
std::string LossWarning(const STREAM_STATISTICS& stats);

// A warning line, without the newline, when streams of the first data got no pin for want
// of a header; empty otherwise.
std::string HeaderWarning(const STREAM_STATISTICS& stats);

// "12.5 MiB received, 1.05 MiB/s, samples 0:1234 1:567, lost 0"
std::string ProgressLine(const STREAM_STATISTICS& stats, double dSeconds);
