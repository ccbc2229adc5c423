// Fault and load tests of the whole filter: the real library in the minimal graph, one test
// sink per output pin, datagrams over loopback from a sender thread. After every scenario
// the graph must stop promptly, every chunk must be back on the free list, no thread of the
// filter may be left and no object may outlive the test (the fixture's leak check).
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/LeakCheckedTest.h"
#include "common/StatisticsSupport.h"
#include "common/TestSinkFilter.h"
#include "delivery/SequentialAllocator.h"
#include "faults/FaultTestSupport.h"
#include "filter/StreamFilter.h"
#include "graph/FilterGraph.h"
#include "receiver/StreamReceiver.h"

namespace {

using namespace faults;

const LONG kChunkCount = 40;

class FaultTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    // A sanitizer's runtime starts a thread of its own with the first thread of the
    // process; make it exist before the count that later counts are held against. The
    // joined thread itself stays listed for a moment after the join: wait until it is gone.
    pid_t tid = 0;
    std::thread([&tid] { tid = CurrentTaskId(); }).join();
    ASSERT_TRUE(WaitFor([&] { return !TaskExists(tid); }, 5000));
    m_nThreadsAtStart = ThreadCount();
    HRESULT hr = S_OK;
    CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
    ASSERT_TRUE(pUnknown != nullptr);
    ASSERT_EQ(hr, S_OK);
    m_pFilter = static_cast<CStreamFilter*>(pUnknown);
    m_pFilter->AddRef();
    m_pFilter->SetCallback(&m_Control);
    WORD wPort = 0;
    m_pFilter->GetPort(&wPort);
    ASSERT_NE(wPort, 0);
    m_Sender.SetPort(wPort);
  }

  void TearDown() override {
    m_Sender.Stop();
    if (m_pGraph) {
      MustReturn("graph Stop", [&] { m_pGraph->Stop(); });
      for (auto& named : m_Sinks) named.second->ReleaseHeldSamples();
    }
    if (m_pFilter) MustReturn("Vod_Close", [&] { m_pFilter->Vod_Close(); });
    if (m_pGraph) m_pGraph->Release();
    for (auto& named : m_Sinks) named.second->Release();
    m_Sinks.clear();
    if (m_pFilter) m_pFilter->Release();
    // At most as many as at the start: a thread of an earlier test that was still on its
    // way out may have been counted then.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= m_nThreadsAtStart; }))
        << ThreadCount() << " threads are left, " << m_nThreadsAtStart << " were there at the start";
    LeakCheckedTest::TearDown();
  }

  // Vod_Init with the stream's opening, then one sink per pin, connected in the graph.
  void InitAndConnect(const Bytes& firstData) {
    Bytes first = firstData;
    ASSERT_EQ(m_pFilter->Vod_Init(first.data(), static_cast<ULONG>(first.size())), S_OK);
    ASSERT_EQ(CFilterGraph::Create(&m_pGraph), S_OK);
    ASSERT_EQ(m_pGraph->AddFilter(m_pFilter, L"source"), S_OK);
    ASSERT_GT(m_pFilter->GetPinCount(), 0);
    for (int i = 0; i < m_pFilter->GetPinCount(); ++i) {
      CBasePin* pPin = m_pFilter->GetPin(i);
      const std::wstring name = pPin->Name();
      CTestSinkFilter* pSink = CTestSinkFilter::Create();
      ASSERT_TRUE(pSink != nullptr);
      m_Sinks[name] = pSink;
      ASSERT_EQ(m_pGraph->AddFilter(pSink, (L"sink " + name).c_str()), S_OK);
      ASSERT_EQ(m_pGraph->ConnectDirect(pPin, pSink->GetInputPin(), nullptr), S_OK) << "pin " << i;
    }
  }

  CTestSinkFilter* Sink(const wchar_t* pszPin) {
    auto found = m_Sinks.find(pszPin);
    return found == m_Sinks.end() ? nullptr : found->second;
  }

  // Runs the graph from stopped and waits until the receive loop has made both its starts
  // (Pause, then Run), each of which throws away datagrams queued before it.
  void RunGraph() {
    const LONG lStarts = m_pFilter->GetReceiver()->GetModeStarts();
    MustReturn("graph Run", [&] { EXPECT_EQ(m_pGraph->Run(), S_OK); });
    ASSERT_TRUE(WaitFor([&] { return m_pFilter->GetReceiver()->GetModeStarts() >= lStarts + 2; }))
        << "the receive loop did not start";
  }

  LONG FreeChunks() {
    LONG lFree = -1;
    m_pFilter->GetChunkAllocator()->GetFreeCount(&lFree);
    return lFree;
  }

  size_t SampleTotal() {
    size_t n = 0;
    for (auto& named : m_Sinks) n += named.second->SampleCount();
    return n;
  }

  // The graph stops within the guard, and then every chunk is on the free list again and
  // the filter's threads are gone (the sender's, when it still runs, is allowed for).
  void StopAndCheck(int nSenderThreads = 0) {
    MustReturn("graph Stop", [&] { EXPECT_EQ(m_pGraph->Stop(), S_OK); });
    EXPECT_TRUE(WaitFor([&] { return FreeChunks() == kChunkCount; }, 5000)) << FreeChunks() << " chunks free";
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= m_nThreadsAtStart + nSenderThreads; }))
        << ThreadCount() << " threads with the graph stopped";
  }

  STREAM_STATISTICS Statistics() { return test_support::ReadFilterStatistics(m_pFilter); }

  // The counts of the pin of that name.
  STREAM_PIN_STATISTICS PinStatistics(const STREAM_STATISTICS& stats, const wchar_t* pszPin) {
    for (int i = 0; i < m_pFilter->GetPinCount() && i < static_cast<int>(stats.cPins); ++i) {
      if (std::wstring(m_pFilter->GetPin(i)->Name()) == pszPin) return stats.Pins[i];
    }
    ADD_FAILURE() << "no counts for a pin of that name";
    return STREAM_PIN_STATISTICS{};
  }

  void ExpectEveryPayloadOnce(const KnownStream& stream) {
    const std::pair<const wchar_t*, BYTE> pins[] = {{L"Video", 0xE0}, {L"Audio", 0xC0}};
    for (const auto& pin : pins) {
      CTestSinkFilter* pSink = Sink(pin.first);
      ASSERT_TRUE(pSink != nullptr);
      const Bytes& expected = stream.payloads.at(pin.second);
      WaitFor([&] { return pSink->ReceivedBytes().size() >= expected.size(); }, 30000);
      const Bytes received = pSink->ReceivedBytes();
      EXPECT_EQ(received.size(), expected.size()) << "stream " << int(pin.second);
      EXPECT_TRUE(received == expected) << "stream " << int(pin.second) << ": the payloads differ";
    }
  }

  int m_nThreadsAtStart = 0;
  CStreamFilter* m_pFilter = nullptr;
  CFilterGraph* m_pGraph = nullptr;
  std::map<std::wstring, CTestSinkFilter*> m_Sinks;
  SenderControl m_Control;
  LoopbackSender m_Sender;
};

