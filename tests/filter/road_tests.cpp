// The whole road below the data entry: chunks into ReceiveChunk, payloads through a
// connected pin and its queue into a sink, every sample pointing into chunk memory, and
// every chunk back on the free list once the sink lets go.
#include <common/LeakCheckedTest.h>
#include <common/TestSinkFilter.h>
#include <graph/FilterGraph.h>
#include <gtest/gtest.h>
#include <streams/StreamWriter.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FilterTestSupport.h"
#include "delivery/StreamOutputPin.h"
#include "transport/TsWriter.h"

using namespace filter_test;

namespace {

const LONG kChunk = 32768;
const LONG kPool = 40;

// One payload range the parser double delivers from each window.
struct Range {
  ULONG offset;
  ULONG length;
  BOOL timed;
};

// What the parser double handed to its sink.
struct Delivery {
  const BYTE* pData;
  ULONG cbData;
  std::vector<BYTE> bytes;
  REFERENCE_TIME rtTime;
  BOOL timed;
};

// A filter in a graph, its pins connected to sinks of their own; the pins are driven
// directly (the receiver stays idle, so that the test alone takes chunks from the pool).
class Road {
 public:
  explicit Road(CStreamFilter* pFilter) : m_pFilter(pFilter) { EXPECT_EQ(S_OK, CFilterGraph::Create(&m_pGraph)); }
  ~Road() {
    for (CTestSinkFilter* pSink : m_Sinks) pSink->Release();
    if (m_pGraph) m_pGraph->Release();
  }

  // Adds the filter and one sink per pin, connects them and makes them ready to deliver.
  void ConnectAndActivate() {
    ASSERT_EQ(S_OK, m_pGraph->AddFilter(static_cast<IBaseFilter*>(m_pFilter), L"source"));
    for (int i = 0; i < m_pFilter->GetPinCount(); ++i) {
      CTestSinkFilter* pSink = CTestSinkFilter::Create();
      ASSERT_NE(nullptr, pSink);
      m_Sinks.push_back(pSink);
      ASSERT_EQ(S_OK, m_pGraph->AddFilter(pSink, (L"sink" + std::to_wstring(i)).c_str()));
      ASSERT_EQ(S_OK, m_pGraph->ConnectDirect(m_pFilter->GetPin(i), pSink->GetInputPin(), nullptr));
      EXPECT_TRUE(pSink->NotifiedReadOnly()) << "samples point into the chunks: read-only";
      ASSERT_EQ(S_OK, pSink->Pause());
      ASSERT_EQ(S_OK, Pin(i)->Active());
    }
  }
  // bFilter: the filter's own end of stream, which hands on what its parser still holds.
  void EndOfStreamAndDeactivate(bool bFilter = false) {
    if (bFilter) {
      EXPECT_EQ(S_OK, m_pFilter->DeliverEndOfStream());
    }
    for (size_t i = 0; i < m_Sinks.size(); ++i) {
      if (!bFilter) {
        EXPECT_EQ(S_OK, Pin(static_cast<int>(i))->DeliverEndOfStream());
      }
      EXPECT_TRUE(m_Sinks[i]->WaitForEndOfStream(1));
      EXPECT_EQ(S_OK, Pin(static_cast<int>(i))->Inactive());
      EXPECT_EQ(S_OK, m_Sinks[i]->Stop());
    }
  }
  CStreamOutputPin* Pin(int n) { return static_cast<CStreamOutputPin*>(m_pFilter->GetPin(n)); }
  std::wstring PinName(int n) {
    LPWSTR id = nullptr;
    EXPECT_EQ(S_OK, Pin(n)->QueryId(&id));
    const std::wstring name(id ? id : L"");
    CoTaskMemFree(id);
    return name;
  }
  // One chunk of bytes through the data entry, as the receiver hands it on; false when no
  // chunk could be had. ppBuffer: where the chunk's memory is.
  bool FeedChunk(const BYTE* pData, BYTE** ppBuffer = nullptr) {
    IMediaSample* pChunk = nullptr;
    if (m_pFilter->GetChunkAllocator()->GetBuffer(&pChunk, nullptr, nullptr, 0) != S_OK || !pChunk) return false;
    BYTE* pBuffer = nullptr;
    pChunk->GetPointer(&pBuffer);
    if (ppBuffer) *ppBuffer = pBuffer;
    std::memcpy(pBuffer, pData, kChunk);
    m_pFilter->ReceiveChunk(pChunk);
    pChunk->Release();
    return true;
  }
  // The stream in whole chunks; the first chunk's memory (the pool's start), or null when a
  // chunk could not be had.
  BYTE* FeedChunks(const std::vector<BYTE>& stream) {
    BYTE* pPool = nullptr;
    for (size_t offset = 0; offset < stream.size(); offset += kChunk) {
      BYTE* pBuffer = nullptr;
      const bool bFed = FeedChunk(stream.data() + offset, &pBuffer);
      EXPECT_TRUE(bFed);
      if (!bFed) return nullptr;
      if (!pPool) pPool = pBuffer;
    }
    return pPool;
  }
  CTestSinkFilter* Sink(size_t n) { return m_Sinks[n]; }

