// quillcast-bench: the data path against libavformat's MPEG-PS and MPEG-TS demultiplexers and
// against the copy it makes, in interleaved rounds on the same bytes in memory, with the CPU time of
// every thread beside the wall clock; then whole receiving programs over loopback UDP.
//
//   quillcast-bench [options] MPEG2_PROGRAM_STREAM [MPEG1_SYSTEM_STREAM]   (--help lists them)
//   with --transport-stream FILE: the same streams in a transport stream, as a section of its own
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "DataPathBench.h"
#include "LoopbackBench.h"
#include "Measurement.h"
#include "ReceiverBench.h"
#include "support/Log.h"
#ifdef QUILLCAST_BENCH_LIBAVFORMAT
#include "LibavformatBench.h"
#endif

namespace {

const size_t kChunkBytes = bench::DataPathBench::kChunkBytes;
const size_t kRingChunks = 40;  // the chunk allocator's ring
const double kMiB = 1024.0 * 1024.0;

struct Options {
  int nRounds = 9;
  double dPacedPeriodMs = 3;
  int nPacedChunks = 400;
  int nPacedPasses = 3;
  bool bDataPathOnly = false;  // for profiling: the data path's passes and nothing else
  bool bBusy = false;          // the in-memory rounds again with a busy loop on every core
  // The in-process road, for the delay from a datagram to its samples.
  bool bDelay = true;
  double dDelayMiB = 8;
  std::vector<double> delayRates{150};
  // Whole receiving programs.
  bool bReceivers = true;
  std::string toolPath;
  std::string ffmpegPath = "ffmpeg";
  std::string loopbackStream;
  double dSecondsPerRate = 20;
  std::vector<double> sizes{32768, 2048, 1316};
  // Above 100 Mbit/s the stream is sent whole, in less than the seconds per rate.
  std::vector<double> mbits{2, 8, 25, 50, 100, 200, 400, 800};
  bool bFullLadder = false;
  // Each receiver again with a large socket buffer (quillcast's --buffer, ffmpeg's buffer_size=,
  // its fifo_size= raised to hold as many bytes); 0: only the defaults.
  size_t cbLargeBuffer = 16777216;
  std::vector<std::string> inputs;
  std::string transportStream;      // the first input's streams remuxed into a transport stream
  std::string h264TransportStream;  // H.264 and AAC in a transport stream
};

const char kUsage[] =
    "usage: quillcast-bench [options] MPEG2_PROGRAM_STREAM [MPEG1_SYSTEM_STREAM]\n"
    "  --rounds N              interleaved rounds in memory (default 9)\n"
    "  --paced-ms P            one chunk every P ms for the context switches (default 3)\n"
    "  --paced-chunks N        chunks per paced pass (default 400); --paced-passes N (default 3)\n"
    "  --data-path-only        only the data path's passes (for a profiler)\n"
    "  --busy                  the in-memory rounds once more, with a busy process on every core\n"
    "  --transport-stream FILE the first input's streams in a transport stream: a section of its own\n"
    "  --h264-transport-stream FILE  an H.264 + AAC transport stream, in the same section\n"
    "  --delay-rates R,...     datagrams/s of the in-process delay runs (default 150); --no-delay\n"
    "  --delay-mib M           MiB sent per delay run (default 8)\n"
    "  --tool PATH             the quillcast program (default: the one built beside this)\n"
    "  --ffmpeg PATH           ffmpeg (default: ffmpeg on the PATH)\n"
    "  --loopback-stream FILE  the program stream sent to the receivers (default: the first input)\n"
    "  --seconds S             seconds per rate (default 20)\n"
    "  --sizes B,...           datagram sizes (default 32768,2048,1316)\n"
    "  --mbits R,...           rates in Mbit/s of payload (default 2,8,25,50,100,200,400,800)\n"
    "  --full-ladder           go on with the higher rates after a receiver lost data\n"
    "  --large-buffer BYTES    each receiver again with this socket buffer, ffmpeg with fifo_size= as\n"
    "                          large (default 16777216); --no-large-buffer: the defaults only\n"
    "  --no-receivers          no whole-program runs; --no-loopback: no UDP at all\n"
    "  --quick                 3 rounds, 1 paced pass, 2 s per rate at 8, 100 and 800 Mbit/s\n";

// Splits at commas and wants each piece above 0 and at most dMax. For "2,8" start goes 0, 2, 4 and
// the loop ends past the size of 3. An empty piece reads as 0 and is refused, so "", "2," and
// "2,,8" all return false. On failure pValues holds the pieces read so far, no longer the
// defaults.
bool ParseList(const char* pszList, double dMax, std::vector<double>* pValues) {
  pValues->clear();
  std::string list = pszList;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    double d = std::atof(list.substr(start, comma - start).c_str());
    // Written as a negated range so that "nan", for which both comparisons are false, is refused
    // as well.
    if (!(d > 0 && d <= dMax)) return false;
    pValues->push_back(d);
    start = comma + 1;
  }
  return !pValues->empty();
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    const char* pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
    auto number = [&](double dMin, double dMax, double* pValue) {
      if (!pszValue) return false;
      *pValue = std::atof(argv[++i]);
      return *pValue >= dMin && *pValue <= dMax;
    };
    double d = 0;
    if (arg == "--rounds" || arg == "--repetitions") {
      if (!number(1, 1000, &d)) return false;
      o->nRounds = static_cast<int>(d);
    } else if (arg == "--paced-ms") {
      if (!number(0.1, 1000, &o->dPacedPeriodMs)) return false;
    } else if (arg == "--paced-chunks") {
      if (!number(10, 1000000, &d)) return false;
      o->nPacedChunks = static_cast<int>(d);
    } else if (arg == "--paced-passes") {
      if (!number(1, 100, &d)) return false;
      o->nPacedPasses = static_cast<int>(d);
    } else if (arg == "--busy") {
      o->bBusy = true;
    } else if (arg == "--data-path-only") {
      o->bDataPathOnly = true;
      o->bDelay = o->bReceivers = false;
    } else if (arg == "--delay-rates") {
      if (!pszValue || !ParseList(argv[++i], 100000, &o->delayRates)) return false;
    } else if (arg == "--delay-mib") {
      if (!number(1, 4096, &o->dDelayMiB)) return false;
    } else if (arg == "--no-delay") {
      o->bDelay = false;
    } else if (arg == "--transport-stream" && pszValue) {
      o->transportStream = argv[++i];
    } else if (arg == "--h264-transport-stream" && pszValue) {
      o->h264TransportStream = argv[++i];
    } else if (arg == "--tool" && pszValue) {
      o->toolPath = argv[++i];
    } else if (arg == "--ffmpeg" && pszValue) {
      o->ffmpegPath = argv[++i];
    } else if (arg == "--loopback-stream" && pszValue) {
      o->loopbackStream = argv[++i];
    } else if (arg == "--seconds") {
      if (!number(1, 3600, &o->dSecondsPerRate)) return false;
    } else if (arg == "--sizes") {
      if (!pszValue || !ParseList(argv[++i], 32768, &o->sizes)) return false;
    } else if (arg == "--mbits") {
      if (!pszValue || !ParseList(argv[++i], 100000, &o->mbits)) return false;
    } else if (arg == "--full-ladder") {
      o->bFullLadder = true;
    } else if (arg == "--large-buffer") {
      if (!number(4096, 268435456, &d)) return false;
      o->cbLargeBuffer = static_cast<size_t>(d);
    } else if (arg == "--no-large-buffer") {
      o->cbLargeBuffer = 0;
    } else if (arg == "--no-receivers") {
      o->bReceivers = false;
    } else if (arg == "--no-loopback") {
      o->bDelay = o->bReceivers = false;
    } else if (arg == "--quick") {
      o->nRounds = 3;
      o->nPacedPasses = 1;
      o->dSecondsPerRate = 2;
      o->mbits = {8, 100, 800};
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      o->inputs.push_back(arg);
    }
  }
  return !o->inputs.empty() && o->inputs.size() <= 2;
}

