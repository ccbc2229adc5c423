// Helpers for the fault and load tests: a stream whose payloads are known, an application
// callback that a sender obeys, a loopback UDP sender, a guard that turns a hang into a
// clear failure, and counts of the process's threads.
#pragma once
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <quillcast/quillcast.h>

#include "streams/StreamWriter.h"

namespace faults {

using streams::Bytes;
const size_t kChunkBytes = 32768;

// A program stream with one MPEG-2 video stream (0xE0) and one MPEG audio stream (0xC0):
// the first packet of each opens with the headers that detection needs, the rest carry
// payloads of pseudo-random bytes without start codes. Padded with filler to whole chunks
// and one chunk more, so that every packet is followed by the bytes the parser needs to
// see it complete.
struct KnownStream {
  Bytes bytes;
  size_t cbPackets = 0;            // the bytes before the filler
  std::map<BYTE, Bytes> payloads;  // by stream id, concatenated in stream order
};

inline Bytes PayloadBytes(std::mt19937& random, size_t cb) {
  Bytes out(cb);
  // Values 0x10 and up never form the 00 00 01 prefix.
  for (auto& b : out) b = static_cast<uint8_t>(0x10 + random() % 0xF0);
  return out;
}

inline KnownStream MakeProgramStream(size_t cbApproximate, unsigned seed) {
  std::mt19937 random(seed);
  KnownStream stream;
  streams::SequenceHeaderFields sequence;
  const Bytes videoStart = streams::Concat(
      {streams::SequenceHeader(sequence), streams::SequenceExtension(), streams::PictureStart(), PayloadBytes(random, 300)});
  // Two frames of 576 bytes (Layer II, 192 kbit/s, 48 kHz): the second header confirms
  // the first.
  const Bytes audioStart = streams::Concat(
      {streams::AudioFrameHeader(), PayloadBytes(random, 572), streams::AudioFrameHeader(), PayloadBytes(random, 400)});

  auto addPacket = [&](BYTE bStreamId, const Bytes& payload, uint64_t pts) {
    streams::PesOptions options;
    options.pts = pts;
    streams::Append(stream.bytes, streams::PesPacket(bStreamId, payload, options));
    streams::Append(stream.payloads[bStreamId], payload);
  };

  streams::Append(stream.bytes, streams::PackHeader(0, 0));
  addPacket(0xE0, videoStart, 90000);
  addPacket(0xC0, audioStart, 90000);
  for (uint64_t pts = 93600; stream.bytes.size() < cbApproximate; pts += 3600) {
    streams::Append(stream.bytes, streams::PackHeader(0, pts));
    addPacket(0xE0, PayloadBytes(random, 1500 + random() % 3000), pts);
    addPacket(0xC0, PayloadBytes(random, 200 + random() % 900), pts);
  }
  stream.cbPackets = stream.bytes.size();
  const size_t cbPadded = (stream.bytes.size() / kChunkBytes + 2) * kChunkBytes;
  stream.bytes.resize(cbPadded, 0x55);
  return stream;
}

// The application's callback: counts the calls and tells an obedient sender to hold off.
class SenderControl : public IVodCallback {
 public:
  HRESULT STDMETHODCALLTYPE Vod_TempPause() override {
    ++m_nPauses;
    m_bPaused = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Vod_Continue() override {
    ++m_nContinues;
    m_bPaused = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Vod_RequestData(BYTE, BYTE, BYTE, LONG) override {
    ++m_nRequests;
    return S_OK;
  }
  bool IsPaused() const { return m_bPaused; }
  int Pauses() const { return m_nPauses; }
  int Continues() const { return m_nContinues; }

 private:
  std::atomic<bool> m_bPaused{false};
  std::atomic<int> m_nPauses{0};
  std::atomic<int> m_nContinues{0};
  std::atomic<int> m_nRequests{0};
};

// Bytes waiting in the receive queue of the UDP socket bound to the port, or -1 when no such
// socket exists (from /proc/net/udp: "sl local_address rem_address st tx_queue:rx_queue").
inline long ReceiveQueueBytes(WORD wPort) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  char szPort[8];
  std::snprintf(szPort, sizeof szPort, ":%04X", wPort);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, szPort) != 0) continue;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
  }
  return -1;
}