// ---- Every byte exactly once, whatever the sink does ------------------------------------

enum class SinkBehaviour { Prompt, Slow, HoldUntilPaused };

struct DeliveryCase {
  const char* pszName;
  size_t cbStream;
  size_t cbDatagram;
  SinkBehaviour behaviour;
  bool bJunkBetween;   // empty and oversize datagrams between the stream's
  size_t gapIndex;     // the sender stops here for a while (SIZE_MAX: never)
};

class DeliveryTest : public FaultTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, ObedientSenderHasEveryPayloadDeliveredOnce) {
  const DeliveryCase& c = GetParam();
  const KnownStream stream = MakeProgramStream(c.cbStream, 7);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));

  if (c.behaviour == SinkBehaviour::Slow) {
    for (auto& named : m_Sinks) named.second->SetDelayPerSample(2);
  }
  if (c.behaviour == SinkBehaviour::HoldUntilPaused) {
    for (auto& named : m_Sinks) named.second->SetHoldSamples(true);
  }

  std::vector<Bytes> datagrams;
  for (const Bytes& datagram : Datagrams(stream.bytes, c.cbDatagram)) {
    datagrams.push_back(datagram);
    if (c.bJunkBetween) {
      datagrams.push_back(Bytes());
      datagrams.push_back(Bytes(kChunkBytes + 1 + datagrams.size() % 20000, 0x00));
    }
  }
  RunGraph();
  m_Sender.Start(datagrams, LoopbackSender::Pacing::Obedient, &m_Control, false, c.gapIndex, 300);

  if (c.behaviour == SinkBehaviour::HoldUntilPaused) {
    // Every chunk stays out while the sink holds its samples: the sender must be paused,
    // and continued once the samples come back.
    ASSERT_TRUE(WaitFor([&] { return m_Control.Pauses() >= 1; })) << "the sender was never paused";
    EXPECT_FALSE(m_Sender.WaitUntilDone(0));
    for (auto& named : m_Sinks) {
      named.second->SetHoldSamples(false);
      named.second->ReleaseHeldSamples();
    }
    EXPECT_TRUE(WaitFor([&] { return m_Control.Continues() >= 1; })) << "the sender was never continued";
  }
  ASSERT_TRUE(m_Sender.WaitUntilDone(120000)) << "the sender was held back for good";
  ExpectEveryPayloadOnce(stream);
  EXPECT_EQ(m_pFilter->GetReceiver()->GetDiscardedDatagrams(), 0);
  // Everything arrived, and the counts say so. What follows the last payload (filler, junk)
  // may still be on its way.
  const size_t nTooLong = c.bJunkBetween ? datagrams.size() / 3 : 0;
  EXPECT_TRUE(WaitFor([&] {
    const STREAM_STATISTICS s = Statistics();
    return s.ullBytes == stream.bytes.size() && s.ullTooLong == nTooLong;
  }));
  StopAndCheck(0);
  const STREAM_STATISTICS stats = Statistics();
  EXPECT_EQ(stats.ullKernelDrops, 0u);
  EXPECT_EQ(stats.ullFlowDropped, 0u);
  EXPECT_EQ(stats.ullTooLong, nTooLong);
  EXPECT_EQ(stats.ullChunks, stream.bytes.size() / kChunkBytes);
  EXPECT_EQ(stats.ullBytes, stream.bytes.size());
  for (const auto& pin : {std::make_pair(L"Video", BYTE(0xE0)), std::make_pair(L"Audio", BYTE(0xC0))}) {
    const STREAM_PIN_STATISTICS counts = PinStatistics(stats, pin.first);
    EXPECT_EQ(counts.ullBytes, stream.payloads.at(pin.second).size());
    EXPECT_EQ(counts.ullPackets, Sink(pin.first)->SampleCount());
    EXPECT_EQ(counts.ullNoQueue + counts.ullRefused, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, DeliveryTest,
    ::testing::Values(DeliveryCase{"PromptSink", 2600000, kChunkBytes, SinkBehaviour::Prompt, false, SIZE_MAX},
                      DeliveryCase{"SlowSink", 1400000, kChunkBytes, SinkBehaviour::Slow, false, SIZE_MAX},
                      DeliveryCase{"SinkHoldsEverySample", 2000000, kChunkBytes, SinkBehaviour::HoldUntilPaused,
                                   false, SIZE_MAX},
                      DeliveryCase{"ShortDatagramsCutMidPacketAndResumed", 200000, 1000, SinkBehaviour::Prompt,
                                   false, 111},
                      DeliveryCase{"EmptyAndOversizeDatagramsBetween", 700000, kChunkBytes, SinkBehaviour::Prompt,
                                   true, SIZE_MAX}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.pszName); });