 private:
  CStreamFilter* m_pFilter;
  CFilterGraph* m_pGraph = nullptr;
  std::vector<CTestSinkFilter*> m_Sinks;
};

class RoadTest : public LeakCheckedTest {};

// A transport stream of one program: video on PID 0x100 (its PES of open length, as muxers
// write video, or with their length), audio on 0x101, a pair of PES after the other until
// nPairs pairs and cbAtLeast bytes are in; padded to whole chunks and one more. expected: each
// pin's payloads in order.
struct TransportStreamOfPairs {
  std::vector<BYTE> stream;
  std::map<std::wstring, std::vector<std::vector<BYTE>>> expected;
};

TransportStreamOfPairs MakeTransportStream(int nPairs, size_t cbAtLeast, size_t cbVideoBase, bool bOpenVideoLength) {
  using streams::Bytes;
  TransportStreamOfPairs made;
  ts::Mux mux;
  streams::Append(made.stream, mux.Table(0, ts::Pat({{1, 0x1000}})));
  streams::Append(made.stream, mux.Table(0x1000, ts::Pmt(1, 0x100, {{0x02, 0x100}, {0x03, 0x101}})));
  for (int i = 0; i < nPairs || made.stream.size() < cbAtLeast; ++i) {
    Bytes video =
        i == 0 ? ts::VideoPayload(3000) : streams::Counting(cbVideoBase + (i * 37) % 3000, uint8_t(i));
    Bytes pes = streams::PesPacket(0xE0, video, {uint64_t(900000 + 3600 * i)});
    if (bOpenVideoLength) pes[4] = pes[5] = 0;
    streams::Append(made.stream, mux.Pes(0x100, pes));
    made.expected[L"Video"].push_back(video);
    const Bytes audio = ts::AudioFrames(2);
    streams::Append(made.stream, mux.Pes(0x101, streams::PesPacket(0xC0, audio, {uint64_t(900000 + 3600 * i)})));
    made.expected[L"Audio"].push_back(audio);
  }
  made.stream.resize(((made.stream.size() + kChunk - 1) / kChunk + 1) * kChunk, 0);
  return made;
}

}  // namespace