// Opened at its end, so that tellg gives the size. An empty file is a failure too, and the read
// must bring the full size, otherwise the result is false and pData is not to be used.
bool ReadFile(const std::string& path, std::vector<uint8_t>* pData) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  std::streamoff size = in.tellg();
  if (size <= 0) return false;
  pData->resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(pData->data()), size));
}

// The MPEG-1 parser writes a log line per time-stamped packet: keep the logs out of the
// working directory unless the caller named a place.
void PointLogsAtTemporaryDirectory() {
  const char* pszLogs = std::getenv("QUILLCAST_LOG_DIR");
  // A variable that is set but empty counts as not set.
  if (pszLogs && pszLogs[0]) return;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a string
  // literal. If no directory can be made, the environment is left as it was.
  static char directory[] = "/tmp/quillcast-bench-logs-XXXXXX";
  if (mkdtemp(directory)) setenv("QUILLCAST_LOG_DIR", directory, 1);
}

// The time-stamp log, where the MPEG-1 parser writes a line for every time-stamped packet.
std::string TimeLogPath() {
  const char* pszLogs = std::getenv("QUILLCAST_LOG_DIR");
  return std::string(pszLogs && pszLogs[0] ? pszLogs : ".") + "/quillcast-reftime.ini";
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The lines the file gained since it held cbBefore bytes; -1 when it was started anew in between.
long long LinesAddedSince(const std::string& path, long long cbBefore) {
  std::ifstream in(path, std::ios::binary);
  if (!in || FileSize(path) < cbBefore) return -1;
  in.seekg(cbBefore);
  long long nLines = 0;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    nLines += std::count(buffer, buffer + in.gcount(), '\n');
    if (!in) break;
  }
  return nLines;
}

// What one time-stamp line costs the thread that writes it (an open, a write and a close).
double TimeLogMicrosecondsPerLine() {
  const int kLines = 2000;
  const double dCpu = bench::ThreadCpuSeconds();
  for (int i = 0; i < kLines; i++) LogRefTime("the get time is %d, the pts high is %x, the pts low is %x", i, 0, i);
  return 1e6 * (bench::ThreadCpuSeconds() - dCpu) / kLines;
}

// Formats the three values with the same pszFormat, which must take exactly one double: "%.1f"
// gives text like "812.3 (790.0-820.5)". Longer results are cut off by snprintf, not written past
// the buffers.
std::string SpreadText(const bench::Spread& s, const char* pszFormat) {
  char median[32], low[32], high[32], text[128];
  std::snprintf(median, sizeof median, pszFormat, s.dMedian);
  std::snprintf(low, sizeof low, pszFormat, s.dMin);
  std::snprintf(high, sizeof high, pszFormat, s.dMax);
  std::snprintf(text, sizeof text, "%s (%s-%s)", median, low, high);
  return text;
}

// One contestant's rounds: throughput and CPU time per MiB.
struct Contestant {
  std::string name;
  std::vector<double> throughput;  // MiB/s
  std::vector<double> cpuPerMiB;   // ms
  // Both vectors grow together, so that index r is the same round in each; RatioOf depends on
  // that. Example: 64 MiB in 0.5 s of wall time with 0.6 s of CPU gives 128 MiB/s and 9.375
  // ms/MiB. CPU time may exceed wall time when several threads run at once.
  void Add(double cbBytes, double dSeconds, double dCpuSeconds) {
    throughput.push_back(cbBytes / kMiB / dSeconds);
    cpuPerMiB.push_back(1000 * dCpuSeconds / (cbBytes / kMiB));
  }
  // False for a contestant that was not built in or was left out by --data-path-only; it is then
  // neither printed nor compared.
  bool Measured() const { return !throughput.empty(); }
};

void PrintContestant(const Contestant& c) {
  if (!c.Measured()) return;
  std::printf("  %-44s %22s MiB/s  %24s ms/MiB\n", c.name.c_str(),
              SpreadText(bench::SpreadOf(c.throughput), "%.1f").c_str(),
              SpreadText(bench::SpreadOf(c.cpuPerMiB), "%.3f").c_str());
}

// Ours over theirs, round by round: throughput (higher is better for us) and CPU per MiB
// (lower is better for us).
struct Ratio {
  bench::Spread throughput;
  bench::Spread cpu;
};

// Divides within each round and summarizes the quotients, so a slow spell of the machine that
// covers a whole round largely cancels out. Rounds of 100 against 50 and 120 against 80 MiB/s give
// 2.0 and 1.5. The median of these is in general not the quotient of the two medians. Rounds that
// one side lacks are left out.
Ratio RatioOf(const Contestant& ours, const Contestant& theirs) {
  std::vector<double> t, c;
  for (size_t r = 0; r < std::min(ours.throughput.size(), theirs.throughput.size()); r++) {
    t.push_back(ours.throughput[r] / theirs.throughput[r]);
    c.push_back(ours.cpuPerMiB[r] / theirs.cpuPerMiB[r]);
  }
  return Ratio{bench::SpreadOf(t), bench::SpreadOf(c)};
}

void PrintRatio(const char* pszLabel, const Ratio& ratio) {
  std::printf("  %-46s throughput %.2fx (%.2f-%.2f), CPU per MiB %.2fx (%.2f-%.2f)\n", pszLabel,
              ratio.throughput.dMedian, ratio.throughput.dMin, ratio.throughput.dMax, ratio.cpu.dMedian, ratio.cpu.dMin,
              ratio.cpu.dMax);
}

// The copy the data path makes: the stream in 32768-byte pieces into a ring of 40 chunks,
// as datagrams land in the chunk allocator's ring.
void RingCopy(const uint8_t* pData, size_t nChunks, std::vector<uint8_t>* pRing) {
  // Chunk 41 lands in slot 1, over chunk 1. The ring must hold kRingChunks * kChunkBytes bytes,
  // 1.25 MiB with 32768-byte chunks, as nothing here checks it.
  for (size_t i = 0; i < nChunks; i++)
    std::memcpy(pRing->data() + (i % kRingChunks) * kChunkBytes, pData + i * kChunkBytes, kChunkBytes);
}

// What each pin took in a pass, and what it held back before its stream's first random
// access point.
struct PinCounts {
  uint64_t nSamples = 0;
  uint64_t nBytes = 0;
  uint64_t nHeld = 0;
};

std::vector<PinCounts> PinSnapshot(const bench::DataPathBench& dataPath) {
  std::vector<PinCounts> pins(dataPath.PinCount());
  for (size_t n = 0; n < pins.size(); n++)
    pins[n] = PinCounts{dataPath.PinSamples(n), dataPath.PinBytes(n), dataPath.PinHeldBeforeRap(n)};
  return pins;
}