// ---- A sink that fails ----------------------------------------------------------------

TEST_F(FaultTest, FailingSinkLosesOnlyItsOwnStream) {
  const KnownStream stream = MakeProgramStream(1200000, 11);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));
  Sink(L"Video")->SetReceiveResult(E_FAIL);
  RunGraph();
  m_Sender.Start(Datagrams(stream.bytes, kChunkBytes), LoopbackSender::Pacing::Obedient, &m_Control);
  ASSERT_TRUE(m_Sender.WaitUntilDone(120000));

  // The audio pin's queue is not touched by the video pin's failure.
  const Bytes& audio = stream.payloads.at(0xC0);
  EXPECT_TRUE(WaitFor([&] { return Sink(L"Audio")->ReceivedBytes().size() >= audio.size(); }, 30000));
  EXPECT_TRUE(Sink(L"Audio")->ReceivedBytes() == audio);
  EXPECT_GE(Sink(L"Video")->RefusedCount(), 1);
  EXPECT_EQ(Sink(L"Video")->SampleCount(), 0u);
  // Refused samples come back: the pool never ran dry, so the sender was never stopped.
  EXPECT_EQ(m_pFilter->GetReceiver()->GetDiscardedDatagrams(), 0);
  StopAndCheck(0);
  // Once the queue remembers the failure, it refuses what follows, and the pin counts it.
  const STREAM_STATISTICS stats = Statistics();
  const STREAM_PIN_STATISTICS video = PinStatistics(stats, L"Video");
  EXPECT_GT(video.ullRefused, 0u);
  EXPECT_EQ(video.ullNoQueue, 0u);
  const STREAM_PIN_STATISTICS audioCounts = PinStatistics(stats, L"Audio");
  EXPECT_EQ(audioCounts.ullBytes, audio.size());
  EXPECT_EQ(audioCounts.ullRefused + audioCounts.ullNoQueue, 0u);
}

