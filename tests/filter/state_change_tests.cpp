// State changes while downstream holds the chunk the receiver needs next: the worker waits
// for the one chunk next in ring order (in the receive loop, or in the window's wrap to the
// front of the pool, under the data lock), and Run, Pause, Stop and Vod_Close must still
// return; once downstream lets go the stream goes on.
#include <common/LeakCheckedTest.h>
#include <common/TestSinkFilter.h>
#include <graph/FilterGraph.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "FilterTestSupport.h"

using namespace filter_test;

namespace {

const LONG kChunk = 32768;
const LONG kPool = 40;

// Sends chunk-sized datagrams to the port until it is destroyed.
class LoopbackSender {
 public:
  explicit LoopbackSender(WORD wPort)
      : m_thread([this, wPort] {
          SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in to = {};
          to.sin_family = AF_INET;
          to.sin_port = htons(wPort);
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          std::vector<char> datagram(kChunk, 0x47);
          while (!m_bStop) {
            sendto(s, datagram.data(), int(datagram.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // Paced only so as not to flood the socket buffer; what arrives is what counts.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          closesocket(s);
        }) {}
  ~LoopbackSender() {
    m_bStop = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

ULONGLONG ChunksHandedOn(CStreamFilter* pFilter) { return pFilter->GetReceiver()->GetCounters().chunks.Read(); }

// Waits until the receiver has handed on this many chunks; the deadline only guards
// against a hang.
bool WaitForChunks(CStreamFilter* pFilter, ULONGLONG ullChunks) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ChunksHandedOn(pFilter) < ullChunks) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the calls on a thread of their own; true when they all returned before the deadline.
// Otherwise the sink lets go of its samples, which ends the wait on any code, so that the
// thread can be joined and the test fails instead of hanging.
bool ReturnsInTime(const std::function<void()>& calls, CTestSinkFilter* pSink) {
  std::mutex mutex;
  std::condition_variable changed;
  bool bDone = false;
  std::thread worker([&] {
    calls();
    std::lock_guard<std::mutex> lock(mutex);
    bDone = true;
    changed.notify_all();
  });
  bool bInTime;
  {
    std::unique_lock<std::mutex> lock(mutex);
    bInTime = changed.wait_for(lock, std::chrono::seconds(20), [&] { return bDone; });
  }
  if (!bInTime) pSink->ReleaseHeldSamples();
  worker.join();
  return bInTime;
}

class StateChangeTest : public LeakCheckedTest {};

TEST_F(StateChangeTest, ReturnWhileDownstreamHoldsTheNextChunk) {
  enum Call { Stop, Pause, Run, Close, Statistics };
  struct Transition {
    const char* name;
    std::vector<Call> calls;
  };
  const Transition transitions[] = {
      {"pause and run again", {Pause, Run}},         {"stop", {Stop}},
      {"stop, pause and run", {Stop, Pause, Run}},   {"close", {Close}},
      {"statistics, then stop", {Statistics, Stop}},
  };
  // A tail left in the window makes the worker wait in the wrap to the front, under the data
  // lock; without one it waits in the receive loop.
  for (ULONG cbTail : {0u, 500u}) {
    for (const Transition& transition : transitions) {
      SCOPED_TRACE(std::string(transition.name) + (cbTail ? ", waiting in the wrap" : ", waiting in the loop"));
      ParserScript script;
      script.pinNames = {L"Video"};
      script.keepWindowCopies = FALSE;
      script.parse = [&script, cbTail](const ParseCall& call, size_t) {
        if (call.cbData <= cbTail) return ParseAnswer{S_OK, 0};
        script.sinks[0]->Deliver(call.pData, 100, 0, FALSE);
        return ParseAnswer{S_OK, call.cbData - cbTail};
      };
      FilterHolder filter(&script);
      BYTE header[8] = {0, 0, 1, 0xBA};
      ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));
      WORD wPort = 0;
      filter->GetPort(&wPort);
      CFilterGraph* pGraph = nullptr;
      ASSERT_EQ(S_OK, CFilterGraph::Create(&pGraph));
      CTestSinkFilter* pSink = CTestSinkFilter::Create();
      ASSERT_NE(nullptr, pSink);
      ASSERT_EQ(S_OK, pGraph->AddFilter(static_cast<IBaseFilter*>(filter.get()), L"source"));
      ASSERT_EQ(S_OK, pGraph->AddFilter(pSink, L"sink"));
      ASSERT_EQ(S_OK, pGraph->ConnectDirect(filter->GetPin(0), pSink->GetInputPin(), nullptr));

      // The sink keeps the first sample, in the first chunk, and lets go of the others.
      pSink->SetHoldSamples(true);
      ASSERT_EQ(S_OK, pGraph->Run());
      {
        LoopbackSender sender(wPort);
        ASSERT_TRUE(pSink->WaitForSamples(1));
        pSink->SetHoldSamples(false);
        const std::vector<CReceivedSample> samples = pSink->Samples();
        for (size_t i = 1; i < samples.size(); ++i) pSink->ReleaseHeldSample(samples[i].pSample);
        ASSERT_EQ(1u, pSink->HeldCount());
        // Once round the ring the worker needs that chunk again, and waits for it.
        ASSERT_TRUE(WaitForChunks(filter.get(), kPool)) << "handed on: " << ChunksHandedOn(filter.get());

        const bool bReturned = ReturnsInTime(
            [&] {
              for (Call call : transition.calls) {
                STREAM_STATISTICS stats = {};
                stats.cbSize = sizeof stats;
                HRESULT hr = S_OK;
                if (call == Stop) hr = pGraph->Stop();
                if (call == Pause) hr = pGraph->Pause();
                if (call == Run) hr = pGraph->Run();
                if (call == Close) hr = filter->Vod_Close();
                if (call == Statistics) hr = static_cast<IStreamStatistics*>(filter.get())->GetStatistics(&stats);
                EXPECT_EQ(S_OK, hr);
              }
            },
            pSink);
        EXPECT_TRUE(bReturned) << "the calls still waited after 20 s";
        EXPECT_EQ(1u, pSink->HeldCount()) << "the state changes returned with the chunk still held";

        // Let go, and a running stream goes on.
        const size_t nBefore = pSink->SampleCount();
        pSink->ReleaseHeldSamples();
        if (transition.calls.back() == Run) {
          EXPECT_TRUE(pSink->WaitForSamples(nBefore + 2 * kPool)) << "the stream goes on once downstream lets go";
        }
      }
      EXPECT_EQ(S_OK, pGraph->Stop());
      EXPECT_EQ(S_OK, filter->Vod_Close());
      pSink->Release();
      pGraph->Release();
    }
  }
}

}  // namespace
