// quillcast-bench: the data path against libavformat's MPEG-PS demultiplexer and against
// one memcpy, on the same bytes in memory, then the whole road over loopback UDP.
//
//   quillcast-bench [--repetitions N] [--loopback-mib M] [--rates R,R,...] [--no-loopback]
//                   MPEG2_PROGRAM_STREAM [MPEG1_SYSTEM_STREAM]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "AllocationCounter.h"
#include "DataPathBench.h"
#include "LoopbackBench.h"
#ifdef QUILLCAST_BENCH_LIBAVFORMAT
#include "LibavformatBench.h"
#endif

namespace {

const size_t kChunkBytes = bench::DataPathBench::kChunkBytes;
const double kMiB = 1024.0 * 1024.0;

struct Options {
  int nRepetitions = 5;
  double dLoopbackMiB = 8;
  std::vector<double> rates{100, 150, 190, 200, 250};
  bool bLoopback = true;
  bool bDataPathOnly = false;  // for profiling: the data path's passes and nothing else
  std::vector<std::string> inputs;
};

const char kUsage[] =
    "usage: quillcast-bench [--repetitions N] [--loopback-mib M] [--rates R,R,...] [--no-loopback]\n"
    "                       MPEG2_PROGRAM_STREAM [MPEG1_SYSTEM_STREAM]\n";

bool ParseOptions(int argc, char** argv, Options* pOptions) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool bHasValue = i + 1 < argc;
    if (arg == "--repetitions" && bHasValue) {
      pOptions->nRepetitions = std::atoi(argv[++i]);
      if (pOptions->nRepetitions < 1 || pOptions->nRepetitions > 1000) return false;
    } else if (arg == "--loopback-mib" && bHasValue) {
      pOptions->dLoopbackMiB = std::atof(argv[++i]);
      if (!(pOptions->dLoopbackMiB >= 1 && pOptions->dLoopbackMiB <= 4096)) return false;
    } else if (arg == "--rates" && bHasValue) {
      pOptions->rates.clear();
      std::string list = argv[++i];
      for (size_t start = 0; start <= list.size();) {
        size_t comma = std::min(list.find(',', start), list.size());
        double d = std::atof(list.substr(start, comma - start).c_str());
        if (!(d > 0 && d <= 100000)) return false;
        pOptions->rates.push_back(d);
        start = comma + 1;
      }
    } else if (arg == "--no-loopback") {
      pOptions->bLoopback = false;
    } else if (arg == "--data-path-only") {
      pOptions->bDataPathOnly = true;
      pOptions->bLoopback = false;
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      pOptions->inputs.push_back(arg);
    }
  }
  return !pOptions->inputs.empty() && pOptions->inputs.size() <= 2;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* pData) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  std::streamoff size = in.tellg();
  if (size <= 0) return false;
  pData->resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(pData->data()), size));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

std::string Rate(double dBytesPerSecond) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f MiB/s (%.3g bytes/s)", dBytesPerSecond / kMiB, dBytesPerSecond);
  return text;
}

// The MPEG-1 parser writes a log line per time-stamped packet: keep the logs out of the
// working directory unless the caller named a place.
void PointLogsAtTemporaryDirectory() {
  const char* pszLogs = std::getenv("QUILLCAST_LOG_DIR");
  if (pszLogs && pszLogs[0]) return;
  static char directory[] = "/tmp/quillcast-bench-logs-XXXXXX";
  if (mkdtemp(directory)) setenv("QUILLCAST_LOG_DIR", directory, 1);
}

struct StreamFigures {
  double dDataPath = 0;
  double dMemcpy = 0;
  double dLibavformat = 0;
  double dLibavformatNoParse = 0;
  bench::AllocationCounts allocations;
  uint64_t nMeasuredChunks = 0;
};