// The packs and packets of a stream from its start, up to the first byte that starts none.
struct Packet {
  size_t offset;
  BYTE bCode;
};
std::vector<Packet> WalkPackets(const Bytes& stream, size_t* pcbEnd) {
  std::vector<Packet> packets;
  size_t i = 0;
  while (i + 14 <= stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
    packets.push_back({i, stream[i + 3]});
    if (stream[i + 3] == 0xBA) {
      i += 14 + (stream[i + 13] & 7);
    } else {
      i += 6 + ((size_t(stream[i + 4]) << 8) | stream[i + 5]);
    }
  }
  *pcbEnd = i;
  return packets;
}

// Garbage between two packets is stepped over, counted, and costs no payload; a pin that is
// not connected counts every payload it had no queue for.
TEST_F(FaultTest, GarbageBetweenPacketsAndAPinWithoutQueue) {
  KnownStream stream = MakeProgramStream(400000, 21);
  size_t cbEnd = 0;
  const std::vector<Packet> packets = WalkPackets(stream.bytes, &cbEnd);
  const size_t cbGarbage = 1000;
  ASSERT_GT(stream.bytes.size(), cbEnd + cbGarbage + 4);
  size_t nAudioPackets = 0;
  for (const Packet& packet : packets) nAudioPackets += packet.bCode == 0xC0 ? 1 : 0;
  // Garbage that holds no start code goes in at a pack in the middle; as many filler bytes
  // at the end go, so that the stream stays whole chunks.
  size_t cbAt = 0;
  for (const Packet& packet : packets) {
    if (packet.bCode == 0xBA && packet.offset >= cbEnd / 2) {
      cbAt = packet.offset;
      break;
    }
  }
  ASSERT_GT(cbAt, 0u);
  stream.bytes.insert(stream.bytes.begin() + ptrdiff_t(cbAt), cbGarbage, 0x42);
  stream.bytes.resize(stream.bytes.size() - cbGarbage);

  Bytes first(stream.bytes.begin(), stream.bytes.begin() + 4096);
  ASSERT_EQ(m_pFilter->Vod_Init(first.data(), static_cast<ULONG>(first.size())), S_OK);
  ASSERT_EQ(CFilterGraph::Create(&m_pGraph), S_OK);
  ASSERT_EQ(m_pGraph->AddFilter(m_pFilter, L"source"), S_OK);
  for (int i = 0; i < m_pFilter->GetPinCount(); ++i) {
    CBasePin* pPin = m_pFilter->GetPin(i);
    if (std::wstring(pPin->Name()) != L"Video") continue;
    CTestSinkFilter* pSink = CTestSinkFilter::Create();
    ASSERT_TRUE(pSink != nullptr);
    m_Sinks[L"Video"] = pSink;
    ASSERT_EQ(m_pGraph->AddFilter(pSink, L"sink"), S_OK);
    ASSERT_EQ(m_pGraph->ConnectDirect(pPin, pSink->GetInputPin(), nullptr), S_OK);
  }
  ASSERT_TRUE(Sink(L"Video") != nullptr);
  RunGraph();
  m_Sender.Start(Datagrams(stream.bytes, kChunkBytes), LoopbackSender::Pacing::Obedient, &m_Control);
  ASSERT_TRUE(m_Sender.WaitUntilDone(120000));
  const Bytes& video = stream.payloads.at(0xE0);
  EXPECT_TRUE(WaitFor([&] { return Sink(L"Video")->ReceivedBytes().size() >= video.size(); }, 30000));
  EXPECT_TRUE(Sink(L"Video")->ReceivedBytes() == video);
  // The last chunk holds filler only; it may still be on its way.
  EXPECT_TRUE(WaitFor([&] { return Statistics().ullChunks == stream.bytes.size() / kChunkBytes; }));
  StopAndCheck(0);

  const STREAM_STATISTICS stats = Statistics();
  EXPECT_EQ(stats.ullChunks, stream.bytes.size() / kChunkBytes);
  // The garbage and the filler at the end, but for the last 4 bytes, which never make a
  // start code worth looking at.
  EXPECT_EQ(stats.ullSkippedBytes, stream.bytes.size() - cbEnd - 4);
  EXPECT_EQ(PinStatistics(stats, L"Video").ullBytes, video.size());
  EXPECT_EQ(PinStatistics(stats, L"Audio").ullNoQueue, nAudioPackets);
  EXPECT_EQ(PinStatistics(stats, L"Audio").ullPackets, 0u);
}