std::vector<PinCounts> PinDifference(const std::vector<PinCounts>& after, const std::vector<PinCounts>& before) {
  std::vector<PinCounts> pins(after.size());
  for (size_t n = 0; n < pins.size() && n < before.size(); n++)
    pins[n] = PinCounts{after[n].nSamples - before[n].nSamples, after[n].nBytes - before[n].nBytes,
                        after[n].nHeld - before[n].nHeld};
  return pins;
}

#ifdef QUILLCAST_BENCH_LIBAVFORMAT
// Pin by pin against libavformat without frame parsers, whose streams come in the program's
// order, as the pins do. A new filter's first pass is set beside libavformat's pass over the
// same bytes (which starts afresh too): every payload of a stream must reach its pin, but
// for an H.264 or HEVC stream the payloads before the first with a key picture, which the
// pin holds back (and counts), and the last video payload, whose open length nothing ends
// (libavformat ends it at the end of the bytes). A later pass (the last warm-up pass: the
// rounds feed the same bytes after it) delivers the first pass's and what it held back (the
// gate stays open), and may begin with the payload the pass before left open, ended by the
// stream's first payload start, with the piece of transport packet the pass ended in.
void ComparePins(const bench::DataPathBench& dataPath, const std::vector<PinCounts>& first,
                 const std::vector<PinCounts>& later, const bench::LibavformatPass& lav) {
  bool bSame = dataPath.PinCount() == lav.streams.size();
  if (!bSame)
    std::printf("  WARNING: %zu pins, libavformat found %zu streams\n", dataPath.PinCount(), lav.streams.size());
  std::printf(
      "  pin by pin, a new filter's first pass against libavformat without frame parsers (payloads: PES packets; "
      "libavformat's packets sharing a position counted as one):\n");
  std::string laterText;
  for (size_t n = 0; n < std::min(dataPath.PinCount(), lav.streams.size()); n++) {
    const bench::LibavformatStream& s = lav.streams[n];
    const PinCounts& pin = first[n];
    const std::string name = dataPath.PinName(n);
    const uint64_t nFromKey = s.nPayloads - s.nPayloadsBeforeKey;
    const uint64_t cbFromKey = s.nBytes - s.nBytesBeforeKey;
    std::string verdict;
    if ((name.compare(0, 5, "Video") == 0) != s.bVideo) {
      verdict = "NOT THE SAME KIND OF STREAM";
    } else if (pin.nHeld != s.nPayloadsBeforeKey) {
      verdict = "HELD BACK A DIFFERENT NUMBER";
    } else if (pin.nSamples == nFromKey && pin.nBytes == cbFromKey) {
      verdict = "the same";
    } else if (pin.nSamples + 1 == nFromKey && pin.nBytes + s.nLastPayloadBytes == cbFromKey) {
      verdict = "the same but the last payload (" + std::to_string(s.nLastPayloadBytes) +
                " bytes), whose open length nothing ends";
    } else {
      verdict = "DIFFERENT";
    }
    if (verdict[0] >= 'A' && verdict[0] <= 'Z') bSame = false;
    std::string held, beforeKey;
    if (s.bKeyed || pin.nHeld > 0) {
      held = ", " + std::to_string(pin.nHeld) + " held back before the first random access point";
      beforeKey = ", " + std::to_string(s.nPayloadsBeforeKey) + " before the first key picture (" +
                  std::to_string(s.nBytesBeforeKey) + " bytes)";
    }
    std::printf(
        "    %-6s %s (PID 0x%x): %llu samples, %llu bytes%s; libavformat %llu payloads (%llu packets), %llu bytes%s: "
        "%s\n",
        name.c_str(), s.codec.c_str(), s.nId, static_cast<unsigned long long>(pin.nSamples),
        static_cast<unsigned long long>(pin.nBytes), held.c_str(), static_cast<unsigned long long>(s.nPayloads),
        static_cast<unsigned long long>(s.nPackets), static_cast<unsigned long long>(s.nBytes), beforeKey.c_str(),
        verdict.c_str());

    // A later pass.
    const PinCounts& next = later[n];
    const uint64_t nExpected = pin.nSamples + pin.nHeld;
    const uint64_t cbExpected = pin.nBytes + s.nBytesBeforeKey;
    const uint64_t cbPiece = 184;  // a transport packet's payload at most
    std::string how;
    if (next.nHeld == 0 && next.nSamples == nExpected && next.nBytes == cbExpected) {
      how = "the first pass's";
    } else if (next.nHeld == 0 && next.nSamples == nExpected + 1 && next.nBytes >= cbExpected + s.nLastPayloadBytes &&
               next.nBytes <= cbExpected + s.nLastPayloadBytes + cbPiece) {
      how = "the first pass's and the payload the pass before left open (+" + std::to_string(next.nBytes - cbExpected) +
            " bytes)";
    } else {
      how = "NOT the first pass's";
      bSame = false;
    }
    laterText += (laterText.empty() ? ": " : "; ") + name + " " + std::to_string(next.nSamples) + " samples, " +
                 std::to_string(next.nBytes) + " bytes" +
                 (s.bKeyed || next.nHeld > 0 ? ", " + std::to_string(next.nHeld) + " held back" : std::string()) +
                 ": " + how;
  }
  std::printf("  a later pass, pin by pin%s\n", laterText.c_str());
  if (!bSame) std::printf("  WARNING: the pins do not take what libavformat gives: not like for like\n");
}
#endif

// What the goals at the end of main need from one stream. noParse means something only when
// bNoParse is set; otherwise its ratios are plain zeros.
struct StreamFigures {
  Ratio noParse;
  bool bNoParse = false;
  bench::Spread pacedSwitches;
  size_t nPins = 0;
  double dAllocationsPerChunk = 0;
};

