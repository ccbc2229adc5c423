// Test doubles and helpers for driving a real receiver over loopback UDP: a filter whose
// parser records every chunk window (and can hold the chunks to lower the free count), a
// counting application callback, a UDP sender and a reader of the main log.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/StatisticsSupport.h"
#include "delivery/SequentialAllocator.h"
#include "filter/StreamFilter.h"
#include "parser/StreamParserBase.h"
#include "receiver/StreamReceiver.h"

namespace receiver_test {

using Bytes = std::vector<BYTE>;
const LONG kChunk = CStreamReceiver::CHUNK_SIZE;

// Waits for a condition; the deadline only guards against hangs. It is long: under a
// thread sanitizer on a loaded two-core machine one receive pass has been seen to take
// seconds, and a guard that expires first fails a test whose event was still coming.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A file name in the temporary directory that no other test process uses at the same time:
// several build trees run these programs at once on one machine.
inline std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "quillcast-" + std::to_string(::getpid()) + "-" + name;
}

// A recognisable payload: every byte derives from the seed and its offset.
inline Bytes Pattern(size_t cb, unsigned seed) {
  Bytes data(cb);
  for (size_t i = 0; i < cb; ++i) data[i] = static_cast<BYTE>((seed * 131u + i * 7u + (i >> 8)) & 0xFF);
  return data;
}

// Parser double: records each window it is given, consumes it whole, and while holding
// keeps a reference on the chunk so that it does not return to the free list.
class RecordingParser : public CStreamParserBase {
 public:
  explicit RecordingParser(CParserCallback* pCallback) : CStreamParserBase(pCallback) {}
  ~RecordingParser() override { ReleaseHeld(); }

  HRESULT Init(const BYTE*, ULONG) override { return S_OK; }
  void SetReservedValue(LONG) override {}
  void SetFilter(CStreamFilter* pFilter) override { m_pFilter = pFilter; }
  void ResetTimeBase() override {}
  void AdjustTimeBase(LONG lTenths) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Shifts.push_back(lTenths);
  }
  void RefreshDeliveryModes() override {}
  HRESULT Parse(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed) override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      action.swap(m_AtNextWindow);
    }
    if (action) action();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Windows.emplace_back(pData, pData + cbData);
    if (m_bHold && cbData > 0) {
      CMediaSample* pChunk = m_pFilter->GetChunkAllocator()->SampleFromPointer(pData);
      pChunk->AddRef();
      m_Held.push_back(pChunk);
    }
    // With a tail to keep, the last bytes stay in the window like a packet not yet whole.
    *pcbConsumed = cbData > m_cbKeep ? cbData - m_cbKeep : 0;
    return S_OK;
  }
  void SetKeep(ULONG cbKeep) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_cbKeep = cbKeep;
  }

  // Runs the action once, on the worker, when the next window arrives and before it is
  // recorded. It sees what the loop had decided up to that window and nothing the loop does
  // after it; what it writes is visible once WindowCount() shows the window.
  void AtNextWindow(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AtNextWindow = std::move(action);
  }

  void SetHold(bool bHold) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bHold = bHold;
  }
  // Lets go of the oldest held chunks first, so the ring ahead of the receiver stays free.
  void ReleaseOldest(size_t n) {
    std::vector<CMediaSample*> released;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      for (size_t i = 0; i < n && !m_Held.empty(); ++i) {
        released.push_back(m_Held.front());
        m_Held.erase(m_Held.begin());
      }
    }
    for (CMediaSample* pChunk : released) pChunk->Release();
  }
  void ReleaseHeld() { ReleaseOldest(static_cast<size_t>(-1)); }
  size_t HeldCount() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Held.size();
  }
  std::vector<Bytes> Windows() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Windows;
  }
  size_t WindowCount() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Windows.size();
  }
  std::vector<LONG> Shifts() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Shifts;
  }

 private:
  std::mutex m_Mutex;
  bool m_bHold = false;
  ULONG m_cbKeep = 0;
  std::vector<CMediaSample*> m_Held;
  std::vector<Bytes> m_Windows;
  std::vector<LONG> m_Shifts;
  std::function<void()> m_AtNextWindow;
};

// The real filter with the parser double.
class TestFilter : public CStreamFilter {
 public:
  TestFilter(HRESULT* phr) : CStreamFilter(nullptr, phr) {}
  CStreamParserBase* CreateParser(CParserCallback* pCallback) override {
    m_pLastParser = new RecordingParser(pCallback);
    return m_pLastParser;
  }
  RecordingParser* Parser() { return m_pLastParser; }

 private:
  RecordingParser* m_pLastParser = nullptr;
};