TEST_F(RoadTest, ParserDoubleRangesArriveWithoutACopy) {
  // The parser keeps a 500-byte tail, so later windows start in the previous chunk and the
  // second range runs across a chunk boundary.
  const ULONG kTail = 500;
  const std::vector<Range> ranges = {{0, 100, TRUE}, {400, 1000, TRUE}, {20000, 4000, FALSE}};
  const int kChunks = 2 * kPool + 3;  // twice round the ring and a little more

  ParserScript script;
  script.pinNames = {L"Video"};
  script.keepWindowCopies = FALSE;
  std::vector<Delivery> deliveries;
  script.parse = [&](const ParseCall& call, size_t nCall) {
    for (size_t r = 0; r < ranges.size(); ++r) {
      const Range& range = ranges[r];
      if (range.offset + range.length > call.cbData) continue;
      const BYTE* p = call.pData + range.offset;
      REFERENCE_TIME rt = static_cast<REFERENCE_TIME>(nCall) * 1000 + static_cast<REFERENCE_TIME>(r);
      deliveries.push_back({p, range.length, std::vector<BYTE>(p, p + range.length), rt, range.timed});
      script.sinks[0]->Deliver(p, static_cast<LONG>(range.length), rt, range.timed);
    }
    return ParseAnswer{S_OK, call.cbData - kTail};
  };

  {
    FilterHolder filter(&script);
    BYTE header[8] = {0, 0, 1, 0xBA};
    ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));
    Road road(filter.get());
    road.ConnectAndActivate();
    CTestSinkFilter* pSink = road.Sink(0);
    pSink->SetHoldSamples(true);

    BYTE* pPool = nullptr;
    ASSERT_EQ(S_OK, FeedChunk(filter.get(), 0, &pPool));
    for (int i = 1; i < 4; ++i) ASSERT_EQ(S_OK, FeedChunk(filter.get(), static_cast<BYTE>(i)));
    // Every chunk has handed on its batch, so the sink has every sample so far.
    ASSERT_TRUE(pSink->WaitForSamples(deliveries.size()));
    // The held samples keep the chunks of their first bytes: chunks 0 to 3.
    EXPECT_EQ(kPool - 4, FreeChunks(filter.get()));
    pSink->ReleaseHeldSamples();
    // Only the window's tail chunk is held now, once the queue's thread has let go of its
    // own references on the last batch too.
    EXPECT_EQ(kPool - 1, WaitForFreeChunks(filter.get(), kPool - 1));
    pSink->SetHoldSamples(false);

    for (int i = 4; i < kChunks; ++i) ASSERT_EQ(S_OK, FeedChunk(filter.get(), static_cast<BYTE>(i)));
    ASSERT_TRUE(pSink->WaitForSamples(deliveries.size()));
    road.EndOfStreamAndDeactivate();

    std::vector<CReceivedSample> samples = pSink->Samples();
    ASSERT_EQ(deliveries.size(), samples.size());
    const BYTE* pPoolEnd = pPool + kPool * kChunk;
    for (size_t i = 0; i < samples.size(); ++i) {
      SCOPED_TRACE(i);
      const CReceivedSample& s = samples[i];
      const Delivery& d = deliveries[i];
      EXPECT_EQ(d.pData, s.pData) << "the sample points at the parser's bytes";
      EXPECT_GE(s.pData, pPool);
      EXPECT_LE(s.pData + s.cbData, pPoolEnd);
      EXPECT_EQ(static_cast<LONG>(d.cbData), s.cbData);
      EXPECT_TRUE(d.bytes == s.bytes);
      EXPECT_EQ(d.timed != FALSE, s.bTimeValid);
      EXPECT_EQ(d.timed != FALSE, s.bSyncPoint);
      if (d.timed) {
        EXPECT_EQ(d.rtTime, s.rtStart);
        EXPECT_EQ(d.rtTime + 1, s.rtStop);
      }
      EXPECT_EQ(i == 0, s.bDiscontinuity);
    }
    std::vector<CSegmentCall> segments = pSink->Segments();
    ASSERT_EQ(1u, segments.size());
    EXPECT_EQ(0, segments[0].tStart);
    EXPECT_EQ(static_cast<REFERENCE_TIME>(0x7F00000000000000LL), segments[0].tStop);
    EXPECT_EQ(1.0, segments[0].dRate);
    std::vector<SinkEventKind> kinds = pSink->EventKinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(SinkEventKind::NewSegment, kinds.front());
    EXPECT_EQ(SinkEventKind::EndOfStream, kinds.back());

    // The window still holds its tail; once it is flushed every chunk is free again.
    filter->FlushStream();
    EXPECT_EQ(kPool, FreeChunks(filter.get()));
    EXPECT_EQ(S_OK, filter->Vod_Close());
  }
}

