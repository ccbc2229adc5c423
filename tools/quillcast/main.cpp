// quillcast: runs the filter as an application does. Commands:
//   quillcast demux INPUT --out DIR [--header-bytes N] [--datagram BYTES] [--rate PER_SECOND]
//                   [--record PATH] [--time-base] [--pull] [--pes] [--strict] [--program N]
//   quillcast receive [--out DIR] (--header FILE | --live-audio | --wave-audio FORMAT)
//                   [--port P | --multicast [SOURCE@]GROUP:PORT] [--rtp] [--sources A,B | --block A,B]
//                   [--iface ADDRESS] [--buffer BYTES] [--record PATH] [--seconds S] [--idle S] [--pes]
//                   [--strict] [--program N]
//   quillcast receive udp://ADDRESS|rtp://ADDRESS [--out DIR] [--record PATH] [--seconds S] [--idle S] [--pes]
//                   [--strict] [--program N]
// receive without --out counts the samples and writes no outputs.
// --strict: anything lost on the way (see the summary's counts), or a receive that took in
// no datagram at all, makes the exit status 3.
// --program N: the program of a transport stream to play (else the first with a stream the
// filter can type).
//   quillcast send INPUT --to HOST:PORT [--from ADDRESS] [--datagram BYTES] [--rate PER_SECOND]
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "Host.h"
#include "Outputs.h"
#include "Sender.h"
#include "Statistics.h"
#include "parser/FirstData.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  quillcast demux INPUT --out DIR [--header-bytes N] [--datagram BYTES] [--rate PER_SECOND]\n"
    "                  [--record PATH] [--time-base] [--pull] [--pes] [--strict] [--program N]\n"
    "  quillcast receive [--out DIR] (--header FILE | --live-audio | --wave-audio TAG:CHANNELS:RATE:BITS)\n"
    "                  [--port P | --multicast [SOURCE@]GROUP:PORT] [--rtp] [--sources A,B | --block A,B]\n"
    "                  [--iface ADDRESS] [--buffer BYTES] [--record PATH] [--seconds S] [--idle S] [--pes]\n"
    "                  [--strict] [--program N]\n"
    "  quillcast receive udp://@:PORT|udp://[SOURCE@]GROUP:PORT[?PARAMETERS] [--out DIR] [--record PATH]\n"
    "                  [--seconds S] [--idle S] [--pes] [--strict] [--program N]\n"
    "  quillcast receive rtp://@:PORT|rtp://[SOURCE@]GROUP:PORT[?PARAMETERS] (the same, the datagrams RTP)\n"
    "    PARAMETERS: bytes=N wait=S pull=0|1 record=PATH program=N sources=A,B block=A,B iface=ADDRESS\n"
    "                buffer=BYTES\n"
    "    --rtp: the datagrams carry RTP; --sources: join the group for these senders only;\n"
    "    --block: join it for every sender but these; --iface: the local address to join (or receive) on;\n"
    "    --buffer: the socket's receive buffer in bytes (the filter's default: 2097152)\n"
    "    without --out the samples are only counted (the summary) and no output is written\n"
    "Streams: MPEG-1 system streams, MPEG-2 program streams, MPEG-2 video elementary streams and MPEG-2\n"
    "transport streams (188-, 192- or 204-byte packets; one program, by default the first with MPEG video,\n"
    "MPEG audio or AC-3; --program N or program=N in the address picks another). Continuity errors of a\n"
    "transport stream count as losses.\n"
    "  quillcast send INPUT --to HOST:PORT [--from ADDRESS] [--datagram BYTES] [--rate PER_SECOND]\n"
    "    --from: the local address to send from\n";

// The unit PaddedStream rounds up to; it must match the chunk size the filter parses in for the
// padding to do its work.
const size_t kChunkBytes = 32768;
const int kMaximumDatagram = 32768;

volatile std::sig_atomic_t g_bInterrupted = 0;
// Set while the filter waits for a stream's first bytes: nothing is written yet, so an
// interrupt then ends the program at once.
volatile std::sig_atomic_t g_bWaitingForFirstBytes = 0;
#ifndef _WIN32
char g_szRegistryToRemove[4096];
#endif

void OnInterrupt(int) {
  g_bInterrupted = 1;
  if (!g_bWaitingForFirstBytes) return;
  static const char kMessage[] = "quillcast: interrupted while waiting for the first bytes\n";
#ifdef _WIN32
  _write(2, kMessage, sizeof kMessage - 1);
  _exit(1);
#else
  if (write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
  }
  if (g_szRegistryToRemove[0] != '\0') unlink(g_szRegistryToRemove);
  _exit(1);
#endif
}