// ---- State changes while a sender streams ---------------------------------------------

TEST_F(FaultTest, PauseRunStopCyclesWhileSenderStreams) {
  const KnownStream stream = MakeProgramStream(600000, 3);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));
  m_Sender.Start(Datagrams(stream.bytes, kChunkBytes), LoopbackSender::Pacing::Steady, nullptr, true);

  const int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    MustReturn("graph Pause", [&] { EXPECT_EQ(m_pGraph->Pause(), S_OK); });
    MustReturn("graph Run", [&] { EXPECT_EQ(m_pGraph->Run(), S_OK); });
    if (i % 25 == 0) {
      // Now and then let data through, so that stops also meet samples on their way.
      const size_t nBefore = SampleTotal();
      EXPECT_TRUE(WaitFor([&] { return SampleTotal() > nBefore; })) << "no samples in cycle " << i;
    }
    StopAndCheck(1);
    if (HasFailure()) break;
  }
  m_Sender.Stop();
}

struct CloseCase {
  const char* pszName;
  bool bHold;
};

class CloseWhileRunningTest : public FaultTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseWhileRunningTest, VodCloseTearsDownARunningStream) {
  const KnownStream stream = MakeProgramStream(800000, 5);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));
  for (auto& named : m_Sinks) named.second->SetHoldSamples(GetParam().bHold);
  RunGraph();
  m_Sender.Start(Datagrams(stream.bytes, kChunkBytes), LoopbackSender::Pacing::Steady, nullptr, true);
  ASSERT_TRUE(WaitFor([&] { return SampleTotal() >= 20; }));

  // The sender stops first, as for a release: once closed, the port may belong to another
  // test program, which would receive what is still sent to it.
  m_Sender.Stop();
  MustReturn("Vod_Close", [&] { EXPECT_EQ(m_pFilter->Vod_Close(), S_OK); });
  EXPECT_EQ(m_pFilter->GetPinCount(), 0);
  EXPECT_TRUE(m_pFilter->GetReceiver() == nullptr);
  // Held samples still point into the chunks: their memory must outlive them.
  for (auto& named : m_Sinks) {
    for (const CReceivedSample& sample : named.second->Samples()) {
      if (named.second->HeldCount() == 0) break;
      BYTE* pData = nullptr;
      sample.pSample->GetPointer(&pData);
      EXPECT_TRUE(pData == sample.pData);
      if (sample.cbData > 0) {
        EXPECT_EQ(pData[0], sample.bytes[0]);
      }
    }
    named.second->ReleaseHeldSamples();
  }
  MustReturn("graph Stop", [&] { m_pGraph->Stop(); });
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= m_nThreadsAtStart; }));
}

INSTANTIATE_TEST_SUITE_P(Sinks, CloseWhileRunningTest,
                         ::testing::Values(CloseCase{"PromptSink", false}, CloseCase{"HoldingSink", true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.pszName); });

// ---- The socket changes under a receiving worker ------------------------------------------

WORD FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t cb = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &cb);
  ::close(s);
  return ntohs(address.sin_port);
}