// The real parser on a program stream made by the stream writer: each pin delivers exactly
// the payloads of its stream, in order, as samples inside the chunk memory.
TEST_F(RoadTest, RealParserDeliversEveryPayload) {
  using streams::Bytes;
  Bytes stream;
  std::map<std::wstring, Bytes> expected;
  auto add = [&](const wchar_t* pin, uint8_t id, const Bytes& payload, uint64_t pts) {
    streams::Append(stream, streams::PesPacket(id, payload, {pts}));
    streams::Append(expected[pin], payload);
  };
  streams::Append(stream, streams::PackHeader());
  streams::Append(stream, streams::SystemHeader({0xE0, 0xC0}));
  Bytes video = streams::Concat({streams::SequenceHeader(), streams::SequenceExtension(), streams::PictureStart()});
  streams::Append(video, streams::Filler(200, 0x66));
  add(L"Video", 0xE0, video, 900000);
  Bytes audio = streams::AudioFrameHeader();
  streams::Append(audio, streams::Filler(96, 0x77));
  add(L"Audio", 0xC0, audio, 896400);
  streams::Append(stream, streams::PesPacket(0xBE, streams::Filler(170, 0xFF)));
  for (int i = 0; i < 120; ++i) {
    if (i % 5 == 0) streams::Append(stream, streams::PackHeader());
    add(L"Video", 0xE0, streams::Counting(1500 + (i * 53) % 900, static_cast<uint8_t>(i)), 903600 + i * 3600);
    add(L"Audio", 0xC0, streams::Counting(400, static_cast<uint8_t>(0x80 + i)), 900000 + i * 3600);
  }
  streams::Append(stream, streams::EndCode());
  // Whole chunks: zeros to the next boundary and one chunk more, so every packet completes.
  stream.resize(((stream.size() + kChunk - 1) / kChunk + 1) * kChunk, 0);
  ASSERT_GT(stream.size(), static_cast<size_t>(4 * kChunk));

  HRESULT hr = S_OK;
  CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
  ASSERT_NE(nullptr, pUnknown);
  ASSERT_EQ(S_OK, hr);
  CStreamFilter* pFilter = static_cast<CStreamFilter*>(pUnknown);
  pFilter->NonDelegatingAddRef();
  {
    Bytes first(stream.begin(), stream.begin() + 4096);
    ASSERT_EQ(S_OK, pFilter->Vod_Init(first.data(), static_cast<ULONG>(first.size())));
    ASSERT_EQ(2, pFilter->GetPinCount());
    Road road(pFilter);
    road.ConnectAndActivate();

    BYTE* pPool = road.FeedChunks(stream);
    ASSERT_NE(nullptr, pPool);
    // The last video PES, of open length, ends with the stream.
    road.EndOfStreamAndDeactivate(true);

    for (int n = 0; n < 2; ++n) {
      LPWSTR id = nullptr;
      ASSERT_EQ(S_OK, road.Pin(n)->QueryId(&id));
      std::wstring name(id);
      CoTaskMemFree(id);
      SCOPED_TRACE(std::string(name.begin(), name.end()));
      ASSERT_EQ(1u, expected.count(name));
      EXPECT_TRUE(expected[name] == road.Sink(n)->ReceivedBytes());
      for (const CReceivedSample& s : road.Sink(n)->Samples()) {
        EXPECT_GE(s.pData, pPool);
        EXPECT_LE(s.pData + s.cbData, pPool + kPool * kChunk);
        EXPECT_TRUE(s.bTimeValid);
      }
    }
    EXPECT_EQ(S_OK, pFilter->Vod_Close());
  }
  pFilter->NonDelegatingRelease();
}

// The graph's state changes reach the connected pins: end of stream on Stop, and the
// begin-flush of the teardown while running.
TEST_F(RoadTest, StateChangesDriveThePins) {
  ParserScript script;
  script.pinNames = {L"Video"};
  FilterHolder filter(&script);
  BYTE header[8] = {0, 0, 1, 0xBA};
  ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));
  CFilterGraph* pGraph = nullptr;
  ASSERT_EQ(S_OK, CFilterGraph::Create(&pGraph));
  CTestSinkFilter* pSink = CTestSinkFilter::Create();
  ASSERT_NE(nullptr, pSink);
  ASSERT_EQ(S_OK, pGraph->AddFilter(static_cast<IBaseFilter*>(filter.get()), L"source"));
  ASSERT_EQ(S_OK, pGraph->AddFilter(pSink, L"sink"));
  ASSERT_EQ(S_OK, pGraph->ConnectDirect(filter->GetPin(0), pSink->GetInputPin(), nullptr));

  ASSERT_EQ(S_OK, pGraph->Run());
  FILTER_STATE state = State_Stopped;
  filter->GetState(0, &state);
  EXPECT_EQ(State_Running, state);
  ASSERT_EQ(S_OK, pGraph->Stop());
  EXPECT_TRUE(pSink->WaitForEndOfStream(1)) << "Stop sends end of stream through the active pin";
  EXPECT_EQ(S_OK, filter->Stop());
  EXPECT_EQ(1, pSink->EndOfStreamCount()) << "a stopped filter sends nothing more";

  ASSERT_EQ(S_OK, pGraph->Run());
  IPin* pPin = filter->GetPin(0);
  pPin->AddRef();
  EXPECT_EQ(S_OK, filter->Vod_Close());
  EXPECT_EQ(1, pSink->BeginFlushCount());
  // The end of stream of the stop inside the teardown comes during the flush: it is dropped,
  // so downstream never sees an end of stream without the flush's end.
  EXPECT_EQ(1, pSink->EndOfStreamCount());
  filter->GetState(0, &state);
  EXPECT_EQ(State_Stopped, state);
  EXPECT_EQ(0, filter->GetPinCount());
  IPin* pPeer = nullptr;
  EXPECT_EQ(VFW_E_NOT_CONNECTED, pPin->ConnectedTo(&pPeer)) << "the teardown disconnects the filter's end";
  // The sink still runs, so its end refuses to let go until the graph stops.
  EXPECT_TRUE(static_cast<CBasePin*>(pSink->InputPin())->IsConnected());
  ASSERT_EQ(S_OK, pGraph->Stop());
  EXPECT_EQ(S_OK, pSink->InputPin()->Disconnect());
  pPin->Release();

  pSink->Release();
  pGraph->Release();
}

