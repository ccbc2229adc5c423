/*
 * Sends datagrams over loopback to a running filter at a set rate and works out throughput, loss,
 * CPU cost and delay. LoopbackRun builds the graph, sends on its own thread while noting each send
 * time, and waits until the sinks fall quiet. Meanwhile DelayObserver records, on the delivering
 * threads, when each sample came out and the first 16 bytes of its chunk. Those bytes are
 * afterwards looked up among the datagrams sent, which pairs a sample with its send time. The
 * allocator must be set before the graph runs, and stamps are read only after the quiet period.
 */
#include "LoopbackBench.h"

#include <baseclasses/streams.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ReleasingSink.h"
#include "delivery/SequentialAllocator.h"
#include "filter/StreamFilter.h"
#include "graph/FilterGraph.h"
#include "receiver/StreamReceiver.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

const size_t kChunkBytes = 32768;
const size_t kHeaderBytes = 65536;

// Send times and sample stamps both come from this conversion of the same steady clock, so they
// can be subtracted directly.
int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double ProcessCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The first 16 bytes of a datagram: every datagram of a program stream starts with a pack
// header whose clock reference tells it from the others.
struct DatagramKey {
  uint64_t a;
  uint64_t b;
  bool operator==(const DatagramKey& o) const { return a == o.a && b == o.b; }
};

// Collisions are harmless: the map settles them with operator==, which compares all 16 bytes.
struct DatagramKeyHash {
  size_t operator()(const DatagramKey& k) const { return std::hash<uint64_t>()(k.a * 31 + k.b); }
};

// Needs 16 readable bytes at p. memcpy avoids any alignment demand, and byte order does not matter
// because keys are only compared within this process.
DatagramKey KeyAt(const BYTE* p) {
  DatagramKey key;
  std::memcpy(&key.a, p, 8);
  std::memcpy(&key.b, p + 8, 8);
  return key;
}

// Stamps every sample with its time and the first bytes of the chunk that holds its last
// byte (which name the datagram that landed there), into records made before the run, so
// that stamping allocates nothing. The chunk is read while the sample is out: the receiver
// fills it again only a whole ring of datagrams later.
class DelayObserver : public CSampleObserver {
 public:
  struct Stamp {
    int64_t nTime;
    bool bKnown;
    DatagramKey key;
  };

  // Allocates all records up front. For 100 chunks the caller asks for 3276800 / 16 + 1024 =
  // 205824 of them.
  DelayObserver(size_t nCapacity) : m_Stamps(nCapacity) {}
  // Until this is called the pointer is null and samples are stamped with bKnown false.
  void SetAllocator(CSequentialAllocator* pAllocator) { m_pAllocator = pAllocator; }

  void OnSample(int, IMediaSample* pSample) override {
    // The clock is read first, so that the lookup below does not add to the measured delay.
    int64_t nNow = Nanoseconds(Clock::now());
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    LONG cb = pSample->GetActualDataLength();
    Stamp stamp{nNow, false, {0, 0}};
    // The last byte decides, since the sample could not be complete before that byte arrived. A
    // sample of 20000 bytes from offset 20000 of a chunk ends at 39999, which is offset 7231 of
    // the next chunk, so the later datagram is named.
    CMediaSample* pChunk = cb > 0 && m_pAllocator ? m_pAllocator->SampleFromPointer(p + cb - 1) : nullptr;
    BYTE* pChunkStart = nullptr;
    if (pChunk && SUCCEEDED(pChunk->GetPointer(&pChunkStart)) && pChunkStart) {
      stamp.bKnown = true;
      stamp.key = KeyAt(pChunkStart);
    }
    // Each call gets an index of its own, so pins delivering on different threads never write the
    // same record. Beyond the capacity the count still rises but the stamp is dropped.
    size_t n = m_nStamps.fetch_add(1, std::memory_order_relaxed);
    if (n < m_Stamps.size()) m_Stamps[n] = stamp;
  }

