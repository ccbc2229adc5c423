#include "Statistics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::string Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 511 characters is cut off, not grown into, so each call formats one short line or
// fragment and the callers join the pieces. The attribute on the declaration makes the compiler
// check arguments against the format.
std::string Format(const char* pszFormat, ...) {
  char szText[512];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(szText, sizeof szText, pszFormat, args);
  va_end(args);
  return szText;
}

// Gives the counts the exact type that %llu expects, whatever ULONGLONG is on the platform.
unsigned long long U(ULONGLONG n) { return static_cast<unsigned long long>(n); }

bool KernelKnown(const STREAM_STATISTICS& stats) { return stats.ullKernelDrops != STATS_UNKNOWN; }

std::string KernelText(const STREAM_STATISTICS& stats) {
  return KernelKnown(stats) ? std::to_string(U(stats.ullKernelDrops)) : std::string("unknown");
}

ULONGLONG PinLosses(const STREAM_STATISTICS& stats) {
  ULONGLONG n = 0;
  // Both bounds matter: cPins says how many entries are in use, STATS_MAX_PINS keeps the index
  // inside Pins if cPins is larger.
  for (ULONG i = 0; i < stats.cPins && i < STATS_MAX_PINS; ++i)
    n += stats.Pins[i].ullNoQueue + stats.Pins[i].ullRefused;
  return n;
}

const char* SocketText(ULONG ulState) {
  switch (ulState) {
    case STATS_SOCKET_BOUND:
      return "bound";
    case STATS_SOCKET_UNBOUND:
      return "not bound (every port was taken)";
    case STATS_SOCKET_RELEASED:
      return "released";
    default:
      return "none";
  }
}

}  // namespace

bool ReadStatistics(IStreamStatistics* pStatistics, STREAM_STATISTICS* pStats) {
  std::memset(pStats, 0, sizeof *pStats);
  pStats->cbSize = sizeof *pStats;
  // Set before the call, so that if GetStatistics leaves this field alone it reads as unknown and
  // not as zero drops. With a null interface the structure is still initialised, though the result
  // is false.
  pStats->ullKernelDrops = STATS_UNKNOWN;
  return pStatistics != nullptr && SUCCEEDED(pStatistics->GetStatistics(pStats));
}

ULONGLONG LostCount(const STREAM_STATISTICS& stats) {
  // The start-up drain is left out: it throws away what was queued before the stream
  // started, by design; the summary shows it.
  // A transport stream's continuity gaps and damaged packets are data lost on the way too.
  return stats.ullTooLong + stats.ullFlowDropped + (KernelKnown(stats) ? stats.ullKernelDrops : 0) + PinLosses(stats) +
         stats.ullTsContinuityErrors + stats.ullTsErrorPackets + stats.ullRtpLost;
}