struct Options {
  std::string command;
  std::string input;
  std::string out;
  size_t nHeaderBytes = FIRST_DATA_CAP;  // the most header bytes; fewer when every stream's header is in them
  int nDatagramBytes = 32768;
  double dRate = 150;
  std::string record;
  bool bTimeBase = false;
  bool bPull = false;
  bool bPes = false;
  bool bStrict = false;
  std::string header;
  bool bLiveAudio = false;
  std::string waveAudio;
  int nPort = -1;
  std::string multicast;
  double dSeconds = 0;  // 0: no limit
  double dIdle = 0;     // 0: no limit
  std::string to;
  std::string from;     // send: the local address to send from
  std::string address;  // receive: a udp:// address the filter opens as a player would
  bool bRtp = false;
  std::string sources;  // A,B
  std::string block;    // A,B
  std::string iface;
  long long nBuffer = 0;  // 0: the filter's default
  ULONG ulProgram = 0;  // 0: the filter's default program
};

// Returns false so that a bool function can report and fail in one statement. The Run functions
// write "return Fail(error), 1", where the comma operator prints the message and then yields the
// exit code 1.
bool Fail(const std::string& message) {
  std::fprintf(stderr, "quillcast: %s\n", message.c_str());
  return false;
}

// The whole text must be a number: "12x" stops strtod at the x and is refused, as is an empty
// text. The range test is written as a negation so that NaN, which compares false with everything,
// fails too. On failure *pValue is left untouched.
bool ParseNumber(const std::string& text, double dMinimum, double dMaximum, double* pValue) {
  char* pEnd = nullptr;
  double d = std::strtod(text.c_str(), &pEnd);
  if (text.empty() || pEnd == nullptr || *pEnd != '\0' || !(d >= dMinimum && d <= dMaximum)) return false;
  *pValue = d;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* pOptions) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return Fail("no command given");
  }
  Options& o = *pOptions;
  o.command = argv[1];
  if (o.command != "demux" && o.command != "receive" && o.command != "send")
    return Fail("unknown command '" + o.command + "' (run quillcast without arguments for the usage)");
  std::vector<std::string> positional;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    auto value = [&](std::string* pValue) {
      if (i + 1 >= argc) return Fail("option " + arg + " needs a value");
      *pValue = argv[++i];
      return true;
    };
    auto number = [&](double dMinimum, double dMaximum, double* pValue) {
      std::string text;
      if (!value(&text)) return false;
      if (!ParseNumber(text, dMinimum, dMaximum, pValue)) return Fail("bad value for " + arg + ": " + text);
      return true;
    };
    auto whole = [&](double dMinimum, double dMaximum, long long* pValue) {
      double d = 0;
      if (!number(dMinimum, dMaximum, &d)) return false;
      if (d != double(static_cast<long long>(d))) return Fail("bad value for " + arg + ": not a whole number");
      *pValue = static_cast<long long>(d);
      return true;
    };
    long long n = 0;
    bool bOk = true;
    if (arg == "--out")
      bOk = value(&o.out);
    else if (arg == "--header-bytes") {
      bOk = whole(1, 1 << 30, &n);
      o.nHeaderBytes = size_t(n);
    } else if (arg == "--datagram") {
      bOk = whole(1, kMaximumDatagram, &n);
      o.nDatagramBytes = int(n);
    } else if (arg == "--rate")
      bOk = number(0.001, 1e6, &o.dRate);
    else if (arg == "--record")
      bOk = value(&o.record);
    else if (arg == "--time-base")
      o.bTimeBase = true;
    else if (arg == "--pull")
      o.bPull = true;
    else if (arg == "--pes")
      o.bPes = true;
    else if (arg == "--strict" && o.command != "send")
      o.bStrict = true;
    else if (arg == "--header")
      bOk = value(&o.header);
    else if (arg == "--live-audio")
      o.bLiveAudio = true;
    else if (arg == "--wave-audio")
      bOk = value(&o.waveAudio);
    else if (arg == "--port") {
      bOk = whole(1, 65535, &n);
      o.nPort = int(n);
    } else if (arg == "--multicast")
      bOk = value(&o.multicast);
    else if (arg == "--seconds")
      bOk = number(0, 1e7, &o.dSeconds);
    else if (arg == "--idle")
      bOk = number(0, 1e7, &o.dIdle);
    else if (arg == "--to")
      bOk = value(&o.to);
    else if (arg == "--from" && o.command == "send")
      bOk = value(&o.from);
    else if (arg == "--rtp" && o.command == "receive")
      o.bRtp = true;
    else if (arg == "--sources" && o.command == "receive")
      bOk = value(&o.sources);
    else if (arg == "--block" && o.command == "receive")
      bOk = value(&o.block);
    else if (arg == "--iface" && o.command == "receive")
      bOk = value(&o.iface);
    else if (arg == "--buffer" && o.command == "receive")
      bOk = whole(4096, 268435456, &o.nBuffer);
    else if (arg == "--program" && o.command != "send") {
      bOk = whole(1, 65535, &n);
      o.ulProgram = ULONG(n);
    }
    else if (arg.size() > 1 && arg[0] == '-')
      return Fail("unknown option '" + arg + "' (run quillcast without arguments for the usage)");
    else
      positional.push_back(arg);
    if (!bOk) return false;
  }
  if (o.command == "receive") {
    if (positional.size() == 1 &&
        (positional[0].compare(0, 6, "udp://") == 0 || positional[0].compare(0, 6, "rtp://") == 0))
      o.address = positional[0];
    else if (!positional.empty())
      return Fail("receive takes no input file: '" + positional[0] + "'");
  } else {
    if (positional.size() != 1) return Fail(o.command + " needs exactly one INPUT");
    o.input = positional[0];
  }
  if (o.command == "demux" && o.out.empty()) return Fail("demux needs --out DIR");
  if (o.command == "send" && o.to.empty()) return Fail("send needs --to HOST:PORT");
  if (o.command == "receive") {
    int nModes = (o.header.empty() ? 0 : 1) + (o.bLiveAudio ? 1 : 0) + (o.waveAudio.empty() ? 0 : 1) +
                 (o.address.empty() ? 0 : 1);
    if (nModes != 1)
      return Fail("receive needs exactly one of udp://ADDRESS, --header FILE, --live-audio, --wave-audio FORMAT");
    if (o.nPort >= 0 && !o.multicast.empty()) return Fail("--port and --multicast exclude each other");
    if (!o.address.empty() && (o.nPort >= 0 || !o.multicast.empty()))
      return Fail("the address names the port and group: no --port or --multicast beside it");
    if (!o.address.empty() && (o.bRtp || !o.sources.empty() || !o.block.empty() || !o.iface.empty() || o.nBuffer))
      return Fail("the address carries its own settings (rtp://, SOURCE@, sources=, block=, iface=, buffer=)");
    if ((!o.sources.empty() || !o.block.empty()) && o.multicast.empty())
      return Fail("--sources and --block belong to a group: they need --multicast");
    if (!o.sources.empty() && !o.block.empty()) return Fail("--sources and --block exclude each other");
  }
  return true;
}