  // Call it once deliveries have stopped: an index is counted before its record is written. The
  // minimum discards counts beyond the capacity.
  std::vector<Stamp> Stamps() const {
    size_t n = std::min(m_nStamps.load(), m_Stamps.size());
    return std::vector<Stamp>(m_Stamps.begin(), m_Stamps.begin() + static_cast<ptrdiff_t>(n));
  }

 private:
  CSequentialAllocator* m_pAllocator = nullptr;
  std::vector<Stamp> m_Stamps;
  std::atomic<size_t> m_nStamps{0};
};

// Picks the nearest rank from a sorted copy, without interpolating. For 10 values, 0.5 gives 0.5 *
// 9 + 0.5 = 5 and 0.99 gives 9.41, so indexes 5 and 9.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

bool LoopbackRun(const std::vector<uint8_t>& stream, size_t nChunks, double dRate, uint64_t nExpectedBytes,
                 LoopbackResult* pResult, std::string* pError) {
  // The header is needed even for a short run: one chunk still requires 65536 bytes.
  if (stream.size() < std::max(kHeaderBytes, nChunks * kChunkBytes)) {
    *pError = "the stream is too short";
    return false;
  }
  // Generous: a pin hands out at most one sample per packet of at least a few bytes.
  DelayObserver observer(nChunks * kChunkBytes / 16 + 1024);
  HRESULT hr = S_OK;
  CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
  if (!pUnknown || FAILED(hr)) {
    *pError = "cannot create the filter";
    return false;
  }
  CStreamFilter* pFilter = static_cast<CStreamFilter*>(pUnknown);
  pFilter->NonDelegatingAddRef();
  CFilterGraph* pGraph = nullptr;
  std::vector<CReleasingSink*> sinks;
  int nSocket = -1;
  bool bOk = false;
  // Runs once; a break from any failing step leads to the shared cleanup below, and bOk turns true
  // only at the very end.
  do {
    std::vector<BYTE> header(stream.begin(), stream.begin() + kHeaderBytes);
    if (FAILED(pFilter->Vod_Init(header.data(), static_cast<ULONG>(header.size())))) {
      *pError = "the filter detected no streams";
      break;
    }
    observer.SetAllocator(pFilter->GetChunkAllocator());
    WORD wPort = 0;
    pFilter->GetPort(&wPort);
    if (wPort == 0 || FAILED(CFilterGraph::Create(&pGraph)) ||
        FAILED(pGraph->AddFilter(static_cast<IBaseFilter*>(pFilter), L"source"))) {
      *pError = "no port or no graph";
      break;
    }
    bool bConnected = true;
    for (int n = 0; n < pFilter->GetPinCount() && bConnected; n++) {
      CReleasingSink* pSink = CReleasingSink::Create(n, &observer);
      // Leaves fewer sinks than pins, which the size comparison after the loop reports as a
      // failure.
      if (!pSink) break;
      sinks.push_back(pSink);
      std::wstring name = L"sink " + std::to_wstring(n);
      bConnected = SUCCEEDED(pGraph->AddFilter(pSink, name.c_str())) &&
                   SUCCEEDED(pGraph->ConnectDirect(pFilter->GetPin(n), pSink->InputPin(), nullptr));
    }
    if (!bConnected || sinks.size() != static_cast<size_t>(pFilter->GetPinCount()) || FAILED(pGraph->Run())) {
      *pError = "cannot connect and run the pins";
      break;
    }
    // The stream loop drains its socket as it starts; send only after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    nSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (nSocket < 0) {
      *pError = "cannot open a socket";
      break;
    }

    std::vector<int64_t> sendTimes(nChunks);
    const double dCpuStart = ProcessCpuSeconds();
    const double dSenderCpuStart = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / dRate);
    bool bSent = true;
    for (size_t k = 0; k < nChunks; k++) {
      // Deadlines are multiples of the period from the start, so a late send does not shift the
      // later ones. At 160 datagrams a second the period is 6.25 ms and datagram 8 is due at 50
      // ms. dRate must be above zero.
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(k)));
      // Taken before sendto, so the delay includes the time of the call itself.
      sendTimes[k] = Nanoseconds(Clock::now());
      if (sendto(nSocket, stream.data() + k * kChunkBytes, kChunkBytes, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) != static_cast<ssize_t>(kChunkBytes)) {
        // Leaves only the sending loop; the error is reported after the wait, once what did go out
        // has drained.
        bSent = false;
        break;
      }
    }
    const Clock::time_point sendEnd = Clock::now();
    // Read as soon as sending ends, so that the sender's share can be taken off the process total
    // below.
    const double dSenderCpu = ThreadCpuSeconds() - dSenderCpuStart;
    // Quiet for 300 ms: everything that arrived has been delivered.
    uint64_t nLast = 0;
    // Each change in the sample total restarts the 300 ms. If no sample ever arrives, the loop
    // still ends after the first 300 ms.
    for (auto quietSince = Clock::now(); Clock::now() - quietSince < std::chrono::milliseconds(300);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      uint64_t n = 0;
      for (CReleasingSink* pSink : sinks) n += pSink->Samples();
      if (n != nLast) nLast = n, quietSince = Clock::now();
    }
    const double dCpu = ProcessCpuSeconds() - dCpuStart - dSenderCpu;
    if (!bSent) {
      *pError = "sendto failed";
      break;
    }

    pResult->dRate = dRate;
    pResult->nDatagrams = nChunks;
    double dSendSeconds = std::chrono::duration<double>(sendEnd - start).count();
    // n sends span n - 1 periods: 161 datagrams in one second make a rate of 160. A single
    // datagram has no interval and gives 0.
    pResult->dAchievedRate = nChunks > 1 ? static_cast<double>(nChunks - 1) / dSendSeconds : 0;
    pResult->nBytesDelivered = 0;
    for (CReleasingSink* pSink : sinks) pResult->nBytesDelivered += pSink->Bytes();
    pResult->bLossless = pResult->nBytesDelivered == nExpectedBytes;
    pResult->nDiscarded = pFilter->GetReceiver() ? pFilter->GetReceiver()->GetDiscardedDatagrams() : 0;
    // 320 chunks are 10 MiB, so 0.05 s of CPU time comes out as 0.005 s per MiB.
    pResult->dCpuSecondsPerMiB = dCpu / (static_cast<double>(nChunks * kChunkBytes) / (1024.0 * 1024.0));

    // Each sample belongs to the datagram whose bytes begin the chunk holding its last byte.
    // Samples in a front chunk that holds the unconsumed tail the allocator copied there
    // name no datagram and are left out.
    std::unordered_map<DatagramKey, size_t, DatagramKeyHash> datagrams;
    // emplace keeps the first index when two datagrams begin with the same 16 bytes.
    for (size_t k = 0; k < nChunks; k++) datagrams.emplace(KeyAt(stream.data() + k * kChunkBytes), k);
    std::vector<double> delays;
    for (const DelayObserver::Stamp& stamp : observer.Stamps()) {
      if (!stamp.bKnown) continue;
      auto found = datagrams.find(stamp.key);
      // A sample stamped before its supposed datagram was sent cannot have come from it; skipping
      // it keeps negative delays out of the percentiles.
      if (found == datagrams.end() || sendTimes[found->second] > stamp.nTime) continue;
      delays.push_back(static_cast<double>(stamp.nTime - sendTimes[found->second]) / 1e6);
    }
    pResult->nTimedSamples = delays.size();
    pResult->dMedianDelayMs = Percentile(delays, 0.5);
    pResult->dP99DelayMs = Percentile(delays, 0.99);
    bOk = true;
  } while (false);

  // Reached on success and failure alike, hence the checks. The graph stops before the filter
  // closes and the sinks are released, and all this happens before observer, which the sinks were
  // given, goes out of scope.
  if (nSocket >= 0) close(nSocket);
  if (pGraph) pGraph->Stop();
  pFilter->Vod_Close();
  if (pGraph) pGraph->Release();
  for (CReleasingSink* pSink : sinks) pSink->Release();
  pFilter->NonDelegatingRelease();
  return bOk;
}

}  // namespace bench
