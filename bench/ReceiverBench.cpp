#include "ReceiverBench.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One line of /proc/net/udp: the sockets of this network namespace.
struct UdpSocket {
  bool bFound = false;
  // Names the socket for the later lookups, so that they follow this one socket and not another
  // bound to the same port.
  unsigned long long nInode = 0;
  unsigned long long nReceiveQueue = 0;  // bytes waiting to be read
  unsigned long long nDrops = 0;
};

// By port when nInode is 0 (the first socket bound to it), else by inode.
UdpSocket ReadUdpSocket(int nPort, unsigned long long nInode) {
  // Returned with bFound false when no line matches, and also when the file cannot be opened,
  // since getline then fails at once.
  UdpSocket found;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // Thirteen columns parted by spaces, the drop count last; a line with fewer is passed over
    // rather than half used.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long long nLineInode = 0;
    std::string references, pointer;
    unsigned long long nDrops = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          nLineInode >> references >> pointer >> nDrops))
      continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The address is written as hexadecimal address:port, so 138C after the colon is port 5004.
    int nLinePort = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    if (nInode ? nLineInode != nInode : nLinePort != nPort) continue;
    size_t queueColon = queues.find(':');
    found.bFound = true;
    found.nInode = nLineInode;
    // The column holds the send queue and the receive queue as two hexadecimal numbers, "tx:rx";
    // the part after the colon is the receive side.
    found.nReceiveQueue = queueColon == std::string::npos ? 0 : std::strtoull(queues.c_str() + queueColon + 1, nullptr, 16);
    found.nDrops = nDrops;
    return found;
  }
  return found;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  // A file that is missing counts as 0 bytes, so a poller may ask before the receiver has made it.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The bytes of the files in a directory whose names end in the suffix.
// The payload bytes of every pin in quillcast's summary: "  pin N NAME TYPE: S samples, B bytes".
uint64_t SummaryBytes(const std::string& summary) {
  uint64_t nBytes = 0;
  for (size_t at = summary.find("\n  pin "); at != std::string::npos; at = summary.find("\n  pin ", at + 1)) {
    const size_t end = summary.find('\n', at + 1);
    const std::string line = summary.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    const size_t colon = line.rfind(": ");
    unsigned long long nSamples = 0, nPinBytes = 0;
    if (colon != std::string::npos &&
        std::sscanf(line.c_str() + colon, ": %llu samples, %llu bytes", &nSamples, &nPinBytes) == 2)
      nBytes += nPinBytes;
  }
  return nBytes;
}

// The bytes of the files in a directory whose names end in the suffix.
uint64_t BytesOfFiles(const std::string& directory, const std::string& suffix) {
  uint64_t n = 0;
  if (DIR* pDir = opendir(directory.c_str())) {
    while (dirent* pEntry = readdir(pDir)) {
      std::string name = pEntry->d_name;
      // The length test comes first: for a name shorter than the suffix the subtraction would wrap
      // around.
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        n += FileSize(directory + "/" + name);
    }
    closedir(pDir);
  }
  return n;
}