// The file's bytes, or only its first cbMost of them (the rest is never read).
bool ReadWholeFile(const std::string& path, std::string* pData, size_t cbMost = std::string::npos) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  if (cbMost == std::string::npos) {
    pData->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    pData->resize(cbMost);
    in.read(&(*pData)[0], std::streamsize(cbMost));
    pData->resize(size_t(in.gcount()));
  }
  if (pData->empty()) return Fail(path + " is empty");
  return true;
}

// The result of the mkdir call is ignored because it also fails when the directory already exists;
// the stat afterwards decides. Only the last component of the path is created, so a missing parent
// ends in the error.
bool MakeDirectory(const std::string& path) {
#ifdef _WIN32
  _mkdir(path.c_str());
#else
  mkdir(path.c_str(), 0777);
#endif
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !(info.st_mode & S_IFDIR)) return Fail("cannot create the directory " + path);
  return true;
}

// Tests stderr, where the progress line goes, so redirecting stdout doesn't turn progress off.
bool IsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// "HOST:PORT" into its parts.
bool SplitHostPort(const std::string& text, std::string* pHost, WORD* pwPort) {
  // Splits at the last colon. A colon at position 0 would mean an empty host and is refused, and
  // an empty port fails in ParseNumber.
  size_t colon = text.rfind(':');
  double d = 0;
  if (colon == std::string::npos || colon == 0 || !ParseNumber(text.substr(colon + 1), 1, 65535, &d))
    return Fail("expected HOST:PORT, got '" + text + "'");
  *pHost = text.substr(0, colon);
  *pwPort = WORD(d);
  return true;
}

// Sync bytes at one packet stride, five packets in a row, somewhere in the first bytes.
bool LooksLikeTransportStream(const std::string& data) {
  for (size_t stride : {188, 192, 204}) {
    for (size_t i = 0; i + 4 * stride < data.size() && i < 65536; i++) {
      size_t n = 0;
      while (n < 5 && data[i + n * stride] == 0x47) n++;
      if (n == 5) return true;
    }
  }
  return false;
}