TEST_F(FaultTest, ReleaseSocketWhileReceiving) {
  const KnownStream stream = MakeProgramStream(600000, 13);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));
  RunGraph();
  m_Sender.Start(Datagrams(stream.bytes, kChunkBytes), LoopbackSender::Pacing::Steady, nullptr, true);
  ASSERT_TRUE(WaitFor([&] { return SampleTotal() >= 10; }));

  // The sender runs ahead of the worker, so datagrams are still queued when the socket goes.
  // It stops first: once released, the port may belong to another test program.
  m_Sender.Stop();
  MustReturn("ReleaseSocket", [&] { m_pFilter->ReleaseSocket(); });
  WORD wPort = 1;
  m_pFilter->GetPort(&wPort);
  EXPECT_EQ(wPort, 0);
  // The worker has ended: its thread is gone while the graph still runs.
  EXPECT_TRUE(WaitFor([&] { return m_pFilter->GetReceiver()->ThreadExists() == FALSE; }, 5000));
  StopAndCheck(0);
}

TEST_F(FaultTest, SetMultiCastToAnotherPortWhileReceiving) {
  const KnownStream stream = MakeProgramStream(600000, 17);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));
  RunGraph();
  m_Sender.Start(Datagrams(stream.bytes, kChunkBytes), LoopbackSender::Pacing::Steady, nullptr, true);
  ASSERT_TRUE(WaitFor([&] { return SampleTotal() >= 10; }));

  // The loopback address is no group, so the join fails without a packet leaving the host;
  // the rebind to the new port and the restart of the worker happen all the same.
  const WORD wNewPort = FreeUdpPort();
  const LONG lStarts = m_pFilter->GetReceiver()->GetModeStarts();
  // As for a release: the sender stops before the old port is given up, with datagrams
  // still queued, and starts again on the new port.
  m_Sender.Stop();
  MustReturn("SetMultiCast", [&] { m_pFilter->SetMultiCast(htonl(INADDR_LOOPBACK), wNewPort); });
  WORD wPort = 0;
  m_pFilter->GetPort(&wPort);
  EXPECT_EQ(wPort, wNewPort);
  ASSERT_TRUE(WaitFor([&] { return m_pFilter->GetReceiver()->GetModeStarts() > lStarts; }));

  m_Sender.SetPort(wNewPort);
  m_Sender.Start(Datagrams(stream.bytes, kChunkBytes), LoopbackSender::Pacing::Steady, nullptr, true);
  const size_t nBefore = SampleTotal();
  EXPECT_TRUE(WaitFor([&] { return SampleTotal() >= nBefore + 10; })) << "nothing arrives on the new port";
  m_Sender.Stop();
  StopAndCheck(0);
}

// ---- Floods and damaged input ------------------------------------------------------------

TEST_F(FaultTest, FloodIsShedAndTheStreamGoesOn) {
  const KnownStream stream = MakeProgramStream(600000, 19);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));
  RunGraph();
  // Sent as fast as the sender can: what the loop does not take in, the kernel and the loop
  // drop.
  std::vector<Bytes> datagrams = Datagrams(stream.bytes, kChunkBytes);
  std::vector<Bytes> flood;
  for (int i = 0; i < 100; ++i) flood.insert(flood.end(), datagrams.begin(), datagrams.end());
  m_Sender.Start(flood, LoopbackSender::Pacing::Flood, nullptr);
  ASSERT_TRUE(m_Sender.WaitUntilDone(60000));
  m_Sender.Stop();

  // Afterwards the filter still works: a stop, a new run and an obedient sender get every
  // payload through exactly once.
  StopAndCheck(0);
  for (auto& named : m_Sinks) named.second->ClearRecords();
  RunGraph();
  m_Sender.Start(datagrams, LoopbackSender::Pacing::Obedient, &m_Control);
  ASSERT_TRUE(m_Sender.WaitUntilDone(120000));
  ExpectEveryPayloadOnce(stream);
  StopAndCheck(0);
}