// pszLavFormat: libavformat's demultiplexer for the same bytes ("mpeg" or "mpegts"); cbHeader:
// the first bytes the filter detects the streams from. bComparePins: each pin's packets and
// bytes set beside its stream's in libavformat.
bool MeasureStream(const std::string& label, const std::vector<uint8_t>& stream, const char* pszLavFormat,
                   size_t cbHeader, const Options& o, StreamFigures* pFigures, bool bComparePins = false) {
  const size_t nChunks = stream.size() / kChunkBytes;
  const size_t cbMeasured = nChunks * kChunkBytes;
  std::printf("== %s: %zu bytes, %zu chunks of %zu bytes, %d interleaved rounds\n", label.c_str(), stream.size(),
              nChunks, kChunkBytes, o.nRounds);

  bench::DataPathBench dataPath;
  std::string error;
  if (!dataPath.Open(stream, &error, cbHeader)) {
    std::printf("data path: %s\n", error.c_str());
    return false;
  }
  pFigures->nPins = dataPath.PinCount();
  // Warm-up: the lists' node caches grow to the largest burst the threads' timing makes.
  uint64_t nPassBytes = 0, nPassSamples = 0;
  std::vector<PinCounts> firstPass, lastWarmUp;  // pin by pin, for the comparison
  const std::string timeLog = TimeLogPath();
  long long nTimeLogLines = -1;  // in the last warm-up pass
  for (int w = 0; w < 3; w++) {
    uint64_t nBytes = dataPath.BytesDelivered(), nSamples = dataPath.SamplesDelivered();
    std::vector<PinCounts> before = PinSnapshot(dataPath);
    const long long cbTimeLog = FileSize(timeLog);
    dataPath.Pass(stream.data(), nChunks);
    nTimeLogLines = LinesAddedSince(timeLog, cbTimeLog);
    nPassBytes = dataPath.BytesDelivered() - nBytes;
    nPassSamples = dataPath.SamplesDelivered() - nSamples;
    lastWarmUp = PinDifference(PinSnapshot(dataPath), before);
    if (w == 0) firstPass = lastWarmUp;
  }
  std::printf("pins:");
  for (size_t n = 0; n < dataPath.PinCount(); n++) std::printf(" %s", dataPath.PinName(n).c_str());
  std::printf("; the data path delivers %llu samples, %llu payload bytes per pass\n",
              static_cast<unsigned long long>(nPassSamples), static_cast<unsigned long long>(nPassBytes));

  Contestant memcpyRing{"memcpy, 32 KiB pieces into a 40-chunk ring", {}, {}};
  Contestant ours{"data path (feeding thread + queue threads)", {}, {}};
  Contestant noParse{"libavformat without frame parsers", {}, {}};
  Contestant parse{"libavformat (default, frame parsers)", {}, {}};
  std::vector<double> feedShare, othersCpu, feedCpu, switchesPerChunk;
  int nOthersActive = 0;
  std::vector<uint8_t> ring(kRingChunks * kChunkBytes, 1);
  bench::AllocationCounts allocations;
  std::vector<uint64_t> allocationsPerRound;  // a list that grows to a new largest burst shows as a falling count
  const pid_t self = bench::CurrentThreadId();
#ifdef QUILLCAST_BENCH_LIBAVFORMAT
  bench::LibavformatPass noParsePass, parsePass;
#endif
  RingCopy(stream.data(), nChunks, &ring);  // the ring's pages mapped before the first round
  bench::ClearAllocationSites();
  for (int r = 0; r < o.nRounds; r++) {
    if (!o.bDataPathOnly) {
      double dCpu = bench::ProcessCpuSeconds();
      auto start = std::chrono::steady_clock::now();
      RingCopy(stream.data(), nChunks, &ring);
      double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      memcpyRing.Add(static_cast<double>(cbMeasured), dSeconds, bench::ProcessCpuSeconds() - dCpu);
    }

    std::vector<bench::ThreadCounters> before = bench::ThreadSnapshot();
    bench::AllocationCounts allocationsBefore = bench::CurrentAllocations();
    bench::RecordAllocationSites(true);
    bench::PassFigures pass = dataPath.Pass(stream.data(), nChunks);
    bench::RecordAllocationSites(false);
    bench::AllocationCounts made = bench::CurrentAllocations() - allocationsBefore;
    allocations = allocations + made;
    allocationsPerRound.push_back(made.Total());
    bench::ThreadSplit split = bench::SplitThreads(before, bench::ThreadSnapshot(), self);
    ours.Add(static_cast<double>(cbMeasured), pass.dSeconds, pass.dCpuSeconds);
    feedShare.push_back(pass.dFeedCpuSeconds / pass.dSeconds);
    double dMiB = static_cast<double>(cbMeasured) / kMiB;
    feedCpu.push_back(1000 * split.dOwnCpu / dMiB);
    othersCpu.push_back(1000 * split.dOthersCpu / dMiB);
    nOthersActive = std::max(nOthersActive, split.nOthersActive);
    switchesPerChunk.push_back(static_cast<double>(pass.nSwitches) / static_cast<double>(nChunks));

#ifdef QUILLCAST_BENCH_LIBAVFORMAT
    if (!o.bDataPathOnly) {
      for (bool bParse : {false, true}) {
        bench::LibavformatPass& lav = bParse ? parsePass : noParsePass;
        if (!bench::LibavformatDemux(pszLavFormat, stream.data(), cbMeasured, bParse, &lav, &error)) {
          std::printf("libavformat: %s\n", error.c_str());
          return false;
        }
        (bParse ? parse : noParse).Add(static_cast<double>(cbMeasured), lav.dSeconds, lav.dCpuSeconds);
      }
    }
#endif
  }

#ifdef QUILLCAST_BENCH_LIBAVFORMAT
  if (!o.bDataPathOnly)
    std::printf("libavformat delivers %llu packets without frame parsers, %llu with, %llu payload bytes per pass\n",
                static_cast<unsigned long long>(noParsePass.nPackets),
                static_cast<unsigned long long>(parsePass.nPackets),
                static_cast<unsigned long long>(noParsePass.nPayloadBytes));
  // Like for like only when both take the same streams out of the bytes.
  if (!o.bDataPathOnly && (nPassBytes > noParsePass.nPayloadBytes + noParsePass.nPayloadBytes / 100 ||
                           noParsePass.nPayloadBytes > nPassBytes + nPassBytes / 100))
    std::printf(
        "  WARNING: the data path's payload bytes differ from libavformat's by more than 1%%: "
        "not like for like\n");
  if (!o.bDataPathOnly && bComparePins) ComparePins(dataPath, firstPass, lastWarmUp, noParsePass);
#else
  if (!o.bDataPathOnly) std::printf("libavformat: not built in (libavformat-dev was not found): no comparison\n");
#endif
  std::printf("  %-44s %22s        %24s\n", "median (range) of the rounds", "wall-clock throughput",
              "CPU time, every thread");
  PrintContestant(memcpyRing);
  PrintContestant(ours);
  PrintContestant(noParse);
  PrintContestant(parse);
  std::printf(
      "  data path's threads: the feeding thread %s ms/MiB (on a CPU for %s of the pass), the other %d "
      "threads %s ms/MiB\n",
      SpreadText(bench::SpreadOf(feedCpu), "%.3f").c_str(), SpreadText(bench::SpreadOf(feedShare), "%.2f").c_str(),
      nOthersActive, SpreadText(bench::SpreadOf(othersCpu), "%.3f").c_str());
  if (nTimeLogLines > 0) {
    const double dMicroseconds = TimeLogMicrosecondsPerLine();
    std::printf(
        "  time-stamp log: %lld lines a pass, %.2f us of CPU a line (each an open, a write and a close): "
        "%.3f ms/MiB of the feeding thread's %.3f\n",
        nTimeLogLines, dMicroseconds,
        static_cast<double>(nTimeLogLines) * dMicroseconds / 1000 / (static_cast<double>(cbMeasured) / kMiB),
        bench::SpreadOf(feedCpu).dMedian);
  }
  std::printf("  data path back to back: %s context switches per chunk, %.2f us per chunk\n",
              SpreadText(bench::SpreadOf(switchesPerChunk), "%.2f").c_str(),
              1e6 * kChunkBytes / kMiB / bench::SpreadOf(ours.throughput).dMedian);
  if (noParse.Measured()) {
    pFigures->noParse = RatioOf(ours, noParse);
    pFigures->bNoParse = true;
    PrintRatio("data path / libavformat without frame parsers:", pFigures->noParse);
    PrintRatio("data path / libavformat with frame parsers:", RatioOf(ours, parse));
  }
  if (memcpyRing.Measured()) PrintRatio("data path / memcpy into the ring:", RatioOf(ours, memcpyRing));

  // Paced as the receive loop feeds: one chunk every few ms, so that every queue's thread
  // goes to sleep between chunks and each chunk pays for the wake-ups.
  const size_t nPaced = std::min(nChunks, static_cast<size_t>(o.nPacedChunks));
  std::vector<double> pacedSwitches, pacedFeed, pacedOthers, pacedCpu;
  uint64_t allocationsPaced = 0;
  for (int p = 0; p < o.nPacedPasses; p++) {
    std::vector<bench::ThreadCounters> before = bench::ThreadSnapshot();
    bench::AllocationCounts allocationsBefore = bench::CurrentAllocations();
    bench::RecordAllocationSites(true);
    bench::PassFigures pass = dataPath.PacedPass(stream.data(), nPaced, o.dPacedPeriodMs / 1000);
    bench::RecordAllocationSites(false);
    bench::AllocationCounts made = bench::CurrentAllocations() - allocationsBefore;
    allocations = allocations + made;
    allocationsPaced += made.Total();
    bench::ThreadSplit split = bench::SplitThreads(before, bench::ThreadSnapshot(), self);
    double n = static_cast<double>(nPaced);
    pacedSwitches.push_back(static_cast<double>(pass.nSwitches) / n);
    pacedFeed.push_back(static_cast<double>(split.nOwnSwitches) / n);
    pacedOthers.push_back(static_cast<double>(split.nOthersSwitches) / n);
    pacedCpu.push_back(1000 * pass.dCpuSeconds / (n * kChunkBytes / kMiB));
  }
  pFigures->pacedSwitches = bench::SpreadOf(pacedSwitches);
  std::printf(
      "  paced, one chunk every %g ms (%zu chunks, %d pass%s): %s context switches per chunk "
      "(feeding thread %s, the others %s), CPU %s ms/MiB; %zu pins connected\n",
      o.dPacedPeriodMs, nPaced, o.nPacedPasses, o.nPacedPasses == 1 ? "" : "es",
      SpreadText(pFigures->pacedSwitches, "%.2f").c_str(), SpreadText(bench::SpreadOf(pacedFeed), "%.2f").c_str(),
      SpreadText(bench::SpreadOf(pacedOthers), "%.2f").c_str(), SpreadText(bench::SpreadOf(pacedCpu), "%.2f").c_str(),
      dataPath.PinCount());

  uint64_t nFed = static_cast<uint64_t>(nChunks) * static_cast<uint64_t>(o.nRounds) +
                  static_cast<uint64_t>(nPaced) * static_cast<uint64_t>(o.nPacedPasses);
  pFigures->dAllocationsPerChunk = static_cast<double>(allocations.Total()) / static_cast<double>(nFed);
  if (allocations.Total() == 0)
    std::printf("  heap allocations per chunk: 0");
  else
    std::printf("  heap allocations per chunk: %.3g", pFigures->dAllocationsPerChunk);
  std::printf(" (in %llu chunks after 3 warm-up passes: %llu by operator new, %llu by the C library;",
              static_cast<unsigned long long>(nFed), static_cast<unsigned long long>(allocations.nOperatorNew),
              static_cast<unsigned long long>(allocations.nCLibrary));
  std::printf(" round by round:");
  for (uint64_t n : allocationsPerRound) std::printf(" %llu", static_cast<unsigned long long>(n));
  std::printf(", paced %llu)\n", static_cast<unsigned long long>(allocationsPaced));
  const std::string sites = bench::AllocationSites();
  if (allocations.Total() > 0 && !sites.empty()) std::printf("  where the first of them came from:\n%s", sites.c_str());
  dataPath.Close();
  return true;
}