// The kind as the stream begins: transport packets, or the first pack header or sequence
// header decides.
std::string StreamKind(const std::string& data) {
  if (LooksLikeTransportStream(data)) return "MPEG-2 transport stream";
  for (size_t i = 0; i + 4 < data.size() && i < 65536; i++) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    unsigned char code = static_cast<unsigned char>(data[i + 3]);
    if (code == 0xBA) {
      unsigned char marker = static_cast<unsigned char>(data[i + 4]);
      if ((marker & 0xC0) == 0x40) return "MPEG-2 program stream";
      if ((marker & 0xF0) == 0x20) return "MPEG-1 system stream";
      return "unknown";
    }
    if (code == 0xB3) return "MPEG-2 video elementary stream";
  }
  return "unknown";
}

// The first bytes to hand over: as many as detection needs, by the library's rule, up to the cap.
std::string FirstData(const std::string& data, size_t nCap) {
  const ULONG cbCap = ULONG(std::min(nCap, size_t(1) << 30));
  CFirstDataReport report;
  const ULONG cb = ChooseFirstDataLength(reinterpret_cast<const BYTE*>(data.data()),
                                         ULONG(std::min(data.size(), size_t(cbCap))), cbCap, &report);
  return data.substr(0, cb);
}

// Streams the first data left without a pin, said as soon as the stream is open.
void WarnOfHeaderlessStreams(Host& host) {
  STREAM_STATISTICS stats;
  if (!ReadStatistics(host.Statistics(), &stats)) return;
  const std::string warning = HeaderWarning(stats);
  if (!warning.empty()) std::fprintf(stderr, "quillcast: %s\n", warning.c_str());
}

// The stream with zeros up to the next chunk boundary and one more whole chunk, so that the
// filter's last packet is followed by enough bytes to be parsed.
std::string PaddedStream(const std::string& data) {
  // 40000 bytes round up to 65536 and with the extra chunk become 98304. A stream of exactly 32768
  // bytes gets no rounding but still the extra chunk, so 65536.
  size_t padded = (data.size() + kChunkBytes - 1) / kChunkBytes * kChunkBytes + kChunkBytes;
  std::string out = data;
  out.resize(padded, '\0');
  return out;
}

// "TAG:CHANNELS:RATE:BITS", e.g. 1:1:44100:16 for 16-bit mono PCM at 44100 Hz.
bool ParseWaveFormat(const std::string& text, WAVEFORMATEX* pFormat) {
  unsigned nTag = 0, nChannels = 0, nRate = 0, nBits = 0;
  char extra = 0;
  // The trailing %c catches anything after the fourth number: "1:1:44100:16x" converts five fields
  // and is refused, since exactly four must match.
  if (std::sscanf(text.c_str(), "%u:%u:%u:%u%c", &nTag, &nChannels, &nRate, &nBits, &extra) != 4 || nTag > 0xFFFF ||
      nChannels == 0 || nChannels > 16 || nRate == 0 || nRate > 1000000 || nBits == 0 || nBits > 64)
    return Fail("--wave-audio expects TAG:CHANNELS:RATE:BITS (e.g. 1:1:44100:16), got '" + text + "'");
  std::memset(pFormat, 0, sizeof(*pFormat));
  pFormat->wFormatTag = WORD(nTag);
  pFormat->nChannels = WORD(nChannels);
  pFormat->nSamplesPerSec = nRate;
  // Bits are rounded up to whole bytes per channel: 2 channels of 16 bits give a block of 4 bytes,
  // and at 44100 Hz 176400 bytes per second; 4 bits count as one byte. The limits above keep the
  // largest product at 128000000, well within 32 bits.
  pFormat->nBlockAlign = WORD(nChannels * ((nBits + 7) / 8));
  pFormat->nAvgBytesPerSec = nRate * pFormat->nBlockAlign;
  pFormat->wBitsPerSample = WORD(nBits);
  pFormat->cbSize = 0;
  return true;
}

// Logs go beside the outputs unless the environment already names a place.
void PointLogsAt(const std::string& directory) {
  // A variable that is set but empty counts as not set, which is why setenv is told to overwrite.
  // Both callers do this before they load the library.
  const char* pszLogs = std::getenv("QUILLCAST_LOG_DIR");
  if (pszLogs != nullptr && pszLogs[0] != '\0') return;
#ifdef _WIN32
  _putenv_s("QUILLCAST_LOG_DIR", directory.c_str());
#else
  setenv("QUILLCAST_LOG_DIR", directory.c_str(), 1);
#endif
}

// The filter must hold the port it reports; else nothing we send can arrive.
bool CheckFilterPort(Host& host, WORD* pwPort) {
  WORD wPort = 0;
  host.Control()->GetPort(&wPort);
  *pwPort = wPort;
  if (wPort == 0) return Fail("the filter holds no UDP port");
  // It reports the last port it tried even when another program holds it.
  STREAM_STATISTICS stats;
  if (ReadStatistics(host.Statistics(), &stats) && stats.ulSocketState != STATS_SOCKET_BOUND)
    return Fail("the filter holds no UDP port: port " + std::to_string(wPort) +
                " (and every other it tried) is taken by another program");
  if (IsPortFree(wPort)) return Fail("the filter could not bind a UDP port (ports 4326 to 4366 are all in use?)");
  return true;
}