TEST_F(FaultTest, RuntOversizeAndEmptyDatagramsThenRecovery) {
  const KnownStream stream = MakeProgramStream(500000, 23);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));
  RunGraph();

  // Stream bytes cut into a random mix of runts, whole chunks, empty and oversize datagrams.
  std::mt19937 random(29);
  std::vector<Bytes> mixed;
  size_t offset = 0;
  while (offset < stream.bytes.size()) {
    const unsigned kind = random() % 4;
    size_t cb = kind == 0 ? 1 + random() % 16 : kind == 1 ? kChunkBytes : kind == 2 ? 0 : kChunkBytes + 1 + random() % 30000;
    cb = std::min(cb, stream.bytes.size() - offset);
    mixed.emplace_back(stream.bytes.begin() + ptrdiff_t(offset), stream.bytes.begin() + ptrdiff_t(offset + cb));
    if (cb == 0 || kind == 3) mixed.back().resize(kind == 3 ? kChunkBytes + 1 + random() % 30000 : 0, 0x00);
    offset += cb;
  }
  m_Sender.Start(mixed, LoopbackSender::Pacing::Obedient, &m_Control);
  ASSERT_TRUE(m_Sender.WaitUntilDone(120000));
  StopAndCheck(0);

  for (auto& named : m_Sinks) named.second->ClearRecords();
  RunGraph();
  m_Sender.Start(Datagrams(stream.bytes, kChunkBytes), LoopbackSender::Pacing::Obedient, &m_Control);
  ASSERT_TRUE(m_Sender.WaitUntilDone(120000));
  ExpectEveryPayloadOnce(stream);
  StopAndCheck(0);
}

// Random bytes behind a valid opening of each stream kind.
struct RandomCase {
  const char* pszName;
  Bytes (*opening)();
};

Bytes Mpeg1Opening() {
  streams::Mpeg1PacketOptions timed;
  timed.pts = 9000;
  Bytes out = streams::Concat({streams::Mpeg1PackHeader(), streams::SystemHeader({0xE0, 0xC0})});
  for (int i = 0; i < 4; ++i) {
    streams::Append(out, streams::Mpeg1Packet(0xE0, streams::Concat({streams::SequenceHeader(), streams::PictureStart(),
                                                                      streams::Filler(400)}), timed));
    streams::Append(out, streams::Mpeg1Packet(0xC0, streams::Concat({streams::AudioFrameHeader(), streams::Filler(300)}), timed));
  }
  return out;
}

Bytes Mpeg2Opening() {
  const KnownStream stream = MakeProgramStream(20000, 31);
  return Bytes(stream.bytes.begin(), stream.bytes.begin() + 8192);
}

Bytes VideoSequenceOpening() {
  return streams::Concat({streams::SequenceHeader(), streams::SequenceExtension(), streams::PictureStart(),
                          streams::Filler(1000, 0x21)});
}

class RandomBytesTest : public FaultTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(RandomBytesTest, RandomStreamIsSurvived) {
  const Bytes opening = GetParam().opening();
  InitAndConnect(opening);
  RunGraph();

  const size_t kRandomBytes = size_t(8) << 20;
  std::mt19937 random(37);
  Bytes data = opening;
  data.reserve(kRandomBytes + opening.size());
  while (data.size() < kRandomBytes) data.push_back(static_cast<BYTE>(random()));
  m_Sender.Start(Datagrams(data, kChunkBytes), LoopbackSender::Pacing::Obedient, &m_Control);
  ASSERT_TRUE(m_Sender.WaitUntilDone(120000));
  EXPECT_TRUE(WaitFor([&] { return ReceiveQueueBytes(m_pFilter->GetReceiver()->GetPort()) == 0; }));
  StopAndCheck(0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RandomBytesTest,
                         ::testing::Values(RandomCase{"Mpeg1System", Mpeg1Opening}, RandomCase{"Mpeg2Program", Mpeg2Opening},
                                           RandomCase{"VideoSequence", VideoSequenceOpening}),
                         [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.pszName); });

// ---- A sender that falls quiet inside a chunk ---------------------------------------------