bool MeasureDelay(const std::vector<uint8_t>& stream, const Options& o) {
  size_t nChunks = std::min(stream.size() / kChunkBytes, static_cast<size_t>(o.dDelayMiB * kMiB / kChunkBytes));
  std::printf("== delay over loopback UDP, in process: %zu datagrams of %zu bytes into the stream loop\n", nChunks,
              kChunkBytes);
  uint64_t nExpected = 0;
  {
    bench::DataPathBench reference;
    std::string error;
    if (!reference.Open(stream, &error)) {
      std::printf("delay: %s\n", error.c_str());
      return false;
    }
    reference.Pass(stream.data(), nChunks);
    nExpected = reference.BytesDelivered();
  }
  for (double dRate : o.delayRates) {
    bench::LoopbackResult result;
    std::string error;
    if (!bench::LoopbackRun(stream, nChunks, dRate, nExpected, &result, &error)) {
      std::printf("delay at %g/s: %s\n", dRate, error.c_str());
      return false;
    }
    std::printf(
        "  asked %6.1f/s, sent %6.1f/s: %s (%llu of %llu payload bytes, %lld datagrams discarded), "
        "delay median %.2f ms, 99th percentile %.2f ms (%zu samples)\n",
        result.dRate, result.dAchievedRate, result.bLossless ? "no loss" : "LOSS",
        static_cast<unsigned long long>(result.nBytesDelivered), static_cast<unsigned long long>(nExpected),
        static_cast<long long>(result.nDiscarded), result.dMedianDelayMs, result.dP99DelayMs, result.nTimedSamples);
  }
  return true;
}

// The receivers of the ladder: each program at its defaults, quillcast also without outputs
// (as ffmpeg writes nothing to its null muxer), then (unless --no-large-buffer) each with a
// large socket buffer. The goals are about the first two.
struct LadderEntry {
  std::string name;
  bench::ReceiverConfig config;
};
enum {
  kQuillcastDefault = 0,
  kFfmpegDefault = 1,
  kQuillcastLarge = 2,
  kFfmpegLarge = 3,
  kQuillcastNoOutputs = 4,
  kMaxEntries = 5
};

// ffmpeg's circular buffer by default: 7 * 4096 packets of 188 bytes.
const size_t kFfmpegDefaultFifoPackets = 7 * 4096;

// What the receivers did at one size and rate.
struct RateRow {
  double dMbits = 0;
  bool bRan[kMaxEntries] = {};
  bench::ReceiverRun runs[kMaxEntries];
};

std::string RunText(const bench::ReceiverRun& run, double dMiB) {
  char text[256];
  if (!run.error.empty()) {
    std::snprintf(text, sizeof text, "FAILED: %s", run.error.c_str());
    return text;
  }
  const char* pszResult = run.bLossless ? "no loss" : "LOSS";
  int n = std::snprintf(
      text, sizeof text, "%-7s %6.2f%% out, %6lld drops, CPU %6.2f ms/MiB, %5.2f cs/datagram", pszResult,
      run.nBytesExpected ? 100.0 * static_cast<double>(run.nBytesOut) / static_cast<double>(run.nBytesExpected) : 0.0,
      static_cast<long long>(run.nDrops), 1000 * run.dCpuSeconds / dMiB,
      run.sender.nDatagrams ? static_cast<double>(run.nSwitches) / static_cast<double>(run.sender.nDatagrams) : 0.0);
  if (run.nSocketBuffer >= 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", socket buffer %lld",
                  static_cast<long long>(run.nSocketBuffer));
  return text;
}

// Per size and receiver: the highest rate held with every lower rate, the first rate lost,
// and the socket buffers the system granted over the runs.
struct HeldFigure {
  double dHeld = 0;
  double dLostAt = 0;  // 0: lost at no rate run
  bool bHeldAll = true;
  int64_t nBufferLow = -1;
  int64_t nBufferHigh = -1;
};

std::string HeldText(const HeldFigure& held) {
  char text[128];
  int n = std::snprintf(text, sizeof text, "%g Mbit/s", held.dHeld);
  if (held.dLostAt > 0 && n > 0)
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " (lost at %g)", held.dLostAt);
  if (held.nBufferLow < 0)
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", buffer not read");
  else if (held.nBufferLow == held.nBufferHigh)
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %lld granted",
                  static_cast<long long>(held.nBufferLow));
  else
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %lld-%lld granted",
                  static_cast<long long>(held.nBufferLow), static_cast<long long>(held.nBufferHigh));
  return text;
}