// The counts after the summary, a warning on standard error when anything was lost, and
// the exit status: 3 for a loss with --strict.
int ReportStatistics(const STREAM_STATISTICS* pStats, bool bStrict) {
  if (pStats == nullptr) {
    if (bStrict) return Fail("--strict: the library offers no statistics to tell a loss by"), 3;
    return 0;
  }
  std::fputs(StatisticsSummary(*pStats).c_str(), stdout);
  std::fflush(stdout);
  const std::string warning = LossWarning(*pStats);
  if (!warning.empty()) std::fprintf(stderr, "quillcast: %s\n", warning.c_str());
  if (bStrict && (LostCount(*pStats) > 0 || pStats->ulRecordWriteFailed)) return 3;
  return 0;
}

// Uses the steady clock, so a change of the system time can't stretch or shorten the measured run.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The line with the pause counts is left open so that the data requests can follow in pull mode;
// the newline that ends it is at the start of the elapsed line.
void PrintSummary(const std::string& kind, SampleRecorder& recorder, uint64_t nDatagrams, FlowControl& flow, bool bPull,
                  double dElapsed) {
  std::printf("stream: %s\n", kind.c_str());
  std::printf("pins:\n%s", recorder.PinSummary().c_str());
  std::printf("datagrams sent: %llu\n", static_cast<unsigned long long>(nDatagrams));
  std::printf("pause requests: %llu, continue requests: %llu", static_cast<unsigned long long>(flow.Pauses()),
              static_cast<unsigned long long>(flow.Continues()));
  if (bPull) std::printf(", data requests: %llu", static_cast<unsigned long long>(flow.Requests()));
  std::printf("\nelapsed: %.2f s\n", dElapsed);
  std::fflush(stdout);
}

// A stream loop restarted by Run throws away what is queued on the socket as it starts,
// so the first datagram goes out only once that is over.
void LetTheLoopStart() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// After the last datagram: wait until the sinks have been quiet for a while. Bounded: a
// stream that keeps delivering long after the sender finished is reported, not waited for.
bool WaitForDelivery(SampleRecorder& recorder, std::chrono::steady_clock::time_point sendEnd) {
  const auto quiet = std::chrono::milliseconds(1500);
  const auto limit = std::chrono::seconds(60);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Quiet is measured from the later of the last sample and the end of sending, so a sample that
    // came long before the end can't finish the wait at once. If the last sample arrives 0.4 s
    // after the end, the wait is over about 1.9 s after it.
    auto last = std::max(recorder.LastSampleTime(), sendEnd);
    if (now - last >= quiet) break;
    if (now - sendEnd > limit) return Fail("stalled: samples were still arriving 60 s after the last datagram");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (recorder.TotalSamples() == 0) return Fail("nothing was delivered downstream");
  return true;
}

// "A,B,..." of IPv4 host addresses, in network byte order.
bool ParseAddressList(const std::string& text, const char* pszWhat, std::vector<ULONG>* pList) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const ULONG ul = ULONG(inet_addr(one.c_str()));
    if (one.empty() || ul == ULONG(INADDR_NONE) || ul == 0 || (ntohl(ul) & 0xF0000000u) >= 0xE0000000u)
      return Fail(std::string("bad address for ") + pszWhat + ": '" + one + "'");
    pList->push_back(ul);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// What the receive options say, read and checked before anything is made.
struct ReceiveSettings {
  std::vector<ULONG> sources;
  bool bBlock = false;
  ULONG ulInterface = 0;
};

bool ParseReceiveSettings(const Options& o, const std::string& source, ReceiveSettings* pSettings) {
  if (!source.empty() && !ParseAddressList(source, "the group's source", &pSettings->sources)) return false;
  if (!o.sources.empty() && !ParseAddressList(o.sources, "--sources", &pSettings->sources)) return false;
  if (!o.block.empty()) {
    if (!source.empty()) return Fail("a SOURCE@GROUP join takes no --block");
    if (!ParseAddressList(o.block, "--block", &pSettings->sources)) return false;
    pSettings->bBlock = true;
  }
  if (!o.iface.empty()) {
    std::vector<ULONG> one;
    if (!ParseAddressList(o.iface, "--iface", &one) || one.size() != 1) return Fail("--iface takes one address");
    pSettings->ulInterface = one[0];
  }
  return true;
}