// The stream stops inside a chunk twice: after a pause the sender goes on, then it stops
// for good a little after the last packet. What it sent is handed on after a quiet time
// each time, the packet it paused inside included, and every payload arrives once.
TEST_F(FaultTest, APartChunkIsHandedOnOnceTheSenderFallsQuiet) {
  const KnownStream stream = MakeProgramStream(300000, 11);
  const Bytes sent(stream.bytes.begin(), stream.bytes.begin() + stream.cbPackets + 2000);
  InitAndConnect(Bytes(stream.bytes.begin(), stream.bytes.begin() + 4096));
  // The recording, too, holds every byte once.
  // Named for this process: other build trees run this program at the same time.
  const std::string recordPath = ::testing::TempDir() + "quillcast-" + std::to_string(::getpid()) + "-part-chunk.mpg";
  m_pFilter->StartRecord(recordPath.c_str());
  ASSERT_TRUE(m_pFilter->IsRecording());
  RunGraph();
  const std::vector<Bytes> datagrams = Datagrams(sent, 1316);
  const size_t nFirst = datagrams.size() / 2;
  const size_t cbFirst = nFirst * 1316;
  ASSERT_NE(cbFirst % kChunkBytes, 0u);
  m_Sender.Start(std::vector<Bytes>(datagrams.begin(), datagrams.begin() + nFirst), LoopbackSender::Pacing::Steady,
                 nullptr);
  ASSERT_TRUE(m_Sender.WaitUntilDone(60000));
  // The whole chunks, and then the part one.
  EXPECT_TRUE(WaitFor([&] { return Statistics().ullChunks == cbFirst / kChunkBytes + 1; }))
      << Statistics().ullChunks << " chunks handed on";
  m_Sender.Start(std::vector<Bytes>(datagrams.begin() + nFirst, datagrams.end()), LoopbackSender::Pacing::Steady,
                 nullptr);
  ASSERT_TRUE(m_Sender.WaitUntilDone(60000));
  ExpectEveryPayloadOnce(stream);
  // The filler behind the last packet comes with the last part chunk.
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream file(recordPath, std::ios::binary | std::ios::ate);
    return file && static_cast<size_t>(file.tellg()) == sent.size();
  }));
  StopAndCheck(0);
  EXPECT_EQ(Statistics().ullBytes, sent.size());
  m_pFilter->StopRecord();
  std::ifstream record(recordPath, std::ios::binary);
  const Bytes recorded((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_EQ(recorded.size(), sent.size());
  EXPECT_TRUE(recorded == sent) << "the recording differs from what was sent";
  std::remove(recordPath.c_str());
}

// ---- Vod_Close against the application's other calls --------------------------------------

// Each round a fresh filter: one thread tears the stream down while another is inside Load
// or reads the statistics; neither may meet a receiver that is being deleted.
enum class CloseRival { Load, Statistics };

class CloseRaceTest : public LeakCheckedTest, public ::testing::WithParamInterface<CloseRival> {};

TEST_P(CloseRaceTest, VodCloseWaitsForTheCallInProgress) {
  for (int nRound = 0; nRound < 1000; ++nRound) {
    HRESULT hr = S_OK;
    CStreamFilter* pFilter = static_cast<CStreamFilter*>(CStreamFilter::CreateInstance(nullptr, &hr));
    ASSERT_TRUE(pFilter != nullptr);
    pFilter->AddRef();
    std::atomic<bool> bGo{false};
    std::atomic<bool> bClosed{false};
    std::thread rival([&] {
      while (!bGo) std::this_thread::yield();
      // A start that moves round by round, so that the rounds between them hit every step
      // of the teardown.
      for (volatile int nSpin = 0; nSpin < (nRound % 300) * 20; nSpin = nSpin + 1) {
      }
      if (GetParam() == CloseRival::Load) {
        IFileSourceFilter* pSource = nullptr;
        pFilter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pSource));
        const HRESULT hrLoad = pSource->Load(reinterpret_cast<LPCOLESTR>(L"udp://@?wait=0.01"), nullptr);
        EXPECT_TRUE(hrLoad == VFW_E_TIMEOUT || hrLoad == E_UNEXPECTED) << std::hex << hrLoad;
        pSource->Release();
        return;
      }
      IStreamStatistics* pStatistics = nullptr;
      pFilter->QueryInterface(IID_IStreamStatistics, reinterpret_cast<void**>(&pStatistics));
      // Until a read after the close has seen the receiver gone.
      for (bool bLast = false; !bLast;) {
        bLast = bClosed;
        STREAM_STATISTICS stats{};
        stats.cbSize = sizeof stats;
        EXPECT_EQ(S_OK, pStatistics->GetStatistics(&stats));
        if (bLast) {
          EXPECT_EQ(0u, stats.wPort);
        }
      }
      pStatistics->Release();
    });
    bGo = true;
    EXPECT_EQ(S_OK, pFilter->Vod_Close());
    bClosed = true;
    rival.join();
    EXPECT_TRUE(pFilter->GetReceiver() == nullptr);
    EXPECT_EQ(0, pFilter->GetPinCount());
    pFilter->Release();
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rivals, CloseRaceTest, ::testing::Values(CloseRival::Load, CloseRival::Statistics),
                         [](const ::testing::TestParamInfo<CloseRival>& info) {
                           return std::string(info.param == CloseRival::Load ? "Load" : "Statistics");
                         });

}  // namespace