bool MeasureStream(const std::string& label, const std::vector<uint8_t>& stream, int nRepetitions,
                   bool bDataPathOnly, StreamFigures* pFigures) {
  const size_t nChunks = stream.size() / kChunkBytes;
  const size_t cbMeasured = nChunks * kChunkBytes;
  std::printf("== %s: %zu bytes, %zu chunks of %zu bytes, median of %d repetitions\n", label.c_str(), stream.size(),
              nChunks, kChunkBytes, nRepetitions);

  // One memcpy of the same bytes into memory that is already mapped.
  if (!bDataPathOnly) {
    std::vector<uint8_t> copy(cbMeasured, 1);
    std::vector<double> rates;
    for (int r = 0; r < nRepetitions; r++) {
      auto start = std::chrono::steady_clock::now();
      std::memcpy(copy.data(), stream.data(), cbMeasured);
      double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      rates.push_back(static_cast<double>(cbMeasured) / d);
    }
    if (copy[cbMeasured / 2] != stream[cbMeasured / 2]) std::printf("memcpy: copy differs\n");
    pFigures->dMemcpy = Median(rates);
    std::printf("memcpy:            %s\n", Rate(pFigures->dMemcpy).c_str());
  }

  // The data path: warm-up passes make the sample pools and the queues' lists, then the
  // measured passes count every allocation in the process.
  {
    bench::DataPathBench dataPath;
    std::string error;
    if (!dataPath.Open(stream, &error)) {
      std::printf("data path: %s\n", error.c_str());
      return false;
    }
    std::printf("pins:");
    for (size_t n = 0; n < dataPath.PinCount(); n++) std::printf(" %s", dataPath.PinName(n).c_str());
    std::printf("\n");
    // Warm-up: the lists' node caches grow to the largest burst the threads' timing makes.
    const int kWarmupPasses = 3;
    uint64_t nWarmupBytes = 0;
    uint64_t nWarmupSamples = 0;
    for (int w = 0; w < kWarmupPasses; w++) {
      uint64_t nBytes = dataPath.BytesDelivered();
      uint64_t nSamples = dataPath.SamplesDelivered();
      dataPath.Pass(stream.data(), nChunks);
      nWarmupBytes = dataPath.BytesDelivered() - nBytes;
      nWarmupSamples = dataPath.SamplesDelivered() - nSamples;
    }
    // Made before the count starts: the measured passes' only allocations must be the data path's.
    std::vector<double> rates;
    std::vector<double> cpuShares;
    rates.reserve(static_cast<size_t>(nRepetitions));
    cpuShares.reserve(static_cast<size_t>(nRepetitions));
    bench::AllocationCounts before = bench::CurrentAllocations();
    for (int r = 0; r < nRepetitions; r++) {
      double dSeconds = dataPath.Pass(stream.data(), nChunks);
      rates.push_back(static_cast<double>(cbMeasured) / dSeconds);
      cpuShares.push_back(dataPath.LastPassCpuSeconds() / dSeconds);
    }
    pFigures->allocations = bench::CurrentAllocations() - before;
    pFigures->nMeasuredChunks = static_cast<uint64_t>(nChunks) * static_cast<uint64_t>(nRepetitions);
    pFigures->dDataPath = Median(rates);
    std::printf("data path:         %s (per pass: %llu samples, %llu payload bytes)\n", Rate(pFigures->dDataPath).c_str(),
                static_cast<unsigned long long>(nWarmupSamples), static_cast<unsigned long long>(nWarmupBytes));
    std::printf("                   the feeding thread was on a CPU for %.0f%% of each pass; %.2f us per chunk\n",
                Median(cpuShares) * 100, 1e6 * static_cast<double>(cbMeasured) / pFigures->dDataPath / static_cast<double>(nChunks));
    dataPath.Close();
  }
  const bench::AllocationCounts& a = pFigures->allocations;
  double dPerChunk = pFigures->nMeasuredChunks ? static_cast<double>(a.Total()) / pFigures->nMeasuredChunks : 0;
  if (a.Total() == 0) std::printf("heap allocations per chunk: 0\n");
  else std::printf("heap allocations per chunk: %.3g\n", dPerChunk);
  std::printf("(allocations in %llu measured chunks: %llu by operator new, %llu by the C library)\n",
              static_cast<unsigned long long>(pFigures->nMeasuredChunks), static_cast<unsigned long long>(a.nOperatorNew),
              static_cast<unsigned long long>(a.nCLibrary));


  if (bDataPathOnly) return true;
#ifdef QUILLCAST_BENCH_LIBAVFORMAT
  for (int nParse = 1; nParse >= 0; nParse--) {
    std::vector<double> rates;
    bench::LibavformatPass pass;
    for (int r = 0; r < nRepetitions; r++) {
      std::string error;
      if (!bench::LibavformatDemux(stream.data(), cbMeasured, nParse == 1, &pass, &error)) {
        std::printf("libavformat: %s\n", error.c_str());
        return false;
      }
      rates.push_back(static_cast<double>(cbMeasured) / pass.dSeconds);
    }
    double dMedian = Median(rates);
    (nParse ? pFigures->dLibavformat : pFigures->dLibavformatNoParse) = dMedian;
    std::printf("%s %s (per pass: %llu packets, %llu payload bytes)\n",
                nParse ? "libavformat:      " : "libavformat, without frame parsers:", Rate(dMedian).c_str(),
                static_cast<unsigned long long>(pass.nPackets), static_cast<unsigned long long>(pass.nPayloadBytes));
  }
#else
  std::printf("libavformat: not built in (libavformat-dev was not found): no comparison\n");
#endif

  if (pFigures->dLibavformat > 0)
    std::printf("data path vs libavformat: %.1fx\n", pFigures->dDataPath / pFigures->dLibavformat);
  if (pFigures->dLibavformatNoParse > 0)
    std::printf("data path vs libavformat without frame parsers: %.1fx\n",
                pFigures->dDataPath / pFigures->dLibavformatNoParse);
  std::printf("data path vs memcpy: %.1fx\n", pFigures->dDataPath / pFigures->dMemcpy);
  return true;
}