// A filter let go while paused, its pin connected and active: the destruction ends the
// pin's queue and takes the connection apart, so that nothing is left alive. (A pin that is
// not stopped refuses to disconnect.)
TEST_F(RoadTest, ReleasedWhilePausedLeavesNothingAlive) {
  ParserScript script;
  script.pinNames = {L"Video"};
  CTestSinkFilter* pSink = CTestSinkFilter::Create();
  ASSERT_NE(nullptr, pSink);
  {
    FilterHolder filter(&script);
    BYTE header[8] = {0, 0, 1, 0xBA};
    ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));
    ASSERT_EQ(S_OK, filter->GetPin(0)->Connect(pSink->GetInputPin(), nullptr));
    ASSERT_EQ(S_OK, filter->Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, filter->GetPin(0)->Disconnect());
  }
  EXPECT_FALSE(static_cast<CBasePin*>(pSink->InputPin())->IsConnected());
  pSink->Release();
}

// The teardown and the destruction give every chunk back even when the window still
// holds bytes, so that the pool itself goes.
class TeardownTest : public LeakCheckedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TeardownTest, WindowWithBytesLeavesNothingAlive) {
  const bool bClose = GetParam();
  ParserScript script;
  script.parse = [](const ParseCall& call, size_t) { return ParseAnswer{S_OK, call.cbData / 2}; };
  {
    FilterHolder filter(&script);
    BYTE header[8] = {0, 0, 1, 0xBA};
    ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));
    ASSERT_EQ(S_OK, FeedChunk(filter.get(), 1));
    ASSERT_EQ(S_OK, FeedChunk(filter.get(), 2));
    ASSERT_LT(FreeChunks(filter.get()), kPool);
    if (bClose) {
      EXPECT_EQ(S_OK, filter->Vod_Close());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Filter, TeardownTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "VodClose" : "Destruction");
                         });

// A transport stream: each PES payload, cut into packets, comes out whole in a sample of
// the pin's own (not pointing into the chunks), the last open video PES at the filter's end
// of stream, and every sample and chunk goes back even when the sink holds its samples past
// the pin's teardown.
TEST_F(RoadTest, TransportStreamPayloadsArriveWholeInSamplesOfThePinsOwn) {
  using streams::Bytes;
  TransportStreamOfPairs made = MakeTransportStream(60, 0, 2000, true);
  const Bytes& stream = made.stream;
  auto& expected = made.expected;

  HRESULT hr = S_OK;
  CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
  ASSERT_NE(nullptr, pUnknown);
  CStreamFilter* pFilter = static_cast<CStreamFilter*>(pUnknown);
  pFilter->NonDelegatingAddRef();
  {
    Bytes first(stream.begin(), stream.begin() + 32768);
    ASSERT_EQ(S_OK, pFilter->Vod_Init(first.data(), static_cast<ULONG>(first.size())));
    ASSERT_EQ(2, pFilter->GetPinCount());
    Road road(pFilter);
    road.ConnectAndActivate();
    road.Sink(0)->SetHoldSamples(true);

    BYTE* pPool = road.FeedChunks(stream);
    ASSERT_NE(nullptr, pPool);
    // The last video PES, of open length, ends with the stream.
    road.EndOfStreamAndDeactivate(true);

    for (int n = 0; n < 2; ++n) {
      const std::wstring name = road.PinName(n);
      SCOPED_TRACE(std::string(name.begin(), name.end()));
      const std::vector<CReceivedSample>& samples = road.Sink(n)->Samples();
      ASSERT_EQ(expected[name].size(), samples.size());
      for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_TRUE(expected[name][i] == samples[i].bytes) << i;
        EXPECT_TRUE(samples[i].pData + samples[i].cbData <= pPool || samples[i].pData >= pPool + kPool * kChunk);
        EXPECT_TRUE(samples[i].bTimeValid);
        EXPECT_EQ(i == 0, samples[i].bDiscontinuity) << i;
      }
    }
    EXPECT_EQ(S_OK, pFilter->Vod_Close());
    // The held samples outlive the pins; they go back to an allocator that is gone with them.
    road.Sink(0)->ReleaseHeldSamples();
  }
  pFilter->NonDelegatingRelease();
}