std::string ReadLine(const char* pszPath) {
  std::ifstream in(pszPath);
  std::string line;
  std::getline(in, line);
  return line.empty() ? "?" : line;
}

// Everything the receivers report, for the goal at the end: per size, the highest rate each
// held with every lower rate, and whether quillcast held and cost no more wherever ffmpeg held.
struct ReceiverFigures {
  bool bRan = false;
  bool bHoldsWhereFfmpegHolds = true;
  bool bFfmpegHeldSomething = false;
  // Compared by its largest value in main, so a single dear rate decides the goal.
  std::vector<double> cpuRatios;  // quillcast / ffmpeg wherever both held, up to 100 Mbit/s
  std::string misses;             // where ffmpeg held and quillcast did not
};

bool MeasureReceivers(const Options& o, ReceiverFigures* pFigures) {
  std::vector<uint8_t> stream;
  const std::string& path = o.loopbackStream.empty() ? o.inputs[0] : o.loopbackStream;
  if (!ReadFile(path, &stream) || stream.size() < 2 * bench::DataPathBench::kHeaderBytes) {
    std::printf("receivers: cannot read %s\n", path.c_str());
    return false;
  }
  bench::ReceiverSetup setup;
  setup.toolPath = o.toolPath;
  setup.ffmpegPath = o.ffmpegPath;
  char work[] = "/dev/shm/quillcast-bench-XXXXXX";
  char workTmp[] = "/tmp/quillcast-bench-XXXXXX";
  const char* pszWork = mkdtemp(work);
  if (!pszWork) pszWork = mkdtemp(workTmp);
  if (!pszWork) {
    std::printf("receivers: cannot make a working directory\n");
    return false;
  }
  setup.workDirectory = pszWork;
  setup.headerPath = setup.workDirectory + "/header.mpg";
  {
    std::ofstream header(setup.headerPath, std::ios::binary);
    header.write(reinterpret_cast<const char*>(stream.data()), bench::DataPathBench::kHeaderBytes);
    if (!header) {
      std::printf("receivers: cannot write %s\n", setup.headerPath.c_str());
      return false;
    }
  }

  std::vector<LadderEntry> entries(kMaxEntries);
  entries[kQuillcastDefault].name = "quillcast receive";
  entries[kQuillcastDefault].config.receiver = bench::Receiver::kQuillcast;
  entries[kQuillcastNoOutputs].name = "quillcast, no --out";
  entries[kQuillcastNoOutputs].config.receiver = bench::Receiver::kQuillcast;
  entries[kQuillcastNoOutputs].config.bNoOutputs = true;
  entries[kFfmpegDefault].name = "ffmpeg";
  entries[kFfmpegDefault].config.receiver = bench::Receiver::kFfmpeg;
  const size_t nFifoPackets = std::max(kFfmpegDefaultFifoPackets, o.cbLargeBuffer / 188);
  if (o.cbLargeBuffer) {
    entries[kQuillcastLarge].name = "quillcast --buffer";
    entries[kQuillcastLarge].config = {bench::Receiver::kQuillcast, o.cbLargeBuffer, 0};
    entries[kFfmpegLarge].name = "ffmpeg buffer_size";
    entries[kFfmpegLarge].config = {bench::Receiver::kFfmpeg, o.cbLargeBuffer, nFifoPackets};
  }
  // Each program's runs together: its default, then its large buffer.
  std::vector<size_t> order{kQuillcastDefault, kQuillcastNoOutputs};
  if (o.cbLargeBuffer) order.push_back(kQuillcastLarge);
  order.push_back(kFfmpegDefault);
  if (o.cbLargeBuffer) order.push_back(kFfmpegLarge);

  std::printf(
      "== receiving programs over loopback UDP: %s (%zu bytes), %g s per rate; %s and\n"
      "   ffmpeg -i \"udp://127.0.0.1:%d?overrun_nonfatal=1\" -c copy -f null -, each fed by the same paced sender\n",
      path.c_str(), stream.size(), o.dSecondsPerRate, setup.toolPath.c_str(), setup.nFfmpegPort);
  if (o.cbLargeBuffer)
    std::printf(
        "   and each with a large buffer: 'quillcast --buffer' is quillcast receive --buffer %zu, 'ffmpeg "
        "buffer_size' takes \"udp://127.0.0.1:%d?overrun_nonfatal=1&buffer_size=%zu&fifo_size=%zu\"\n"
        "   (fifo_size in 188-byte packets, by default %zu); net.core.rmem_max is %s, net.core.rmem_default %s\n",
        o.cbLargeBuffer, setup.nFfmpegPort, o.cbLargeBuffer, nFifoPackets, kFfmpegDefaultFifoPackets,
        ReadLine("/proc/sys/net/core/rmem_max").c_str(), ReadLine("/proc/sys/net/core/rmem_default").c_str());
  std::printf(
      "   'out': quillcast's payload bytes written against the in-memory data path's for the same bytes "
      "('no --out': the payload bytes its summary counts, nothing written); ffmpeg's bytes read from its UDP "
      "input against the bytes sent.\n"
      "   'drops': the kernel's count for the receiving socket (/proc/net/udp). CPU and context switches: the "
      "whole process, start to exit.\n"
      "   'socket buffer': what the system granted the receiving socket (quillcast's summary; ffmpeg's socket, "
      "read by the benchmark).\n");

  // What quillcast's pins deliver for the first n bytes, when nothing is lost: the whole
  // chunks, then the rest, which the receiver hands on as a short chunk once nothing more
  // arrives.
  std::map<uint64_t, uint64_t> expected;
  auto Expected = [&](uint64_t nBytes) -> uint64_t {
    auto found = expected.find(nBytes);
    if (found != expected.end()) return found->second;
    const size_t nChunks = static_cast<size_t>(nBytes / kChunkBytes);
    bench::DataPathBench reference;
    std::string error;
    uint64_t n = 0;
    if (reference.Open(stream, &error)) {
      reference.Pass(stream.data(), nChunks);
      reference.FeedTail(stream.data() + nChunks * kChunkBytes, static_cast<size_t>(nBytes % kChunkBytes));
      n = reference.BytesDelivered();
    }
    expected[nBytes] = n;
    return n;
  };

  pFigures->bRan = true;
  std::vector<std::string> summary;
  std::vector<std::vector<HeldFigure>> table;
  for (double dSize : o.sizes) {
    const size_t cbDatagram = static_cast<size_t>(dSize);
    std::printf("-- %zu-byte datagrams\n", cbDatagram);
    bool bStopped[kMaxEntries] = {};
    std::vector<HeldFigure> held(entries.size());
    for (double dMbits : o.mbits) {
      const double dBytesPerSecond = dMbits * 1e6 / 8;
      uint64_t nDatagrams = static_cast<uint64_t>(std::llround(o.dSecondsPerRate * dBytesPerSecond / dSize));
      uint64_t nMost = stream.size() / cbDatagram;
      const bool bShort = nDatagrams > nMost;
      nDatagrams = std::min(nDatagrams, nMost);
      const double dMiB = static_cast<double>(nDatagrams * cbDatagram) / kMiB;
      std::printf("  %6.1f Mbit/s = %6.2f MiB/s = %7.0f datagrams/s, %llu datagrams%s\n", dMbits,
                  dBytesPerSecond / kMiB, dBytesPerSecond / dSize, static_cast<unsigned long long>(nDatagrams),
                  bShort ? " (the whole stream: shorter than asked)" : "");
      RateRow row;
      for (size_t k : order) {
        const LadderEntry& entry = entries[k];
        if (bStopped[k]) {
          std::printf("    %-18s not run: it lost data at a lower rate\n", entry.name.c_str());
          continue;
        }
        bench::ReceiverRun& run = row.runs[k];
        uint64_t nExpected =
            entry.config.receiver == bench::Receiver::kQuillcast ? Expected(nDatagrams * cbDatagram) : 0;
        bench::RunReceiver(entry.config, setup, stream, cbDatagram, nDatagrams, dBytesPerSecond, nExpected, &run);
        row.bRan[k] = true;
        std::printf(
            "    %-18s %s; sent at %.2f Mbit/s, 99%% within %.0f us of their time (latest %.0f us)%s\n",
            entry.name.c_str(), RunText(run, dMiB).c_str(),
            run.sender.dSeconds > 0 ? static_cast<double>(run.sender.nBytes) * 8 / 1e6 / run.sender.dSeconds : 0,
            run.sender.dLatenessP99Us, run.sender.dLatenessMaxUs, run.sender.bRealTime ? "" : ", not real-time");
        if (!run.bLossless) {
          for (size_t start = 0; start < run.tail.size();) {
            size_t end = std::min(run.tail.find_first_of("\r\n", start), run.tail.size());
            if (end > start) std::printf("      | %s\n", run.tail.substr(start, end - start).c_str());
            start = end + 1;
          }
        }
        HeldFigure& figure = held[k];
        if (run.nSocketBuffer >= 0) {
          if (figure.nBufferLow < 0 || run.nSocketBuffer < figure.nBufferLow) figure.nBufferLow = run.nSocketBuffer;
          figure.nBufferHigh = std::max(figure.nBufferHigh, run.nSocketBuffer);
        }
        if (run.bLossless && figure.bHeldAll) figure.dHeld = dMbits;
        if (!run.bLossless) {
          if (figure.bHeldAll) figure.dLostAt = dMbits;
          figure.bHeldAll = false;
          if (!o.bFullLadder) bStopped[k] = true;
        }
      }
      // The goal, up to 100 Mbit/s: wherever ffmpeg held, quillcast held and cost no more.
      const bench::ReceiverRun& q = row.runs[kQuillcastDefault];
      const bench::ReceiverRun& f = row.runs[kFfmpegDefault];
      if (dMbits <= 100 && row.bRan[kFfmpegDefault] && f.bLossless) {
        pFigures->bFfmpegHeldSomething = true;
        if (!row.bRan[kQuillcastDefault] || !q.bLossless) {
          pFigures->bHoldsWhereFfmpegHolds = false;
          char miss[64];
          std::snprintf(miss, sizeof miss, "%s%zu bytes at %g Mbit/s", pFigures->misses.empty() ? "" : ", ", cbDatagram,
                        dMbits);
          pFigures->misses += miss;
        } else if (f.dCpuSeconds > 0) {
          pFigures->cpuRatios.push_back(q.dCpuSeconds / f.dCpuSeconds);
        }
      }
      if (row.bRan[kQuillcastDefault] && row.bRan[kFfmpegDefault] && q.error.empty() && f.error.empty() &&
          f.dCpuSeconds > 0)
        std::printf("    CPU quillcast / ffmpeg: %.2fx\n", q.dCpuSeconds / f.dCpuSeconds);
      const bench::ReceiverRun& qBare = row.runs[kQuillcastNoOutputs];
      if (row.bRan[kQuillcastNoOutputs] && row.bRan[kFfmpegDefault] && qBare.error.empty() && f.error.empty() &&
          f.dCpuSeconds > 0)
        std::printf("    CPU quillcast without outputs / ffmpeg: %.2fx\n", qBare.dCpuSeconds / f.dCpuSeconds);
      const bench::ReceiverRun& qLarge = row.runs[kQuillcastLarge];
      const bench::ReceiverRun& fLarge = row.runs[kFfmpegLarge];
      if (o.cbLargeBuffer && row.bRan[kQuillcastLarge] && row.bRan[kFfmpegLarge] && qLarge.error.empty() &&
          fLarge.error.empty() && fLarge.dCpuSeconds > 0)
        std::printf("    CPU quillcast / ffmpeg with the large buffers: %.2fx\n",
                    qLarge.dCpuSeconds / fLarge.dCpuSeconds);
    }
    const double dHeldQ = held[kQuillcastDefault].dHeld;
    const double dHeldBare = held[kQuillcastNoOutputs].dHeld;
    const double dHeldF = held[kFfmpegDefault].dHeld;
    char line[256];
    std::snprintf(line, sizeof line,
                  "  %5zu-byte datagrams: quillcast receive %6.1f Mbit/s = %6.2f MiB/s (no --out %6.1f Mbit/s), "
                  "ffmpeg %6.1f Mbit/s = %6.2f MiB/s",
                  cbDatagram, dHeldQ, dHeldQ * 1e6 / 8 / kMiB, dHeldBare, dHeldF, dHeldF * 1e6 / 8 / kMiB);
    summary.push_back(line);
    table.push_back(held);
  }
  std::printf(
      "-- the highest rate held with no loss, with every lower rate (0: not even the lowest; the ladder "
      "ends at %g Mbit/s)\n",
      o.mbits.empty() ? 0.0 : o.mbits.back());
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  if (o.cbLargeBuffer) {
    // The same beside the large buffers, as a table: the rate held, the first rate lost, and
    // the receive buffer the system granted (bytes; Linux doubles what is asked for, up to
    // twice net.core.rmem_max).
    std::printf("-- at the default and at a large buffer (%zu bytes asked for; fifo_size=%zu), with the socket buffer "
                "granted:\n",
                o.cbLargeBuffer, nFifoPackets);
    std::printf("  | datagram |");
    for (size_t k : order) std::printf(" %s |", entries[k].name.c_str());
    std::printf("\n  |---|");
    for (size_t k = 0; k < order.size(); k++) std::printf("---|");
    std::printf("\n");
    for (size_t i = 0; i < table.size(); i++) {
      std::printf("  | %zu bytes |", static_cast<size_t>(o.sizes[i]));
      for (size_t k : order) std::printf(" %s |", HeldText(table[i][k]).c_str());
      std::printf("\n");
    }
  }
  unlink(setup.headerPath.c_str());
  rmdir(setup.workDirectory.c_str());
  return true;
}