// Sends datagrams to 127.0.0.1 on its own thread. Obedient: waits while the application
// callback says pause, and sends the next datagram only once the filter's socket has taken
// the last one, so that nothing is ever lost in the kernel. Flooding: sends as fast as the
// kernel takes them, paying no attention to anything.
class LoopbackSender {
 public:
  // Steady: one datagram every 2 ms, paying no attention to the filter.
  enum class Pacing { Obedient, Steady, Flood };

  LoopbackSender() : m_Socket(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~LoopbackSender() {
    Stop();
    if (m_Socket >= 0) ::close(m_Socket);
  }

  void SetPort(WORD wPort) { m_wPort = wPort; }

  // Sends the datagrams in order; with bRepeat from the start again until stopped. A gap
  // index, when set, is a point at which the sender stops for gapMilliseconds.
  void Start(std::vector<Bytes> datagrams, Pacing pacing, const SenderControl* pControl, bool bRepeat = false,
             size_t gapIndex = SIZE_MAX, int gapMilliseconds = 0) {
    Stop();
    m_bStop = false;
    m_bDone = false;
    m_nSent = 0;
    m_Thread = std::thread([=, datagrams = std::move(datagrams)] {
      size_t i = 0;
      bool bGapDone = false;
      while (!m_bStop) {
        if (i == datagrams.size()) {
          if (!bRepeat || datagrams.empty()) break;
          i = 0;
        }
        if (i == gapIndex && !bGapDone) {
          std::this_thread::sleep_for(std::chrono::milliseconds(gapMilliseconds));
          bGapDone = true;
        }
        if (pacing == Pacing::Obedient) {
          if (pControl && pControl->IsPaused()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          const long cbQueued = ReceiveQueueBytes(m_wPort.load());
          if (cbQueued != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
          }
        }
        if (pacing == Pacing::Steady) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        SendOne(datagrams[i]);
        ++i;
        ++m_nSent;
      }
      m_bDone = true;
    });
  }

  void Stop() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
  }

  bool WaitUntilDone(int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!m_bDone) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  size_t Sent() const { return m_nSent; }

  void SendOne(const Bytes& datagram) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_wPort.load());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(m_Socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int m_Socket;
  std::atomic<WORD> m_wPort{0};
  std::thread m_Thread;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bDone{false};
  std::atomic<size_t> m_nSent{0};
};

// Cuts bytes into datagrams of cb bytes (the last one may be shorter).
inline std::vector<Bytes> Datagrams(const Bytes& bytes, size_t cb) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < bytes.size(); i += cb) {
    out.emplace_back(bytes.begin() + ptrdiff_t(i), bytes.begin() + ptrdiff_t(std::min(bytes.size(), i + cb)));
  }
  return out;
}

// Runs an operation that must return; a hang is a deadlock that no test can recover from,
// so the program ends with the operation's name rather than waiting for the runner's limit.
inline void MustReturn(const char* pszWhat, const std::function<void()>& operation, int seconds = 30) {
  std::packaged_task<void()> task(operation);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %d s: deadlock\n", pszWhat, seconds);
    std::fflush(stderr);
    std::abort();
  }
  runner.join();
  done.get();
}

// The calling thread's id as /proc/self/task lists it.
inline pid_t CurrentTaskId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

inline bool TaskExists(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

inline int ThreadCount() {
  int n = 0;
  if (DIR* pDir = opendir("/proc/self/task")) {
    while (dirent* pEntry = readdir(pDir)) {
      if (pEntry->d_name[0] != '.') ++n;
    }
    closedir(pDir);
  }
  return n;
}

// Waits for a condition; the deadline only guards against hangs.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace faults