// A transport stream's payloads held downstream hold the ring as a program stream's do:
// with every sample held, the chunks run out within the ring (each payload holds the chunk
// that completed it), so the receive loop's flow control can act, instead of payloads piling
// up for as long as downstream waits. Once downstream lets go, the rest of the stream goes
// through and every payload arrives in order.
TEST_F(RoadTest, TransportStreamPayloadsHeldDownstreamHoldTheRing) {
  using streams::Bytes;
  TransportStreamOfPairs made = MakeTransportStream(0, size_t(3 * kPool * kChunk), 4000, false);
  const Bytes& stream = made.stream;
  auto& expected = made.expected;
  // The first part ends inside a packet, so that the window keeps its last chunk.
  const size_t nFirstPart = kPool / 2;
  ASSERT_NE(0u, nFirstPart * kChunk % 188);

  HRESULT hr = S_OK;
  CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
  ASSERT_NE(nullptr, pUnknown);
  CStreamFilter* pFilter = static_cast<CStreamFilter*>(pUnknown);
  pFilter->NonDelegatingAddRef();
  // Signalled, the wait abort makes a wait for a held chunk end at once instead of blocking.
  HANDLE hAbort = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, hAbort);
  {
    Bytes first(stream.begin(), stream.begin() + kChunk);
    ASSERT_EQ(S_OK, pFilter->Vod_Init(first.data(), static_cast<ULONG>(first.size())));
    ASSERT_EQ(2, pFilter->GetPinCount());
    Road road(pFilter);
    road.ConnectAndActivate();
    CSequentialAllocator* pAllocator = pFilter->GetChunkAllocator();
    pAllocator->SetWaitAbort(hAbort);

    size_t offset = 0;
    auto feed = [&]() {
      if (!road.FeedChunk(stream.data() + offset)) return false;
      offset += kChunk;
      return true;
    };
    // Half the ring with nothing held, and every chunk back but the window's: the ring's
    // wrap, later, finds its front chunks free.
    for (size_t n = 0; n < nFirstPart; ++n) ASSERT_TRUE(feed());
    ASSERT_EQ(kPool - 1, WaitForFreeChunks(pFilter, kPool - 1));

    // Every sample held from here on: the feeding stops within the ring.
    road.Sink(0)->SetHoldSamples(true);
    road.Sink(1)->SetHoldSamples(true);
    SetEvent(hAbort);
    while (offset < stream.size() && feed()) {
    }
    const size_t nHeldPart = offset / kChunk - nFirstPart;
    EXPECT_LT(offset, stream.size()) << "every chunk went through while downstream held every payload";
    EXPECT_LE(nHeldPart, size_t(kPool)) << "more chunks than the ring holds";
    EXPECT_GE(nHeldPart, size_t(kPool / 2));

    // Downstream lets go: the rest goes through, waiting for the chunks as they come back.
    ResetEvent(hAbort);
    for (int n = 0; n < 2; ++n) {
      road.Sink(n)->SetHoldSamples(false);
      road.Sink(n)->ReleaseHeldSamples();
    }
    while (offset < stream.size()) ASSERT_TRUE(feed());
    road.EndOfStreamAndDeactivate(true);

    for (int n = 0; n < 2; ++n) {
      const std::wstring name = road.PinName(n);
      SCOPED_TRACE(std::string(name.begin(), name.end()));
      const std::vector<CReceivedSample> samples = road.Sink(n)->Samples();
      EXPECT_EQ(expected[name].size(), samples.size());
      for (size_t i = 0; i < samples.size() && i < expected[name].size(); ++i) {
        EXPECT_TRUE(expected[name][i] == samples[i].bytes) << i;
        if (expected[name][i] != samples[i].bytes) break;
      }
    }
    pAllocator->SetWaitAbort(nullptr);
    EXPECT_EQ(S_OK, pFilter->Vod_Close());
  }
  CloseHandle(hAbort);
  pFilter->NonDelegatingRelease();
}