// Through IReceiveOptions, before the stream is initialised.
bool ApplyReceiveSettings(Host& host, const Options& o, const ReceiveSettings& settings) {
  const bool bAny = o.bRtp || !settings.sources.empty() || settings.ulInterface != 0 || o.nBuffer != 0;
  if (!bAny) return true;
  IReceiveOptions* pOptions = host.ReceiveOptions();
  if (pOptions == nullptr) return Fail("the library offers no receive options (RTP, sources, interface, buffer)");
  HRESULT hr = pOptions->SetRtp(o.bRtp ? TRUE : FALSE);
  if (SUCCEEDED(hr))
    hr = pOptions->SetSources(settings.sources.empty() ? nullptr : settings.sources.data(),
                              ULONG(settings.sources.size()), settings.bBlock ? TRUE : FALSE);
  if (SUCCEEDED(hr)) hr = pOptions->SetInterface(settings.ulInterface);
  if (SUCCEEDED(hr)) hr = pOptions->SetReceiveBuffer(ULONG(o.nBuffer));
  if (FAILED(hr)) return Fail("the filter refused the receive options (too many sources?)");
  return true;
}

int RunDemux(const Options& o) {
  std::string data;
  if (!ReadWholeFile(o.input, &data)) return 1;
  if (!MakeDirectory(o.out)) return 1;
  PointLogsAt(o.out);
  auto start = std::chrono::steady_clock::now();

  std::string error;
  Host host;
  FlowControl flow;
  SampleRecorder recorder;
  if (!host.Load(&error)) return Fail(error), 1;
  host.Control()->SetCallback(&flow);
  if (o.bPull) host.Control()->SetPullMode();
  if (o.bTimeBase) host.Config()->EnableTimeBaseAdjust();
  if (o.ulProgram != 0 && !host.SetProgram(o.ulProgram, &error)) return Fail(error), 1;
  std::string header = FirstData(data, o.nHeaderBytes);
  HRESULT hr = host.Control()->Vod_Init(reinterpret_cast<BYTE*>(&header[0]), ULONG(header.size()));
  if (hr == VFW_E_NOT_FOUND)
    return Fail("no pins detected: program " + std::to_string(o.ulProgram) + " is not in the stream's program table"), 1;
  if (FAILED(hr)) {
    char szCode[16];
    std::snprintf(szCode, sizeof(szCode), "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(hr)));
    return Fail(std::string("no pins detected: the filter refused the stream's first bytes (") + szCode + ")"), 1;
  }
  WarnOfHeaderlessStreams(host);
  WORD wPort = 0;
  if (!CheckFilterPort(host, &wPort)) return 1;
  if (!recorder.Open(o.out, &error) || !host.ConnectPins(&recorder, o.bPes, &error)) return Fail(error), 1;
  if (!o.record.empty()) host.Config()->StartRecord(o.record.c_str());
  if (!host.Run(&error)) return Fail(error), 1;
  LetTheLoopStart();

  DatagramSender sender;
  if (!sender.Open("127.0.0.1", wPort, &error)) return Fail(error), 1;
  const std::string padded = PaddedStream(data);
  const bool bProgress = IsTerminal();
  SendOptions send;
  send.nDatagramBytes = o.nDatagramBytes;
  send.dRate = o.dRate;
  send.pFlow = &flow;
  send.bPull = o.bPull;
  uint64_t nSeenSamples = 0;
  send.progress = [&]() {
    uint64_t n = recorder.TotalSamples();
    bool bMoved = n != nSeenSamples;
    nSeenSamples = n;
    return bMoved;
  };
  if (bProgress) {
    send.report = [&](uint64_t nSent, uint64_t nBytes) {
      std::fprintf(stderr, "\r%llu datagrams, %llu of %llu bytes sent, %llu samples delivered%s",
                   static_cast<unsigned long long>(nSent), static_cast<unsigned long long>(nBytes),
                   static_cast<unsigned long long>(padded.size()),
                   static_cast<unsigned long long>(recorder.TotalSamples()), flow.IsPaused() ? " (paused)" : "");
    };
  }
  uint64_t nDatagrams = 0;
  bool bSent = SendDatagrams(sender, padded, send, &nDatagrams, &error);
  if (bProgress) std::fprintf(stderr, "\n");
  if (!bSent) return Fail(error), 1;
  if (!WaitForDelivery(recorder, std::chrono::steady_clock::now())) return 1;

  host.EndSource();
  host.Stop();
  STREAM_STATISTICS stats;
  const bool bStats = ReadStatistics(host.Statistics(), &stats);
  host.Close();
  if (!recorder.Finish(&error)) return Fail(error), 1;
  PrintSummary(StreamKind(header), recorder, nDatagrams, flow, o.bPull, SecondsSince(start));
  return ReportStatistics(bStats ? &stats : nullptr, o.bStrict);
}

int RunReceive(const Options& o) {
  std::string header;
  WAVEFORMATEX format;
  if (!o.header.empty()) {
    if (!ReadWholeFile(o.header, &header, FIRST_DATA_CAP)) return 1;
    header = FirstData(header, FIRST_DATA_CAP);
  }
  if (!o.waveAudio.empty() && !ParseWaveFormat(o.waveAudio, &format)) return 1;
  std::string group;
  WORD wGroupPort = 0;
  if (!o.multicast.empty() && !SplitHostPort(o.multicast, &group, &wGroupPort)) return 1;
  // SOURCE@GROUP: the group as that sender sends it.
  std::string source;
  if (group.find('@') != std::string::npos) {
    source = group.substr(0, group.find('@'));
    group = group.substr(group.find('@') + 1);
  }
  if (!StartSockets()) return Fail("the socket library did not start"), 1;
  if (!o.multicast.empty() && inet_addr(group.c_str()) == INADDR_NONE)
    return Fail("not an IPv4 group address: " + group), 1;
  ReceiveSettings settings;
  if (!ParseReceiveSettings(o, source, &settings)) return 1;
  if (!o.out.empty()) {
    if (!MakeDirectory(o.out)) return 1;
    PointLogsAt(o.out);
  }
  // A service manager stops with SIGTERM: it ends the run as an interrupt does, with the
  // outputs written.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  auto start = std::chrono::steady_clock::now();

  std::string error;
  Host host;
  FlowControl flow;
  SampleRecorder recorder;
  host.SetAddress(o.address);
  if (!host.Load(&error)) return Fail(error), 1;
  if (o.ulProgram != 0 && !host.SetProgram(o.ulProgram, &error)) return Fail(error), 1;
#ifndef _WIN32
  std::snprintf(g_szRegistryToRemove, sizeof g_szRegistryToRemove, "%s", host.TemporaryRegistry().c_str());
#endif
  HRESULT hr = S_OK;
  std::string kind;
  // An address is opened as a player opens it: no callback, so the filter runs as a live
  // source that asks nobody to pause the sender.
  if (o.address.empty()) host.Control()->SetCallback(&flow);
  if (!ApplyReceiveSettings(host, o, settings)) return 1;
  if (!o.address.empty()) {
    g_bWaitingForFirstBytes = 1;
    if (g_bInterrupted) OnInterrupt(SIGINT);
    const bool bOpened = host.OpenAddress(&kind, &error);
    g_bWaitingForFirstBytes = 0;
    if (!bOpened) return Fail(error), 1;
    std::printf("opened %s through %s\n", o.address.c_str(),
                host.UsedProtocolRegistration() ? "the source filter registered for udp" : "the Quillcast class");
  } else if (!header.empty()) {
    hr = host.Control()->Vod_Init(reinterpret_cast<BYTE*>(&header[0]), ULONG(header.size()));
    kind = StreamKind(header);
  } else if (o.bLiveAudio) {
    hr = host.Control()->Vod_Init(nullptr, 99);
    kind = "live audio (IMA ADPCM datagrams)";
  } else {
    hr = host.Control()->Vod_Init(reinterpret_cast<BYTE*>(&format), 0);
    kind = "wave audio (IMA ADPCM datagrams)";
  }
  if (hr == VFW_E_NOT_FOUND)
    return Fail("program " + std::to_string(o.ulProgram) + " is not in the stream's program table"), 1;
  if (FAILED(hr)) return Fail("the filter refused to initialise the stream"), 1;
  WarnOfHeaderlessStreams(host);

  WORD wCurrent = 0;
  host.Control()->GetPort(&wCurrent);
  WORD wWanted = o.nPort > 0 ? WORD(o.nPort) : wGroupPort;
  // The filter shares a group's port with other receivers of the group on this host.
  const bool bShared = !o.multicast.empty() && (ntohl(inet_addr(group.c_str())) & 0xF0000000u) == 0xE0000000u;
  if (wWanted != 0 && wWanted != wCurrent && !(bShared ? CanSharePort(wWanted) : IsPortFree(wWanted)))
    return Fail("port " + std::to_string(wWanted) + " is in use"), 1;
  if (!o.multicast.empty()) {
    const ULONG ulGroup = ULONG(inet_addr(group.c_str()));
    // SetMultiCast has no result: the join is tried first, so that a refusal is an error here.
    if (bShared && !CanJoinGroup(ulGroup, settings.ulInterface, settings.sources, settings.bBlock))
      return Fail("the system refused to join " + o.multicast +
                  (settings.sources.empty() ? std::string()
                   : settings.bBlock        ? " blocking sources"
                                            : " for sources") +
                  (o.iface.empty() ? std::string() : " on interface " + o.iface) +
                  " (no such interface, or source-specific joins not supported?)"),
             1;
    host.Config()->SetMultiCast(ulGroup, wGroupPort);
  } else if ((o.nPort > 0 && wWanted != wCurrent) || settings.ulInterface != 0) {
    host.Config()->SetMultiCast(0, wWanted != 0 ? wWanted : wCurrent);  // rebinds, joins no group
  }
  WORD wPort = 0;
  if (!CheckFilterPort(host, &wPort)) return 1;

  if (o.out.empty()) {
    recorder.CountOnly();
  } else if (!recorder.Open(o.out, &error)) {
    return Fail(error), 1;
  }
  if (!host.ConnectPins(&recorder, o.bPes, &error)) return Fail(error), 1;
  if (!o.record.empty()) host.Config()->StartRecord(o.record.c_str());
  if (!host.Run(&error)) return Fail(error), 1;
  LetTheLoopStart();
  std::printf("listening on UDP port %u\n", unsigned(wPort));
  std::fflush(stdout);

  const bool bProgress = IsTerminal();
  const auto receiving = std::chrono::steady_clock::now();
  auto nextProgress = receiving;
  using Clock = std::chrono::steady_clock;
  auto after = [](double dSeconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
  };
  while (!g_bInterrupted) {
    if (o.dSeconds > 0 && SecondsSince(start) >= o.dSeconds) break;
    const bool bIdleWatch = o.dIdle > 0 && recorder.TotalSamples() > 0;
    if (bIdleWatch &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - recorder.LastSampleTime()).count() >= o.dIdle)
      break;
    if (bProgress && std::chrono::steady_clock::now() >= nextProgress) {
      nextProgress += std::chrono::seconds(1);
      STREAM_STATISTICS progress;
      if (ReadStatistics(host.Statistics(), &progress)) {
        std::fprintf(stderr, "\r%s%s", ProgressLine(progress, SecondsSince(receiving)).c_str(),
                     flow.IsPaused() ? " (pause asked)" : "");
      }
    }
    // Asleep until the next check that can be due, a quarter of a second at most: an
    // interrupt may land on any thread of the process, so it is seen at the next check. A
    // sample that comes meanwhile only moves the idle end later.
    Clock::time_point wake = Clock::now() + std::chrono::milliseconds(250);
    if (o.dSeconds > 0) wake = std::min(wake, start + after(o.dSeconds));
    if (bIdleWatch) wake = std::min(wake, recorder.LastSampleTime() + after(o.dIdle));
    if (bProgress) wake = std::min(wake, nextProgress);
    std::this_thread::sleep_until(wake);
  }
  if (bProgress) std::fprintf(stderr, "\n");

  host.Stop();
  STREAM_STATISTICS stats;
  const bool bStats = ReadStatistics(host.Statistics(), &stats);
  host.Close();
  if (!recorder.Finish(&error)) return Fail(error), 1;
  PrintSummary(kind, recorder, 0, flow, false, SecondsSince(start));
  const int nStatus = ReportStatistics(bStats ? &stats : nullptr, o.bStrict);
  // Nothing at all came: the wrong interface, a source that does not send, a port nobody
  // sends to.
  if (o.address.empty() && bStats && stats.ullDatagrams == 0 && stats.ullDrained == 0 && stats.ullFlowDropped == 0) {
    Fail("warning: no datagram arrived on UDP port " + std::to_string(unsigned(wPort)) +
         (o.multicast.empty() ? std::string() : " from " + o.multicast) +
         (o.iface.empty() ? std::string() : " on interface " + o.iface));
    if (o.bStrict) return 3;
  }
  return nStatus;
}

int RunSend(const Options& o) {
  std::string data;
  if (!ReadWholeFile(o.input, &data)) return 1;
  std::string host;
  WORD wPort = 0;
  if (!SplitHostPort(o.to, &host, &wPort)) return 1;
  std::string error;
  DatagramSender sender;
  if (!sender.Open(host, wPort, &error, o.from)) return Fail(error), 1;
  SendOptions send;
  send.nDatagramBytes = o.nDatagramBytes;
  send.dRate = o.dRate;
  uint64_t nDatagrams = 0;
  if (!SendDatagrams(sender, data, send, &nDatagrams, &error)) return Fail(error), 1;
  std::printf("datagrams sent: %llu (%llu bytes) to %s\n", static_cast<unsigned long long>(nDatagrams),
              static_cast<unsigned long long>(data.size()), o.to.c_str());
  return 0;
}

}  // namespace

// Exit codes: 2 for bad arguments, 1 for a run that failed, 0 for success. The last return needs
// no test because ParseOptions lets only three commands through.
int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (options.command == "demux") return RunDemux(options);
  if (options.command == "receive") return RunReceive(options);
  return RunSend(options);
}