bool MeasureLoopback(const std::vector<uint8_t>& stream, const Options& options) {
  size_t nChunks = std::min(stream.size() / kChunkBytes, static_cast<size_t>(options.dLoopbackMiB * kMiB / kChunkBytes));
  std::printf("== loopback UDP: %zu datagrams of %zu bytes into the stream loop (ceiling: one per 5 ms pass, 200/s)\n",
              nChunks, kChunkBytes);
  uint64_t nExpected = 0;
  {
    bench::DataPathBench reference;
    std::string error;
    if (!reference.Open(stream, &error)) {
      std::printf("loopback: %s\n", error.c_str());
      return false;
    }
    reference.Pass(stream.data(), nChunks);
    nExpected = reference.BytesDelivered();
  }
  double dHeld = 0;
  for (double dRate : options.rates) {
    bench::LoopbackResult result;
    std::string error;
    if (!bench::LoopbackRun(stream, nChunks, dRate, nExpected, &result, &error)) {
      std::printf("loopback at %g/s: %s\n", dRate, error.c_str());
      return false;
    }
    std::printf("asked %6.1f/s, sent %6.1f/s: %s (%llu of %llu payload bytes, %lld datagrams discarded), "
                "CPU %.2f ms/MiB, delay median %.2f ms, 99th percentile %.2f ms (%zu samples)\n",
                result.dRate, result.dAchievedRate, result.bLossless ? "no loss" : "LOSS",
                static_cast<unsigned long long>(result.nBytesDelivered), static_cast<unsigned long long>(nExpected),
                static_cast<long long>(result.nDiscarded), result.dCpuSecondsPerMiB * 1000, result.dMedianDelayMs,
                result.dP99DelayMs, result.nTimedSamples);
    if (result.bLossless) dHeld = std::max(dHeld, result.dAchievedRate);
  }
  std::printf("datagrams per second held with no loss: %.1f (ceiling 200)\n", dHeld);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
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
  for (size_t i = 0; i < streams.size(); i++) {
    StreamFigures figures;
    bOk = MeasureStream(std::string(labels[i]) + " " + options.inputs[i], streams[i], options.nRepetitions,
                        options.bDataPathOnly, &figures) && bOk;
  }
  if (options.bLoopback) bOk = MeasureLoopback(streams[0], options) && bOk;
  return bOk ? 0 : 1;
}