const char* Met(bool b) { return b ? "MET" : "NOT MET"; }

// A machine in use: one process per core that only spins. Processes, not threads, so that
// the process CPU clock of the measured side counts none of it.
class BusyCores {
 public:
  BusyCores() {
    const long nCores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < (nCores > 0 ? nCores : 1); i++) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) m_children.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : m_children) kill(pid, SIGKILL);
    for (pid_t pid : m_children) waitpid(pid, nullptr, 0);
  }
  size_t Count() const { return m_children.size(); }

 private:
  std::vector<pid_t> m_children;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
#ifdef QUILLCAST_BENCH_TOOL
  if (options.toolPath.empty()) options.toolPath = QUILLCAST_BENCH_TOOL;
#endif
  if (options.bReceivers && options.toolPath.empty()) {
    std::fprintf(stderr, "quillcast-bench: no quillcast program to run: give --tool PATH or --no-receivers\n");
    return 2;
  }
  PointLogsAtTemporaryDirectory();
  std::vector<std::vector<uint8_t>> streams(options.inputs.size());
  for (size_t i = 0; i < options.inputs.size(); i++) {
    if (!ReadFile(options.inputs[i], &streams[i]) || streams[i].size() < 2 * bench::DataPathBench::kHeaderBytes) {
      std::fprintf(stderr, "quillcast-bench: cannot read %s, or it is too short\n", options.inputs[i].c_str());
      return 1;
    }
  }
  const char* labels[] = {"MPEG-2 program stream", "MPEG-1 system stream"};
  bool bOk = true;
  StreamFigures first;
  for (size_t i = 0; i < streams.size(); i++) {
    StreamFigures figures;
    bOk = MeasureStream(std::string(labels[i]) + " " + options.inputs[i], streams[i], "mpeg",
                        bench::DataPathBench::kHeaderBytes, options, &figures) &&
          bOk;
    if (i == 0) first = figures;
    std::fflush(stdout);
  }
  StreamFigures busy;
  size_t nBusy = 0;
  if (options.bBusy) {
    BusyCores cores;
    nBusy = cores.Count();
    for (size_t i = 0; i < streams.size(); i++) {
      StreamFigures figures;
      const std::string label = std::string(labels[i]) + " " + options.inputs[i] + ", a busy loop on each of " +
                                std::to_string(nBusy) + " cores";
      bOk = MeasureStream(label, streams[i], "mpeg", bench::DataPathBench::kHeaderBytes, options, &figures) && bOk;
      if (i == 0) busy = figures;
      std::fflush(stdout);
    }
  }
  // The same streams in a transport stream: libavformat's mpegts demultiplexer on the same
  // bytes as the data path, in the same interleaved rounds. ffmpeg's muxer starts the audio
  // late (the first mp2 payload 140 KiB in): the filter is given 512 KiB to detect from.
  const size_t kTransportHeaderBytes = 512 * 1024;
  // H.264 and AAC as a broadcast carries them, in the same section, with each pin's packets
  // and bytes checked against libavformat's. ffmpeg's muxer begins the AAC 571 KiB in,
  // behind the first key frame and the video's lead: the filter is given 1 MiB.
  const size_t kH264HeaderBytes = 1024 * 1024;
  // One transport stream file, when one is named; false when it cannot be read.
  auto measureTransportFile = [&](const std::string& path, const std::string& name, size_t cbHeader,
                                  bool bComparePins, StreamFigures* pFigures, bool* pbMeasured) {
    if (path.empty()) return true;
    std::vector<uint8_t> stream;
    if (!ReadFile(path, &stream) || stream.size() < 2 * cbHeader) {
      std::fprintf(stderr, "quillcast-bench: cannot read %s, or it is too short\n", path.c_str());
      return false;
    }
    *pbMeasured = MeasureStream(name + " " + path, stream, "mpegts", cbHeader, options, pFigures, bComparePins);
    bOk = *pbMeasured && bOk;
    std::fflush(stdout);
    return true;
  };
  StreamFigures transport;
  bool bTransport = false;
  if (!measureTransportFile(options.transportStream, "MPEG-2 transport stream", kTransportHeaderBytes, false,
                            &transport, &bTransport))
    return 1;
  StreamFigures h264;
  bool bH264 = false;
  if (!measureTransportFile(options.h264TransportStream, "H.264 + AAC transport stream", kH264HeaderBytes, true, &h264,
                            &bH264))
    return 1;
  if (options.bDelay) bOk = MeasureDelay(streams[0], options) && bOk;
  std::fflush(stdout);
  ReceiverFigures receivers;
  if (options.bReceivers) bOk = MeasureReceivers(options, &receivers) && bOk;
  if (options.bDataPathOnly) return bOk ? 0 : 1;

  std::printf("== goals (the first stream's figures; ratios are medians of the rounds)\n");
  if (first.bNoParse) {
    std::printf("  data path CPU per MiB <= libavformat without frame parsers: %.2fx, %s\n", first.noParse.cpu.dMedian,
                Met(first.noParse.cpu.dMedian <= 1));
    std::printf("  data path throughput >= libavformat without frame parsers: %.2fx, %s\n",
                first.noParse.throughput.dMedian, Met(first.noParse.throughput.dMedian >= 1));
    if (busy.bNoParse) {
      std::printf("  the same with a busy loop on each of %zu cores: CPU per MiB %.2fx, %s; throughput %.2fx, %s\n",
                  nBusy, busy.noParse.cpu.dMedian, Met(busy.noParse.cpu.dMedian <= 1), busy.noParse.throughput.dMedian,
                  Met(busy.noParse.throughput.dMedian >= 1));
    }
  } else {
    std::printf("  against libavformat: not measured (built without it)\n");
  }
  if (bTransport && transport.bNoParse) {
    std::printf("  transport stream: data path CPU per MiB <= libavformat's mpegts without frame parsers: %.2fx, %s\n",
                transport.noParse.cpu.dMedian, Met(transport.noParse.cpu.dMedian <= 1));
    std::printf("  transport stream: data path throughput >= libavformat's mpegts without frame parsers: %.2fx, %s\n",
                transport.noParse.throughput.dMedian, Met(transport.noParse.throughput.dMedian >= 1));
  }
  if (bH264 && h264.bNoParse) {
    std::printf(
        "  H.264 + AAC transport stream: data path CPU per MiB <= libavformat's mpegts without frame parsers: "
        "%.2fx, %s\n",
        h264.noParse.cpu.dMedian, Met(h264.noParse.cpu.dMedian <= 1));
    std::printf(
        "  H.264 + AAC transport stream: data path throughput >= libavformat's mpegts without frame parsers: "
        "%.2fx, %s\n",
        h264.noParse.throughput.dMedian, Met(h264.noParse.throughput.dMedian >= 1));
  }
  std::printf("  paced context switches per chunk <= pins + 1 = %zu: %.2f, %s\n", first.nPins + 1,
              first.pacedSwitches.dMedian, Met(first.pacedSwitches.dMedian <= static_cast<double>(first.nPins + 1)));
  if (receivers.bRan && receivers.bFfmpegHeldSomething) {
    std::printf("  quillcast receive holds every size and rate up to 100 Mbit/s that ffmpeg holds: %s%s%s%s\n",
                Met(receivers.bHoldsWhereFfmpegHolds),
                receivers.misses.empty() ? "" : " (lost: ", receivers.misses.c_str(),
                receivers.misses.empty() ? "" : ")");
    if (receivers.cpuRatios.empty()) {
      std::printf("  quillcast receive's CPU per MiB <= ffmpeg's: no size and rate where both held\n");
    } else {
      bench::Spread cpu = bench::SpreadOf(receivers.cpuRatios);
      std::printf("  quillcast receive's CPU per MiB <= ffmpeg's wherever both held: %.2fx-%.2fx (median %.2fx), %s\n",
                  cpu.dMin, cpu.dMax, cpu.dMedian, Met(cpu.dMax <= 1));
    }
  } else {
    std::printf("  receiving programs: not measured%s\n", receivers.bRan ? " (ffmpeg held no rate)" : "");
  }
  std::printf("  0 heap allocations per chunk in the steady state: %.3g, %s\n", first.dAllocationsPerChunk,
              Met(first.dAllocationsPerChunk == 0));
  return bOk ? 0 : 1;
}