// The run's directories hold plain files and at most one level of directories.
void RemoveTree(const std::string& path) {
  if (DIR* pDir = opendir(path.c_str())) {
    while (dirent* pEntry = readdir(pDir)) {
      std::string name = pEntry->d_name;
      // Without this skip the recursion would go into the directory itself and up into its parent,
      // deleting files outside the run.
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st;
      // lstat does not follow symbolic links, so a link to a directory is itself unlinked and the
      // directory it points to stays as it was.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveTree(child);
      else unlink(child.c_str());
    }
    closedir(pDir);
  }
  // Comes last because rmdir removes only an empty directory.
  rmdir(path.c_str());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, which callers treat like a file with no
  // text yet.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last nLines lines of a text that ends in a newline. It steps back over nLines + 1 newlines,
// the first being the one that ends the last line: "a\nb\nc\n" with 2 stops at the newline after
// "a" and returns "b\nc\n". A text with too few newlines comes back whole.
std::string Tail(const std::string& text, size_t nLines) {
  size_t position = text.size();
  for (size_t n = 0; n <= nLines && position > 0; n++) {
    size_t found = text.rfind('\n', position - 1);
    if (found == std::string::npos) return text;
    position = found;
    if (n == nLines) return text.substr(position + 1);
  }
  return text;
}

// Starts args[0], looked up on the PATH when it has no slash, and returns its pid or -1. The
// argument vector points into the strings of args, which must stay unchanged during the call.
// Standard input is /dev/null, and both output files are emptied first.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A shell that started the benchmark in the background may have left these ignored.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The set of default signals has no effect unless this flag is set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Errors come back as the return value, and pid may hold anything after a failure, so it is set
  // to -1 again for the caller's test.
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Reaps the child within the time, else (if bKill) kills it; its resource use in pUsage.
bool Reap(pid_t pid, double dSeconds, rusage* pUsage, int* pStatus, bool bKill) {
  // Polls with WNOHANG every 10 ms, since wait4 has no time limit of its own. True means that the
  // child ended by itself in time. After a kill the answer is false, yet the child is reaped and
  // pUsage and pStatus are filled.
  const auto start = Clock::now();
  for (;;) {
    pid_t done = wait4(pid, pStatus, WNOHANG, pUsage);
    if (done == pid) return true;
    if (done < 0) return false;
    if (SecondsSince(start) > dSeconds) {
      if (!bKill) return false;
      kill(pid, SIGKILL);
      // Waiting without a limit is fine here because SIGKILL cannot be caught or ignored; it also
      // collects the dead child and its figures.
      wait4(pid, pStatus, 0, pUsage);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The receive buffer of a child's socket, read through a copy of its descriptor (pidfd_getfd,
// Linux 5.6: a parent may take its child's). -1 where the kernel or the C library cannot.
int64_t SocketBufferOf(pid_t pid, unsigned long long nInode) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  const std::string wanted = "socket:[" + std::to_string(nInode) + "]";
  int nTarget = -1;
  if (DIR* pDir = opendir(directory.c_str())) {
    while (dirent* pEntry = readdir(pDir)) {
      char link[64];
      ssize_t n = readlink((directory + "/" + pEntry->d_name).c_str(), link, sizeof link);
      if (n > 0 && std::string(link, static_cast<size_t>(n)) == wanted) {
        nTarget = std::atoi(pEntry->d_name);
        break;
      }
    }
    closedir(pDir);
  }
  if (nTarget < 0) return -1;
  const int nPidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (nPidFd < 0) return -1;
  const int nCopy = static_cast<int>(syscall(SYS_pidfd_getfd, nPidFd, nTarget, 0));
  close(nPidFd);
  if (nCopy < 0) return -1;
  int cbBuffer = 0;
  socklen_t cbValue = sizeof cbBuffer;
  const int64_t nResult = getsockopt(nCopy, SOL_SOCKET, SO_RCVBUF, &cbBuffer, &cbValue) == 0 ? cbBuffer : -1;
  close(nCopy);
  return nResult;
#else
  (void)pid;
  (void)nInode;
  return -1;
#endif
}

// True also means that the child is reaped: its pid may then be used again by the system, so the
// caller must not signal or wait for it any more.
bool Exited(pid_t pid, rusage* pUsage, int* pStatus) { return wait4(pid, pStatus, WNOHANG, pUsage) == pid; }

// Every datagram at its own time from the start, however late the one before went out; a
// late wake-up sends the datagrams due at once rather than stretch the run.
SenderFigures Send(const std::vector<uint8_t>& stream, size_t cbDatagram, uint64_t nDatagrams,
                   double dBytesPerSecond, int nPort) {
  SenderFigures figures;
  int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(nPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing. It fixes the destination for plain send calls and lets
  // a closed port on the other side show up as an error of a later send.
  if (nSocket < 0 || connect(nSocket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (nSocket >= 0) close(nSocket);
    figures.bFailed = true;
    return figures;
  }
  // On time on a busy machine: wake-ups without the timer's slack, and, where allowed, a
  // real-time priority. The thread sleeps between datagrams, so it takes little from others.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  int nPolicy = SCHED_OTHER;
  sched_param oldParam{};
  pthread_getschedparam(pthread_self(), &nPolicy, &oldParam);
  sched_param fifo{};
  fifo.sched_priority = 10;
  // Needs a privilege that many users lack; a refusal is no failure and is just reported in
  // bRealTime.
  figures.bRealTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  // Sized before the clock starts, so that storing a figure does not allocate between two sends.
  std::vector<float> lateness(nDatagrams);
  // Example: 1316-byte datagrams at 1,000,000 bytes/s (8 Mbit/s) are 1,316,000 ns apart.
  const double dPeriodNs = 1e9 * static_cast<double>(cbDatagram) / dBytesPerSecond;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int64_t nStartNs = static_cast<int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec;
  int64_t nLastNs = nStartNs;
  uint64_t k = 0;
  for (; k < nDatagrams; k++) {
    // Multiplied out from the start rather than added to the last due time, so that rounding does
    // not pile up over a long run.
    int64_t nDueNs = nStartNs + static_cast<int64_t>(dPeriodNs * static_cast<double>(k));
    timespec due{static_cast<time_t>(nDueNs / 1000000000), static_cast<long>(nDueNs % 1000000000)};
    // The time is absolute, so after a signal the same call goes on to the same moment; a moment
    // already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    nLastNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // In microseconds, and taken before the send, so the time spent inside send is not part of it.
    lateness[k] = static_cast<float>(static_cast<double>(nLastNs - nDueNs) / 1000.0);
    size_t offset = static_cast<size_t>(k) * cbDatagram;
    // The break leaves k at the number of datagrams sent: if the one with k = 10 fails, ten went
    // out, and the resize below drops its lateness entry.
    if (send(nSocket, stream.data() + offset, cbDatagram, 0) != static_cast<ssize_t>(cbDatagram)) {
      figures.bFailed = true;
      break;
    }
  }
  if (figures.bRealTime) pthread_setschedparam(pthread_self(), nPolicy, &oldParam);
  prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);  // back to the default
  close(nSocket);
  figures.nDatagrams = k;
  figures.nBytes = k * cbDatagram;
  // Spans the gaps between sends, not the datagrams: three datagrams 10 ms apart take 20 ms.
  figures.dSeconds = static_cast<double>(nLastNs - nStartNs) / 1e9;
  lateness.resize(static_cast<size_t>(k));
  if (!lateness.empty()) {
    std::sort(lateness.begin(), lateness.end());
    // With 150 entries this is index 148, as 148.5 is cut down; min keeps the index inside the
    // vector.
    figures.dLatenessP99Us = lateness[std::min(lateness.size() - 1, static_cast<size_t>(0.99 * lateness.size()))];
    figures.dLatenessMaxUs = lateness.back();
  }
  return figures;
}

// Numbers the run directories, so that one run does not meet the files of the run before.
int g_nRun = 0;

}  // namespace

const char* ReceiverName(Receiver receiver) {
  return receiver == Receiver::kQuillcast ? "quillcast receive" : "ffmpeg";
}

void RunReceiver(const ReceiverConfig& config, const ReceiverSetup& setup, const std::vector<uint8_t>& stream,
                 size_t cbDatagram, uint64_t nDatagrams, double dBytesPerSecond, uint64_t nExpectedBytes,
                 ReceiverRun* pRun) {
  *pRun = ReceiverRun();
  if (cbDatagram == 0 || nDatagrams * cbDatagram > stream.size()) {
    pRun->error = "the stream is shorter than the datagrams to send";
    return;
  }
  const std::string directory = setup.workDirectory + "/run-" + std::to_string(++g_nRun);
  const std::string out = directory + "/out";
  const std::string outPath = directory + "/stdout.txt";
  const std::string errPath = directory + "/stderr.txt";
  if (mkdir(directory.c_str(), 0755) != 0 || mkdir(out.c_str(), 0755) != 0) {
    pRun->error = "cannot make " + out;
    return;
  }
  const bool bQuillcast = config.receiver == Receiver::kQuillcast;
  std::vector<std::string> args;
  if (bQuillcast) {
    args = {setup.toolPath, "receive", "--header", setup.headerPath};
    if (!config.bNoOutputs) {
      args.push_back("--out");
      args.push_back(out);
    }
    if (config.cbSocketBuffer) {
      args.push_back("--buffer");
      args.push_back(std::to_string(config.cbSocketBuffer));
    }
  } else {
    std::string url = "udp://127.0.0.1:" + std::to_string(setup.nFfmpegPort) + "?overrun_nonfatal=1";
    if (config.cbSocketBuffer) url += "&buffer_size=" + std::to_string(config.cbSocketBuffer);
    if (config.nFifoPackets) url += "&fifo_size=" + std::to_string(config.nFifoPackets);
    args = {setup.ffmpegPath, "-nostdin", "-hide_banner", "-v", "verbose", "-i", url, "-c", "copy", "-f", "null", "-"};
  }
  const auto started = Clock::now();
  pid_t pid = Spawn(args, outPath, errPath);
  if (pid < 0) {
    pRun->error = std::string("cannot start ") + args[0];
    RemoveTree(directory);
    return;
  }
  rusage usage{};
  int nStatus = 0;
  bool bReaped = false;

  // Ready when its socket is bound; quillcast says so once its stream loop has started.
  int nPort = setup.nFfmpegPort;
  UdpSocket udp;
  for (const auto since = Clock::now(); !udp.bFound;) {
    if (bQuillcast) {
      std::string text = ReadText(outPath);
      unsigned nListening = 0;
      size_t at = text.find("listening on UDP port ");
      if (at != std::string::npos && std::sscanf(text.c_str() + at, "listening on UDP port %u", &nListening) == 1 &&
          text.find('\n', at) != std::string::npos)
        nPort = static_cast<int>(nListening);
      else
        nPort = 0;
    }
    if (nPort) udp = ReadUdpSocket(nPort, 0);
    if (udp.bFound) break;
    if ((bReaped = Exited(pid, &usage, &nStatus)) || SecondsSince(since) > 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!udp.bFound) {
    pRun->error = bReaped ? "the receiver ended before it listened" : "the receiver did not listen within 20 s";
    pRun->tail = Tail(ReadText(errPath) + ReadText(outPath), 8);
    if (!bReaped) {
      kill(pid, SIGKILL);
      Reap(pid, 10, &usage, &nStatus, true);
    }
    RemoveTree(directory);
    return;
  }

  pRun->sender = Send(stream, cbDatagram, nDatagrams, dBytesPerSecond, nPort);

  // Taken in: nothing left in the socket's queue, and the receiver's output has stopped
  // growing (quillcast's files; ffmpeg's progress lines, written only as packets pass). A
  // quillcast without outputs shows nothing as it goes: its socket's queue alone tells, and
  // the quiet time covers the chunks still in its data path (the part chunk after 0.5 s).
  uint64_t nProgress = ~0ULL;
  auto quietSince = Clock::now();
  for (const auto since = Clock::now(); SecondsSince(since) < 60;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    UdpSocket now = ReadUdpSocket(0, udp.nInode);
    if (!now.bFound) break;
    udp = now;
    uint64_t n = !bQuillcast ? FileSize(errPath) : config.bNoOutputs ? 0 : BytesOfFiles(out, ".es");
    if (n != nProgress || now.nReceiveQueue != 0) {
      nProgress = n;
      quietSince = Clock::now();
    } else if (SecondsSince(quietSince) >= 1.5) {
      break;
    }
  }
  UdpSocket last = ReadUdpSocket(0, udp.nInode);
  if (last.bFound) udp = last;
  pRun->nDrops = static_cast<int64_t>(udp.nDrops);
  // Read while the socket is open and long after the program set its size.
  pRun->nSocketBuffer = SocketBufferOf(pid, udp.nInode);

  // ffmpeg lets a read in progress be interrupted only by a second signal.
  if (!Exited(pid, &usage, &nStatus)) {
    const int nSignal = bQuillcast ? SIGINT : SIGTERM;
    kill(pid, nSignal);
    if (!Reap(pid, 0.5, &usage, &nStatus, false)) {
      kill(pid, nSignal);
      if (!Reap(pid, 60, &usage, &nStatus, true)) pRun->error = "the receiver did not stop within 60 s of the signal";
    }
  }
  pRun->dWallSeconds = SecondsSince(started);
  pRun->dCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  pRun->nSwitches = static_cast<uint64_t>(usage.ru_nvcsw) + static_cast<uint64_t>(usage.ru_nivcsw);

  const std::string errors = ReadText(errPath);
  if (bQuillcast) {
    const std::string summary = ReadText(outPath);
    pRun->nBytesOut = config.bNoOutputs ? SummaryBytes(summary) : BytesOfFiles(out, ".es");
    pRun->nBytesExpected = nExpectedBytes;
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
      pRun->error = "quillcast receive ended with status " + std::to_string(nStatus);
    // What the user sees: the summary's "socket receive buffer: N bytes granted by the system".
    size_t at = summary.rfind("socket receive buffer: ");
    unsigned long long nGranted = 0;
    if (at != std::string::npos && std::sscanf(summary.c_str() + at, "socket receive buffer: %llu bytes", &nGranted) == 1)
      pRun->nSocketBuffer = static_cast<int64_t>(nGranted);
  } else {
    // "[AVIOContext @ 0x...] Statistics: N bytes read, M seeks": what its UDP input delivered.
    size_t at = errors.rfind("Statistics: ");
    unsigned long long nRead = 0;
    if (at == std::string::npos || std::sscanf(errors.c_str() + at, "Statistics: %llu bytes read", &nRead) != 1)
      pRun->error = "ffmpeg gave no statistics of its input";
    pRun->nBytesOut = nRead;
    pRun->nBytesExpected = pRun->sender.nBytes;
    for (size_t p = errors.find("Circular buffer overrun"); p != std::string::npos;
         p = errors.find("Circular buffer overrun", p + 1))
      pRun->nOverruns++;
  }
  if (pRun->sender.bFailed && pRun->error.empty()) pRun->error = "a send failed";
  pRun->bLossless = pRun->error.empty() && pRun->nDrops == 0 && pRun->nOverruns == 0 &&
                    pRun->sender.nDatagrams == nDatagrams && pRun->nBytesOut == pRun->nBytesExpected;
  if (!pRun->bLossless) pRun->tail = Tail(errors + ReadText(outPath), 6);
  RemoveTree(directory);
}

}  // namespace bench