std::string StatisticsSummary(const STREAM_STATISTICS& stats) {
  std::string text;
  text += Format("socket: %s, port %u\n", SocketText(stats.ulSocketState), unsigned(stats.wPort));
  text += Format("datagrams received: %llu (%llu bytes), chunks handed on: %llu, bytes stepped over: %llu\n",
                 U(stats.ullDatagrams), U(stats.ullBytes), U(stats.ullChunks), U(stats.ullSkippedBytes));
  text += Format("datagrams lost: kernel drops %s, too long %llu, start-up drain %llu, flow control %llu\n",
                 KernelText(stats).c_str(), U(stats.ullTooLong), U(stats.ullDrained), U(stats.ullFlowDropped));
  if (stats.ulSocketBuffer != 0)
    text += Format("socket receive buffer: %lu bytes granted by the system\n",
                   static_cast<unsigned long>(stats.ulSocketBuffer));
  if (stats.ullRtpLost + stats.ullRtpDuplicates + stats.ullRtpReordered + stats.ullRtpNotRtp + stats.ullRtpNewRuns > 0)
    text +=
        Format("rtp: %llu lost, %llu duplicates dropped, %llu put back in order, %llu not RTP dropped, %llu new runs\n",
               U(stats.ullRtpLost), U(stats.ullRtpDuplicates), U(stats.ullRtpReordered), U(stats.ullRtpNotRtp),
               U(stats.ullRtpNewRuns));
  for (ULONG i = 0; i < stats.cPins && i < STATS_MAX_PINS; ++i) {
    const STREAM_PIN_STATISTICS& pin = stats.Pins[i];
    text +=
        Format("pin %lu: %llu packets (%llu bytes) delivered, %llu dropped without a queue, %llu refused\n",
               static_cast<unsigned long>(i), U(pin.ullPackets), U(pin.ullBytes), U(pin.ullNoQueue), U(pin.ullRefused));
  }
  if (stats.ullTsPackets > 0) {
    text += Format(
        "transport stream: %llu packets, %llu continuity errors, %llu error packets, %llu scrambled, "
        "%llu section CRC errors, %llu PES payloads dropped for a break, %llu streams without a pin\n",
        U(stats.ullTsPackets), U(stats.ullTsContinuityErrors), U(stats.ullTsErrorPackets), U(stats.ullTsScrambled),
        U(stats.ullTsSectionCrcErrors), U(stats.ullTsPesDropped), U(stats.ullTsUntypedStreams));
    for (ULONG i = 0; i < stats.cUntyped && i < STATS_MAX_UNTYPED; ++i) {
      const STREAM_UNTYPED_STREAM& untyped = stats.Untyped[i];
      text += Format("stream without a pin: program %u, PID 0x%04X, stream type 0x%02X\n", unsigned(untyped.wProgram),
                     unsigned(untyped.wPid), unsigned(untyped.bStreamType));
    }
    for (ULONG i = 0; i < stats.cPins && i < STATS_MAX_PINS; ++i) {
      const STREAM_PIN_STATISTICS_EX& pin = stats.PinsEx[i];
      text += Format("pin %lu: %llu continuity errors, %llu payloads dropped for a break, %llu discontinuities\n",
                     static_cast<unsigned long>(i), U(pin.ullContinuityErrors), U(pin.ullBreakDropped),
                     U(pin.ullDiscontinuities));
    }
  }
  text += Format("first bytes: %llu datagrams, streams without a header: %llu\n", U(stats.ullFirstBytesDatagrams),
                 U(stats.ullHeaderlessStreams));
  // Only when there were any, so that a stream without jumps reads as before.
  if (stats.ullRebases)
    text += Format("time stamps: %llu new time bases (stamp jumps or gaps), marked as discontinuities\n",
                   U(stats.ullRebases));
  if (stats.ulRecordWriteFailed) text += "recording: stopped by a failed write (disk full?)\n";
  return text;
}

std::string LossWarning(const STREAM_STATISTICS& stats) {
  std::string parts;
  auto add = [&](ULONGLONG n, const char* pszWhat) {
    if (n == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += Format("%llu %s", U(n), pszWhat);
  };
  if (KernelKnown(stats)) add(stats.ullKernelDrops, "dropped by the system (socket buffer full)");
  add(stats.ullTooLong, "longer than a chunk");
  add(stats.ullFlowDropped, "thrown away by flow control");
  add(PinLosses(stats), "payloads no pin queue took");
  add(stats.ullRtpLost, "missing from the RTP sequence");
  add(stats.ullTsContinuityErrors, "transport continuity errors");
  add(stats.ullTsErrorPackets, "damaged transport packets");
  std::string warning;
  if (!parts.empty()) warning = "warning: data lost: " + parts;
  if (stats.ulRecordWriteFailed) {
    if (!warning.empty()) warning += "; ";
    warning +=
        "warning: a write to the record file failed (disk full?): it holds whole chunks up to there, "
        "and recording stopped";
  }
  return warning;
}

std::string HeaderWarning(const STREAM_STATISTICS& stats) {
  if (stats.ullHeaderlessStreams == 0) return "";
  return Format("warning: %llu stream(s) of the first data had no header there and got no pin",
                U(stats.ullHeaderlessStreams));
}

std::string ProgressLine(const STREAM_STATISTICS& stats, double dSeconds) {
  // For 13107200 bytes this gives 12.5 MiB; over 10 seconds the rate is 1.25 MiB/s. A time of zero
  // or less prints a rate of 0.00 instead of dividing.
  const double dMiB = double(stats.ullBytes) / (1024.0 * 1024.0);
  std::string line = Format("%.1f MiB received, %.2f MiB/s, samples", dMiB, dSeconds > 0 ? dMiB / dSeconds : 0.0);
  for (ULONG i = 0; i < stats.cPins && i < STATS_MAX_PINS; ++i)
    line += Format(" %lu:%llu", static_cast<unsigned long>(i), U(stats.Pins[i].ullPackets));
  line += Format(", lost %llu", U(LostCount(stats)));
  if (!KernelKnown(stats)) line += " (system drops unknown)";
  return line;
}