class CountingCallback : public IVodCallback {
 public:
  HRESULT STDMETHODCALLTYPE Vod_TempPause() override {
    ++m_nPause;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Vod_Continue() override {
    ++m_nContinue;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Vod_RequestData(BYTE b1, BYTE b2, BYTE b3, LONG cbBytes) override {
    if (b1 != 1 || b2 != 1 || b3 != 0 || cbBytes != 32768) ++m_nBadRequest;
    ++m_nRequest;
    return S_OK;
  }
  std::atomic<int> m_nPause{0};
  std::atomic<int> m_nContinue{0};
  std::atomic<int> m_nRequest{0};
  std::atomic<int> m_nBadRequest{0};
};

// Sends datagrams to 127.0.0.1.
class UdpSender {
 public:
  UdpSender() : m_Socket(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int cbBuffer = 1 << 20;
    ::setsockopt(m_Socket, SOL_SOCKET, SO_SNDBUF, &cbBuffer, sizeof cbBuffer);
  }
  ~UdpSender() { ::close(m_Socket); }
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  bool Send(WORD wPort, const Bytes& data, ULONG ulAddress = htonl(INADDR_LOOPBACK)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wPort);
    to.sin_addr.s_addr = ulAddress;
    return ::sendto(m_Socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }

 private:
  int m_Socket;
};

// The main log of this test program, read from a mark onwards.
class LogReader {
 public:
  LogReader() : m_Path(Directory() + "/quillcast.ini"), m_Mark(Size()) {}
  static std::string Directory() {
    const char* pszDir = std::getenv("QUILLCAST_LOG_DIR");
    return pszDir && *pszDir ? pszDir : ".";
  }
  void Mark() { m_Mark = Size(); }
  std::vector<std::string> LinesSinceMark() const {
    std::ifstream file(m_Path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(m_Mark));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
      while (!line.empty() && (line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : LinesSinceMark()) n += line == text ? 1 : 0;
    return n;
  }

 private:
  size_t Size() const {
    std::ifstream file(m_Path, std::ios::binary | std::ios::ate);
    return file ? static_cast<size_t>(file.tellg()) : 0;
  }
  std::string m_Path;
  size_t m_Mark;
};

// A test filter, initialised and ready to run; everything is torn down at the end.
class FilterHarness {
 public:
  struct Options {
    BYTE* pInit = nullptr;  // as for Vod_Init: nothing and 0 for the stream loops
    ULONG cbInit = 0;
    bool bPull = false;
    bool bTimeBase = false;
    bool bCallback = true;
    bool bInit = true;  // false: Vod_Init is never called, the pool stays uncommitted
  };
  FilterHarness() : FilterHarness(Options()) {}
  explicit FilterHarness(const Options& options) {
    BYTE* pInit = options.pInit;
    ULONG cbInit = options.cbInit;
    bool bPull = options.bPull;
    bool bTimeBase = options.bTimeBase;
    HRESULT hr = S_OK;
    m_pFilter = new TestFilter(&hr);
    m_pFilter->NonDelegatingAddRef();
    if (options.bCallback) m_pFilter->SetCallback(&m_Callback);
    if (bPull) m_pFilter->SetPullMode();
    if (bTimeBase) m_pFilter->EnableTimeBaseAdjust();
    if (options.bInit) m_hrInit = m_pFilter->Vod_Init(pInit, cbInit);
  }
  ~FilterHarness() {
    if (Parser()) Parser()->AtNextWindow(nullptr);  // it may refer to the test's locals
    if (Parser()) Parser()->SetHold(false);
    m_pFilter->Stop();
    if (Parser()) Parser()->ReleaseHeld();
    m_pFilter->Vod_Close();
    m_pFilter->NonDelegatingRelease();
  }
  FilterHarness(const FilterHarness&) = delete;
  FilterHarness& operator=(const FilterHarness&) = delete;

  // Starts receiving and waits until the receive mode has finished its start-up.
  void Start() {
    LONG nStarts = Receiver()->GetModeStarts();
    m_pFilter->Pause();
    ASSERT_TRUE(WaitFor([&] { return Receiver()->GetModeStarts() > nStarts; })) << "the receive mode did not start";
  }
  // Free chunks as the allocator counts them.
  LONG FreeCount() {
    LONG lFree = -1;
    static_cast<IMemAllocatorCallbackTemp*>(m_pFilter->GetChunkAllocator())->GetFreeCount(&lFree);
    return lFree;
  }
  // Waits until the receiver holds its next chunk while the parser holds what it holds.
  bool WaitIdle() {
    return WaitFor([&] { return FreeCount() == 40 - static_cast<LONG>(Parser()->HeldCount()) - 1; });
  }
  // Sends one datagram and waits until the parser has seen one more window.
  bool SendAndWaitWindow(const Bytes& data) {
    size_t nBefore = Parser()->WindowCount();
    if (!m_Sender.Send(Port(), data)) return false;
    return WaitFor([&] { return Parser()->WindowCount() > nBefore; });
  }
  // Sends one datagram and waits until flow control has thrown one more away.
  bool SendAndWaitDiscard(const Bytes& data) {
    LONG nBefore = Receiver()->GetDiscardedDatagrams();
    if (!m_Sender.Send(Port(), data)) return false;
    return WaitFor([&] { return Receiver()->GetDiscardedDatagrams() > nBefore; });
  }

  TestFilter* Filter() { return m_pFilter; }
  RecordingParser* Parser() { return m_pFilter->Parser(); }
  CStreamReceiver* Receiver() { return m_pFilter->GetReceiver(); }
  WORD Port() { return Receiver()->GetPort(); }
  CountingCallback& Callback() { return m_Callback; }
  UdpSender& Sender() { return m_Sender; }
  HRESULT InitResult() const { return m_hrInit; }
  // The counts through the filter's IStreamStatistics, as an application reads them.
  STREAM_STATISTICS Statistics() { return test_support::ReadFilterStatistics(m_pFilter); }

 private:
  CountingCallback m_Callback;
  UdpSender m_Sender;
  TestFilter* m_pFilter = nullptr;
  HRESULT m_hrInit = E_FAIL;
};

}  // namespace receiver_test
