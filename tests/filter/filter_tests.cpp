// The filter object and its control interfaces, with a parser double behind the data entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "FilterTestSupport.h"

using namespace filter_test;

namespace {

const LONG kChunk = 32768;
const LONG kPool = 40;

std::string Numbered(const char* prefix, LONG n) { return std::string(prefix) + " " + std::to_string(n); }

// The bytes FeedChunk writes into a chunk filled with this seed.
std::vector<BYTE> ChunkBytes(BYTE seed) {
  std::vector<BYTE> bytes(kChunk);
  for (LONG i = 0; i < kChunk; ++i) bytes[i] = static_cast<BYTE>(seed + i * 7);
  return bytes;
}

// A filter initialised from header data, with its pool committed.
class InitialisedFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, filter.ConstructionResult());
    BYTE header[16] = {0, 0, 1, 0xBA};
    ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));
    ASSERT_EQ(kPool, FreeChunks(filter.get()));
  }
  ParserScript script;
  FilterHolder filter{&script};
};

}  // namespace

// ---------------------------------------------------------------------------------------
// State changes

struct StateCase {
  const char* name;
  std::vector<char> operations;                    // 'P' pause, 'R' run, 'S' stop
  std::vector<std::vector<const char*>> expected;  // per operation: log lines in order
  FILTER_STATE finalState;
};

class StateChangeTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateChangeTest, LogsAndStatesInOrder) {
  const StateCase& c = GetParam();
  ParserScript script;
  FilterHolder filter(&script);
  ASSERT_NE(nullptr, filter->GetReceiver());
  LONG n = filter->GetReceiver()->GetInstance();
  const std::vector<std::string> prefixes = {"Run ", "Stop ", "pause ", "Active ", "Inactive "};

  for (size_t i = 0; i < c.operations.size(); ++i) {
    LogTail tail;
    HRESULT hr = E_FAIL;
    switch (c.operations[i]) {
      case 'P':
        hr = filter->Pause();
        break;
      case 'R':
        hr = filter->Run(0);
        break;
      case 'S':
        hr = filter->Stop();
        break;
    }
    EXPECT_EQ(S_OK, hr) << "operation " << i;
    std::vector<std::string> expected;
    for (const char* prefix : c.expected[i]) expected.push_back(Numbered(prefix, n));
    EXPECT_EQ(expected, tail.Lines(prefixes)) << "operation " << i << " (" << c.operations[i] << ")";
  }
  FILTER_STATE state = State_Stopped;
  EXPECT_EQ(S_OK, filter->GetState(0, &state));
  EXPECT_EQ(c.finalState, state);
  filter->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Filter, StateChangeTest,
    ::testing::Values(StateCase{"PauseRunStop",
                                {'P', 'R', 'S'},
                                {{"pause", "Active"}, {"Run", "Active"}, {"Stop", "Inactive"}},
                                State_Stopped},
                      // Run from stopped pauses first (starting the receiver), then restarts the mode.
                      StateCase{"RunFromStopped", {'R'}, {{"Run", "pause", "Active", "Active"}}, State_Running},
                      StateCase{"StopWhenStoppedOnlyLogs", {'S'}, {{"Stop"}}, State_Stopped},
                      StateCase{"PauseWhenRunningOnlySetsPaused",
                                {'R', 'P'},
                                {{"Run", "pause", "Active", "Active"}, {"pause"}},
                                State_Paused},
                      StateCase{"PauseTwice", {'P', 'P'}, {{"pause", "Active"}, {"pause"}}, State_Paused}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(InitialisedFilterTest, StopFlushesTheWindowAndResetsTheTimeBase) {
  script.parse = [](const ParseCall& call, size_t) { return ParseAnswer{S_OK, call.cbData - 100}; };
  ASSERT_EQ(S_OK, FeedChunk(filter.get(), 1));
  LONG lValid = 0;
  filter->GetChunkAllocator()->GetValidRegion(&lValid);
  ASSERT_EQ(100, lValid);

  ASSERT_EQ(S_OK, filter->Pause());
  int refreshAfterPause = script.refreshDeliveryModes;
  EXPECT_GE(refreshAfterPause, 1);  // Pause empties the window too
  filter->GetChunkAllocator()->GetValidRegion(&lValid);
  EXPECT_EQ(0, lValid);
  // The stream loop, running from Pause on, may hold the one chunk it receives into.
  EXPECT_LE(kPool - 1, FreeChunks(filter.get()));

  ASSERT_EQ(S_OK, filter->Stop());
  // With the worker ended every chunk is back.
  EXPECT_EQ(kPool, WaitForFreeChunks(filter.get(), kPool));
  EXPECT_EQ(1, script.resetTimeBase);
  // A chunk parsed between the re-arm and the worker's end would set the next run's base
  // from this run's stamps.
  EXPECT_EQ(0, script.resetWithWorker) << "the time base is re-armed only once the worker has stopped";
  // End of stream flushes, and the stop sequence flushes once more.
  EXPECT_EQ(refreshAfterPause + 2, script.refreshDeliveryModes);
  ASSERT_EQ(S_OK, filter->Stop());
  EXPECT_EQ(1, script.resetTimeBase) << "a second Stop does nothing but log";
}

// After the teardown there is no receiver: the state lines show 0.
TEST(FilterAfterClose, StateLinesShowNoReceiver) {
  ParserScript script;
  FilterHolder filter(&script);
  ASSERT_EQ(S_OK, filter->Vod_Close());
  LogTail tail;
  EXPECT_EQ(S_OK, filter->Pause());
  EXPECT_EQ(S_OK, filter->Run(0));
  EXPECT_EQ(S_OK, filter->Stop());
  std::vector<std::string> expected = {"pause 0", "Run 0", "Stop 0"};
  EXPECT_EQ(expected, tail.Lines({"Run ", "Stop ", "pause ", "Active ", "Inactive "}));
}

// ---------------------------------------------------------------------------------------
// QueryInterface

struct InterfaceCase {
  const char* name;
  const GUID* iid;
  int addRefSlot;  // the interface's own operations come first, then AddRef
};

class QueryInterfaceTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(QueryInterfaceTest, ThroughFilterInterfacesOnly) {
  const InterfaceCase& c = GetParam();
  ParserScript script;
  FilterHolder filter(&script);
  IBaseFilter* pBase = static_cast<IBaseFilter*>(filter.get());

  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, filter->NonDelegatingQueryInterface(*c.iid, &pv));
  EXPECT_EQ(nullptr, pv);

  void* pControl = nullptr;
  ASSERT_EQ(S_OK, pBase->QueryInterface(*c.iid, &pControl));
  ASSERT_NE(nullptr, pControl);
  void* pExpected = nullptr;
  if (*c.iid == IID_IInterfaceProbe) pExpected = static_cast<IInterfaceProbe*>(filter.get());
  if (*c.iid == IID_IVodControl) pExpected = static_cast<IVodControl*>(filter.get());
  if (*c.iid == IID_IStreamConfig) pExpected = static_cast<IStreamConfig*>(filter.get());
  if (*c.iid == IID_IReceiveOptions) pExpected = static_cast<IReceiveOptions*>(filter.get());
  EXPECT_EQ(pExpected, pControl);

  // The QueryInterface reference, then one through the AddRef slot of the table.
  ULONG cHeld = pBase->AddRef() - 1;
  pBase->Release();
  typedef ULONG(STDMETHODCALLTYPE * AddRefSlot)(void*);
  AddRefSlot pfnAddRef = (*reinterpret_cast<AddRefSlot**>(pControl))[c.addRefSlot];
  EXPECT_EQ(cHeld + 1, pfnAddRef(pControl));
  pBase->Release();
  pBase->Release();

  // The control interfaces answer for the filter's others too.
  IBaseFilter* pAgain = nullptr;
  if (*c.iid == IID_IVodControl) {
    ASSERT_EQ(S_OK,
              static_cast<IVodControl*>(pControl)->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&pAgain)));
    EXPECT_EQ(pBase, pAgain);
    pAgain->Release();
  }
}

INSTANTIATE_TEST_SUITE_P(Filter, QueryInterfaceTest,
                         ::testing::Values(InterfaceCase{"InterfaceProbe", &IID_IInterfaceProbe, 1},
                                           InterfaceCase{"VodControl", &IID_IVodControl, 7},
                                           InterfaceCase{"StreamConfig", &IID_IStreamConfig, 15},
                                           InterfaceCase{"ReceiveOptions", &IID_IReceiveOptions, 5}),
                         [](const ::testing::TestParamInfo<InterfaceCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ReceiveOptionsTest, RecordsValidSettingsAndRefusesBadOnes) {
  ParserScript script;
  FilterHolder filter(&script);
  IReceiveOptions* pOptions = static_cast<IReceiveOptions*>(filter.get());
  const ReceiveOptions& options = filter->GetReceiveOptions();

  EXPECT_EQ(E_INVALIDARG, pOptions->SetProgram(0x10000));
  EXPECT_EQ(S_OK, pOptions->SetProgram(7));
  EXPECT_EQ(7u, options.ulProgram);

  const ULONG sources[] = {0x0100007F, 0x0200007F};
  EXPECT_EQ(E_POINTER, pOptions->SetSources(nullptr, 2, FALSE));
  EXPECT_EQ(E_INVALIDARG, pOptions->SetSources(sources, ReceiveOptions::kMaxSources + 1, FALSE));
  EXPECT_TRUE(options.sources.empty());
  EXPECT_EQ(S_OK, pOptions->SetSources(sources, 2, TRUE));
  EXPECT_EQ(std::vector<ULONG>(sources, sources + 2), options.sources);
  EXPECT_TRUE(options.bBlockSources);
  // No sources is a plain any-source join again, never a block of nothing.
  EXPECT_EQ(S_OK, pOptions->SetSources(nullptr, 0, TRUE));
  EXPECT_TRUE(options.sources.empty());
  EXPECT_FALSE(options.bBlockSources);

  EXPECT_EQ(S_OK, pOptions->SetRtp(5));
  EXPECT_EQ(TRUE, options.bRtp);
  EXPECT_EQ(S_OK, pOptions->SetInterface(0x0100007F));
  EXPECT_EQ(0x0100007Fu, options.ulInterface);
  EXPECT_EQ(S_OK, pOptions->SetReceiveBuffer(1 << 20));
  EXPECT_EQ(1u << 20, options.cbReceiveBuffer);
}

TEST(FilterIdentity, ClassIdAndUnknownInterface) {
  ParserScript script;
  FilterHolder filter(&script);
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(S_OK, filter->GetClassID(&clsid));
  EXPECT_TRUE(clsid == CLSID_Quillcast);
  void* pv = nullptr;
  EXPECT_EQ(E_POINTER, filter->QueryInterface(IID_IVodControl, nullptr));
  // {00000000-0000-0000-0000-000000000001}: known to nobody.
  GUID unknown = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(E_NOINTERFACE, filter->QueryInterface(unknown, &pv));
}

// ---------------------------------------------------------------------------------------
// Pins

TEST(FilterPins, CountBoundsOrderAndEnumeratorVersion) {
  ParserScript script;
  script.pinNames = {L"Video", L"Audio"};
  FilterHolder filter(&script);

  IEnumPins* pEnum = nullptr;
  ASSERT_EQ(S_OK, filter->EnumPins(&pEnum));
  EXPECT_EQ(0, filter->GetPinCount());

  BYTE header[4] = {0, 0, 1, 0xB3};
  ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));
  ASSERT_EQ(2, filter->GetPinCount());
  ASSERT_EQ(2u, script.sinks.size());
  EXPECT_EQ(S_OK, script.pinResults[0]);
  EXPECT_NE(nullptr, script.sinks[0]);
  EXPECT_NE(script.sinks[0], script.sinks[1]);

  for (int n : {-1, 2, 100}) EXPECT_EQ(nullptr, filter->GetPin(n)) << n;
  const wchar_t* names[] = {L"Video", L"Audio"};
  for (int n = 0; n < 2; ++n) {
    CBasePin* pPin = filter->GetPin(n);
    ASSERT_NE(nullptr, pPin);
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, pPin->QueryId(&id));
    EXPECT_EQ(std::wstring(names[n]), std::wstring(id));
    CoTaskMemFree(id);
  }

  // The enumerator made before the pins sees the new version.
  IPin* pins[2] = {nullptr, nullptr};
  ULONG fetched = 0;
  EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, pEnum->Next(2, pins, &fetched));
  ASSERT_EQ(S_OK, pEnum->Reset());
  ASSERT_EQ(S_OK, pEnum->Next(2, pins, &fetched));
  EXPECT_EQ(2u, fetched);
  EXPECT_EQ(static_cast<IPin*>(filter->GetPin(0)), pins[0]);
  for (IPin* pPin : pins)
    if (pPin) pPin->Release();
  pEnum->Release();
}

TEST(FilterPins, SecondInitReplacesTheParserAndKeepsItsPins) {
  ParserScript script;
  script.pinNames = {L"Video"};
  FilterHolder filter(&script);
  BYTE header[4] = {0, 0, 1, 0xB3};
  ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));
  EXPECT_EQ(1, script.created);
  EXPECT_EQ(0, script.destroyed);

  // The pool is committed already; the second initialisation reports that, and its parser
  // is the one in use from now on.
  filter->Vod_Init(header, sizeof(header));
  EXPECT_EQ(2, script.created);
  EXPECT_EQ(1, script.destroyed) << "the first parser is destroyed";
  EXPECT_EQ(2, filter->GetPinCount()) << "the first parser's pins stay";
  EXPECT_EQ(filter.get(), script.filterSet);
}

// ---------------------------------------------------------------------------------------
// Data entry

TEST_F(InitialisedFilterTest, ChunkWhileDataDisabledNeverReachesTheParser) {
  filter->SetDataEnabled(FALSE);
  EXPECT_FALSE(filter->GetDataEnabled());
  EXPECT_EQ(S_FALSE, FeedChunk(filter.get(), 3));
  EXPECT_TRUE(script.parseCalls.empty());
  LONG lValid = -1;
  filter->GetChunkAllocator()->GetValidRegion(&lValid);
  EXPECT_EQ(0, lValid);
  EXPECT_EQ(kPool, FreeChunks(filter.get())) << "the dropped chunk is not kept";

  filter->SetDataEnabled(TRUE);
  EXPECT_TRUE(filter->GetDataEnabled());
  EXPECT_EQ(S_OK, FeedChunk(filter.get(), 3));
  EXPECT_EQ(1u, script.parseCalls.size());
}

// A partial packet in the window when data is disabled: the window gives its chunks back,
// so the ring never waits for a chunk only the window holds, and after re-enabling the
// parser sees the new chunk alone (the dropped chunks would otherwise sit between the old
// tail and it).
TEST_F(InitialisedFilterTest, DisabledDataGivesTheWindowBack) {
  const ULONG kTail = 700;
  script.parse = [kTail](const ParseCall& call, size_t) {
    return ParseAnswer{S_OK, call.cbData > kTail ? call.cbData - kTail : 0};
  };
  ASSERT_EQ(S_OK, FeedChunk(filter.get(), 1));
  ASSERT_EQ(kPool - 1, FreeChunks(filter.get()));

  filter->SetDataEnabled(FALSE);
  {
    HangGuard guard(filter.get(), std::chrono::seconds(20));
    for (int i = 0; i < 2 * kPool + 1; ++i)
      ASSERT_EQ(S_FALSE, FeedChunk(filter.get(), static_cast<BYTE>(10 + i))) << "chunk " << i << " never came";
    EXPECT_FALSE(guard.Fired());
  }
  EXPECT_EQ(kPool, FreeChunks(filter.get())) << "the window holds nothing while data is disabled";
  EXPECT_EQ(1u, script.parseCalls.size());

  filter->SetDataEnabled(TRUE);
  BYTE* pChunk = nullptr;
  ASSERT_EQ(S_OK, FeedChunk(filter.get(), 99, &pChunk));
  ASSERT_EQ(2u, script.parseCalls.size());
  EXPECT_EQ(pChunk, script.parseCalls[1].pData);
  EXPECT_EQ(static_cast<ULONG>(kChunk), script.parseCalls[1].cbData);
  EXPECT_TRUE(ChunkBytes(99) == script.parseCalls[1].bytes);
}

// Parse leaves a trailing partial packet of each size; the next window is those bytes
// followed by the whole next chunk, in one contiguous range.
class TrailingBytesTest : public InitialisedFilterTest, public ::testing::WithParamInterface<LONG> {};

TEST_P(TrailingBytesTest, OfferedAgainBehindTheNextChunk) {
  const LONG tail = GetParam();
  script.parse = [tail](const ParseCall& call, size_t) {
    return ParseAnswer{S_OK, call.cbData > static_cast<ULONG>(tail) ? call.cbData - tail : 0};
  };
  BYTE* pFirst = nullptr;
  BYTE* pSecond = nullptr;
  ASSERT_EQ(S_OK, FeedChunk(filter.get(), 11, &pFirst));
  ASSERT_EQ(S_OK, FeedChunk(filter.get(), 77, &pSecond));
  ASSERT_EQ(2u, script.parseCalls.size());
  EXPECT_EQ(pFirst + kChunk, pSecond) << "chunks follow each other in memory";

  const ParseCall& second = script.parseCalls[1];
  ASSERT_EQ(static_cast<ULONG>(kChunk + tail), second.cbData);
  EXPECT_EQ(pSecond - tail, second.pData);
  std::vector<BYTE> expected = ChunkBytes(11);
  expected.erase(expected.begin(), expected.end() - tail);
  std::vector<BYTE> next = ChunkBytes(77);
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_TRUE(expected == second.bytes);

  // Only the chunk that holds the new trailing bytes is still held.
  EXPECT_EQ(kPool - 1, FreeChunks(filter.get()));
}

INSTANTIATE_TEST_SUITE_P(Filter, TrailingBytesTest, ::testing::Values(LONG{1}, LONG{188}, LONG{2047}, LONG{32767}));

TEST_F(InitialisedFilterTest, FailedParseConsumesNothing) {
  const HRESULT answers[] = {S_FALSE, E_FAIL};
  for (HRESULT answer : answers) {
    script.parseCalls.clear();
    // The parser claims it consumed bytes, but a result other than S_OK consumes nothing.
    script.parse = [answer](const ParseCall& call, size_t n) {
      return n == 0 ? ParseAnswer{answer, call.cbData} : ParseAnswer{S_OK, call.cbData};
    };
    EXPECT_EQ(answer, FeedChunk(filter.get(), 5));
    EXPECT_EQ(S_OK, FeedChunk(filter.get(), 9));
    ASSERT_EQ(2u, script.parseCalls.size());
    EXPECT_EQ(static_cast<ULONG>(2 * kChunk), script.parseCalls[1].cbData) << std::hex << answer;
    EXPECT_EQ(script.parseCalls[0].pData, script.parseCalls[1].pData);
  }
}

struct RingCase {
  const char* name;
  int consumedChunks;  // chunks wholly consumed first, moving the window off the pool's front
  int chunks;          // chunks fed in all
};

class RingTest : public InitialisedFilterTest, public ::testing::WithParamInterface<RingCase> {};

// A parser that keeps answering S_FALSE: the chunks go on round the ring, and every window
// the parser sees lies inside the pool.
TEST_P(RingTest, SFalseWindowsStayInsideThePool) {
  const RingCase& c = GetParam();
  script.keepWindowCopies = FALSE;
  const int consumed = c.consumedChunks;
  script.parse = [consumed](const ParseCall& call, size_t n) {
    return static_cast<int>(n) < consumed ? ParseAnswer{S_OK, call.cbData} : ParseAnswer{S_FALSE, 0};
  };
  BYTE* pPool = nullptr;
  {
    // A window that grew over the pool end would hold the chunk the ring needs next.
    HangGuard guard(filter.get(), std::chrono::seconds(20));
    ASSERT_EQ(consumed > 0 ? S_OK : S_FALSE, FeedChunk(filter.get(), 0, &pPool));
    for (int i = 1; i < c.chunks; ++i)
      ASSERT_NE(VFW_E_NOT_COMMITTED, FeedChunk(filter.get(), static_cast<BYTE>(i))) << "chunk " << i << " never came";
    EXPECT_FALSE(guard.Fired());
  }
  ASSERT_EQ(static_cast<size_t>(c.chunks), script.parseCalls.size());

  const BYTE* pPoolEnd = pPool + kPool * kChunk;
  for (size_t i = 0; i < script.parseCalls.size(); ++i) {
    const ParseCall& call = script.parseCalls[i];
    ASSERT_GE(call.pData, pPool) << "call " << i;
    ASSERT_LE(call.pData + call.cbData, pPoolEnd) << "call " << i;
  }
  LONG lValid = 0;
  filter->GetChunkAllocator()->GetValidRegion(&lValid);
  EXPECT_EQ(kPool - (lValid + kChunk - 1) / kChunk, FreeChunks(filter.get()));
}

INSTANTIATE_TEST_SUITE_P(Filter, RingTest,
                         ::testing::Values(RingCase{"FromTheFront", 0, 3 * kPool + 5},
                                           RingCase{"FromTheMiddle", 25, 3 * kPool + 5},
                                           RingCase{"NearTheEnd", 38, 3 * kPool + 5}),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

// Unconsumed bytes at the end of the pool move to its front and are offered again,
// followed by the next chunk, although Parse answered S_FALSE for them.
TEST_F(InitialisedFilterTest, SFalseAtThePoolEndKeepsTheBytes) {
  script.parse = [](const ParseCall& call, size_t n) {
    return n < static_cast<size_t>(kPool - 2) ? ParseAnswer{S_OK, call.cbData} : ParseAnswer{S_FALSE, 0};
  };
  BYTE* pPool = nullptr;
  ASSERT_EQ(S_OK, FeedChunk(filter.get(), 0, &pPool));
  for (int i = 1; i < kPool - 2; ++i) ASSERT_EQ(S_OK, FeedChunk(filter.get(), static_cast<BYTE>(i)));
  ASSERT_EQ(S_FALSE, FeedChunk(filter.get(), 200));
  ASSERT_EQ(S_FALSE, FeedChunk(filter.get(), 201));  // the last chunk of the pool
  ASSERT_EQ(S_FALSE, FeedChunk(filter.get(), 202));

  const ParseCall& last = script.parseCalls.back();
  ASSERT_EQ(static_cast<ULONG>(3 * kChunk), last.cbData);
  EXPECT_EQ(pPool, last.pData) << "the two kept chunks moved to the front of the pool";
  std::vector<BYTE> expected;
  for (BYTE seed : {200, 201, 202}) {
    std::vector<BYTE> bytes = ChunkBytes(seed);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(expected == last.bytes);
}

// Waits for a condition another thread makes true; the deadline only guards a hang.
static bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A second Vod_Init on the application's thread while chunks reach the data entry and while
// the graph stops: the new pins join the list the data entry walks, and the old parser goes
// while Stop re-arms the time base. Run under the thread checker, any unguarded access shows.
TEST(FilterPins, SecondInitWhileChunksArriveAndTheGraphStops) {
  ParserScript script;
  script.pinNames = {L"Video", L"Audio"};
  script.keepWindowCopies = FALSE;
  FilterHolder filter(&script);
  BYTE header[4] = {0, 0, 1, 0xBA};
  ASSERT_EQ(S_OK, filter->Vod_Init(header, sizeof(header)));

  {
    // The test stands in for the receiver here, so the graph stays stopped.
    std::atomic<bool> bDone(false);
    std::atomic<int> nFed(0);
    std::thread feeder([&] {
      BYTE seed = 0;
      while (!bDone) {
        EXPECT_EQ(S_OK, FeedChunk(filter.get(), seed++));
        ++nFed;
      }
    });
    // Each initialisation meets a few chunks on their way.
    const int kInits = 30;
    for (int i = 0; i < kInits; ++i) {
      const int nAt = nFed;
      filter->Vod_Init(header, sizeof(header));
      EXPECT_TRUE(WaitUntil([&] { return nFed >= nAt + 3; }));
    }
    bDone = true;
    feeder.join();
    EXPECT_EQ(2 + 2 * kInits, filter->GetPinCount());
  }

  {
    std::atomic<bool> bDone(false);
    std::atomic<int> nCycles(0);
    std::thread graph([&] {
      while (!bDone) {
        EXPECT_EQ(S_OK, filter->Pause());
        EXPECT_EQ(S_OK, filter->Stop());
        ++nCycles;
      }
    });
    // Parsers come and go as fast as they can, so that some go while Stop is at work.
    script.pinNames.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (nCycles < 30 && std::chrono::steady_clock::now() < deadline) filter->Vod_Init(header, sizeof(header));
    bDone = true;
    graph.join();
    EXPECT_GE(nCycles, 30);
  }
  EXPECT_EQ(script.created, script.destroyed + 1);
  EXPECT_EQ(S_OK, filter->Vod_Close());
}

// ---------------------------------------------------------------------------------------
// Vod_Init

enum DataKind { kHeader, kFormat, kNone };

struct InitCase {
  const char* name;
  DataKind data;
  ULONG cbData;
  BOOL liveAudio;
  BOOL waveAudio;
  BOOL initialised;
  BOOL logsLiveAudio;
};

class VodInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(VodInitTest, SelectsItsMode) {
  const InitCase& c = GetParam();
  ParserScript script;
  FilterHolder filter(&script);
  std::vector<BYTE> header(200, 0x47);
  WAVEFORMATEX format;
  std::memset(&format, 0, sizeof(format));
  format.wFormatTag = 0x11;
  format.nChannels = 2;
  BYTE* pData = c.data == kHeader ? header.data() : c.data == kFormat ? reinterpret_cast<BYTE*>(&format) : nullptr;

  LogTail tail;
  EXPECT_EQ(S_OK, filter->Vod_Init(pData, c.cbData));
  EXPECT_EQ(c.liveAudio, filter->IsLiveAudioMode());
  EXPECT_EQ(c.waveAudio, filter->IsWaveAudioMode());
  EXPECT_EQ(c.initialised, filter->IsInitialised());
  std::vector<std::string> liveLines = tail.Lines({"live audio Vod_Init"});
  EXPECT_EQ(c.logsLiveAudio ? 1u : 0u, liveLines.size());

  ASSERT_EQ(1, script.initCalls);
  EXPECT_EQ(filter.get(), script.filterSet);
  EXPECT_EQ(kPool, FreeChunks(filter.get())) << "the pool is committed";
  switch (c.data) {
    case kHeader:
      EXPECT_EQ(pData, script.initData);
      EXPECT_EQ(c.cbData, script.initLength);
      break;
    case kFormat:
      EXPECT_EQ(pData, script.initData);
      EXPECT_EQ(0u, script.initLength);
      break;
    case kNone:
      if (c.liveAudio) {
        ASSERT_EQ(sizeof(WAVEFORMATEX), script.initBytes.size());
        EXPECT_EQ(99u, script.initLength);
        WAVEFORMATEX built;
        std::memcpy(&built, script.initBytes.data(), sizeof(built));
        EXPECT_EQ(WAVE_FORMAT_PCM, built.wFormatTag);
        EXPECT_EQ(1, built.nChannels);
        EXPECT_EQ(44100u, built.nSamplesPerSec);
        EXPECT_EQ(88200u, built.nAvgBytesPerSec);
        EXPECT_EQ(2, built.nBlockAlign);
        EXPECT_EQ(16, built.wBitsPerSample);
        EXPECT_EQ(0, built.cbSize);
      } else {
        EXPECT_EQ(nullptr, script.initData);
        EXPECT_EQ(c.cbData, script.initLength);
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Filter, VodInitTest,
                         ::testing::Values(InitCase{"HeaderData", kHeader, 200, FALSE, FALSE, FALSE, FALSE},
                                           InitCase{"HeaderDataOf99Bytes", kHeader, 99, FALSE, FALSE, FALSE, FALSE},
                                           InitCase{"WaveAudio", kFormat, 0, FALSE, TRUE, FALSE, FALSE},
                                           InitCase{"LiveAudio", kNone, 99, TRUE, FALSE, FALSE, TRUE},
                                           InitCase{"PresetWithZero", kNone, 0, FALSE, FALSE, TRUE, FALSE},
                                           InitCase{"PresetWithOtherLength", kNone, 98, FALSE, FALSE, TRUE, FALSE}),
                         [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST(VodInitFailure, ResultsAndFlags) {
  {
    // The parser's Init fails: its result comes back, the pool stays uncommitted, and the
    // mode flag is set all the same.
    ParserScript script;
    script.initResult = E_INVALIDARG;
    FilterHolder filter(&script);
    WAVEFORMATEX format;
    std::memset(&format, 0, sizeof(format));
    EXPECT_EQ(E_INVALIDARG, filter->Vod_Init(reinterpret_cast<BYTE*>(&format), 0));
    EXPECT_TRUE(filter->IsWaveAudioMode());
    IMediaSample* pChunk = nullptr;
    EXPECT_EQ(VFW_E_NOT_COMMITTED, filter->GetChunkAllocator()->GetBuffer(&pChunk, nullptr, nullptr, 0));
    EXPECT_EQ(nullptr, pChunk);
  }
  {
    // No parser can be made.
    ParserScript script;
    script.failCreate = TRUE;
    FilterHolder filter(&script);
    EXPECT_EQ(E_OUTOFMEMORY, filter->Vod_Init(nullptr, 0));
    EXPECT_TRUE(filter->IsInitialised());
    EXPECT_EQ(nullptr, filter->GetParser());
  }
}

// The real parser refuses a wave format that gives no usable type: Vod_Init reports it, no
// pin appears and the pool stays uncommitted.
TEST(VodInitFailure, UnusableWaveFormatIsRefused) {
  HRESULT hr = S_OK;
  CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
  ASSERT_NE(nullptr, pUnknown);
  CStreamFilter* pFilter = static_cast<CStreamFilter*>(pUnknown);
  pFilter->NonDelegatingAddRef();
  std::vector<BYTE> format(sizeof(WAVEFORMATEX) + 22, 0);
  WAVEFORMATEX wfx = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, 6};
  std::memcpy(format.data(), &wfx, sizeof(wfx));
  EXPECT_TRUE(FAILED(pFilter->Vod_Init(format.data(), 0)));
  EXPECT_EQ(0, pFilter->GetPinCount());
  IMediaSample* pChunk = nullptr;
  EXPECT_EQ(VFW_E_NOT_COMMITTED, pFilter->GetChunkAllocator()->GetBuffer(&pChunk, nullptr, nullptr, 0));
  EXPECT_EQ(S_OK, pFilter->Vod_Close());
  pFilter->NonDelegatingRelease();
}

// A second initialisation whose parser cannot be made leaves the committed pool without a
// parser: chunks that still arrive are dropped, and none is kept.
TEST_F(InitialisedFilterTest, ChunksWithoutAParserAreDropped) {
  script.failCreate = TRUE;
  BYTE header[4] = {0, 0, 1, 0xBA};
  EXPECT_EQ(E_OUTOFMEMORY, filter->Vod_Init(header, sizeof(header)));
  EXPECT_EQ(nullptr, filter->GetParser());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(S_FALSE, FeedChunk(filter.get(), static_cast<BYTE>(i)));
  EXPECT_EQ(kPool, FreeChunks(filter.get()));
}

// ---------------------------------------------------------------------------------------
// Control interfaces

TEST(ControlInterfaces, PortBeforeAndAfterReleaseSocket) {
  ParserScript script;
  FilterHolder filter(&script);
  WORD wPort = 0;
  filter->GetPort(&wPort);
  EXPECT_GE(wPort, 4326);
  EXPECT_LE(wPort, 4366);
  filter->ReleaseSocket();
  wPort = 1;
  filter->GetPort(&wPort);
  EXPECT_EQ(0, wPort);
  filter->GetPort(nullptr);  // nothing to store into: no effect
}

TEST(ControlInterfaces, AfterCloseNothingReachesAReceiver) {
  ParserScript script;
  script.pinNames = {L"Video"};
  FilterHolder filter(&script);
  ASSERT_EQ(S_OK, filter->Vod_Init(nullptr, 0));
  ASSERT_EQ(1, filter->GetPinCount());
  ASSERT_EQ(S_OK, filter->Run(0));

  ASSERT_EQ(S_OK, filter->Vod_Close());
  FILTER_STATE state = State_Running;
  filter->GetState(0, &state);
  EXPECT_EQ(State_Stopped, state);
  EXPECT_EQ(nullptr, filter->GetReceiver());
  EXPECT_EQ(nullptr, filter->GetParser());
  EXPECT_EQ(1, script.destroyed);
  EXPECT_EQ(0, filter->GetPinCount());
  IMediaSample* pChunk = nullptr;
  EXPECT_EQ(VFW_E_NOT_COMMITTED, filter->GetChunkAllocator()->GetBuffer(&pChunk, nullptr, nullptr, 0));

  LogTail tail;
  EXPECT_EQ(1, filter->PlayBackRecord(0.5f));
  EXPECT_EQ(std::vector<std::string>{"PlayBackRecord 0.500000"}, tail.Lines({"PlayBackRecord"}));
  EXPECT_FALSE(filter->IsRecording());
  EXPECT_FALSE(filter->IsInitialised());
  WORD wPort = 1;
  filter->GetPort(&wPort);
  EXPECT_EQ(0, wPort);
  // The operations that go to the receiver or the parser do nothing.
  filter->StartRecord("never-opened.rec");
  EXPECT_FALSE(filter->IsRecording());
  filter->StopRecord();
  filter->ClosePlayBack();
  filter->SetMultiCast(0, 5000);
  filter->ReleaseSocket();
  filter->SetPullMode();
  filter->SetParserValue(5);
  EXPECT_EQ(-1, script.reservedValue);
  // The stream stays down for good.
  EXPECT_EQ(E_UNEXPECTED, filter->Vod_Init(nullptr, 0));
  EXPECT_EQ(1, script.created);
  EXPECT_EQ(S_OK, filter->Vod_Close());
}

TEST(ControlInterfaces, PlayBackRecordLogsAndReachesTheReceiver) {
  ParserScript script;
  FilterHolder filter(&script);
  LogTail tail;
  // Nothing is recorded: the receiver answers 3, and both it and the interface log.
  EXPECT_EQ(3, filter->PlayBackRecord(0.5f));
  EXPECT_EQ(2, filter->PlayBackRecord(1.5f));
  std::vector<std::string> expected = {"PlayBackRecord 0.500000", "PlayBackRecord 0.500000", "PlayBackRecord 1.500000",
                                       "PlayBackRecord 1.500000"};
  EXPECT_EQ(expected, tail.Lines({"PlayBackRecord"}));
}

TEST(ControlInterfaces, RecordingThroughTheReceiver) {
  ParserScript script;
  FilterHolder filter(&script);
  std::string path = std::string(QUILLCAST_BINARY_DIR) + "/filter-tests-record.bin";
  std::remove(path.c_str());
  EXPECT_FALSE(filter->IsRecording());
  filter->StartRecord(path.c_str());
  EXPECT_TRUE(filter->IsRecording());
  ASSERT_NE(nullptr, filter->GetRecordPath());
  EXPECT_EQ(path, std::string(filter->GetRecordPath()));
  filter->StartRecord(nullptr);  // no path: nothing changes
  EXPECT_EQ(path, std::string(filter->GetRecordPath()));
  filter->StopRecord();
  EXPECT_FALSE(filter->IsRecording());
  EXPECT_EQ(nullptr, filter->GetRecordPath());
  std::remove(path.c_str());
}

TEST(ControlInterfaces, FlagsAndValues) {
  ParserScript script;
  FilterHolder filter(&script);
  EXPECT_TRUE(filter->GetDataEnabled()) << "enabled after construction";
  EXPECT_FALSE(filter->IsTimeBaseAdjust());
  filter->EnableTimeBaseAdjust();
  EXPECT_TRUE(filter->IsTimeBaseAdjust());
  EXPECT_EQ(0, filter->GetPresetKind());
  for (LONG kind : {1, 2, 0}) {
    filter->SetPresetKind(kind);
    EXPECT_EQ(kind, filter->GetPresetKind());
  }
  filter->SetParserValue(7);  // no parser yet: nothing
  EXPECT_EQ(-1, script.reservedValue);
  ASSERT_EQ(S_OK, filter->Vod_Init(nullptr, 0));
  filter->SetParserValue(7);
  EXPECT_EQ(7, script.reservedValue);

  LogTail tail;
  filter->CheckInterface();
  filter->Vod_Reserved();
  filter->SetFilterValue(3);
  EXPECT_EQ(std::vector<std::string>{"the interface is good"}, tail.Lines());
}

TEST(ControlInterfaces, FlowControlGoesToTheRegisteredCallback) {
  ParserScript script;
  FilterHolder filter(&script);
  // Nothing registered: nothing to call.
  filter->Vod_TempPause();
  filter->Vod_Continue();
  filter->Vod_RequestData(1, 1, 0, 32768);

  CountingCallback first;
  CountingCallback second;
  filter->SetCallback(&first);
  filter->Vod_TempPause();
  filter->SetCallback(&second);  // replaces the first
  filter->Vod_TempPause();
  filter->Vod_Continue();
  filter->Vod_RequestData(1, 1, 0, 32768);
  filter->Vod_RequestData(9, 8, 7, -5);
  filter->SetCallback(nullptr);
  filter->Vod_Continue();

  EXPECT_EQ(1, first.tempPause);
  EXPECT_EQ(0, first.continues);
  EXPECT_TRUE(first.requests.empty());
  EXPECT_EQ(1, second.tempPause);
  EXPECT_EQ(1, second.continues);
  std::vector<std::vector<LONG>> expected = {{1, 1, 0, 32768}, {9, 8, 7, -5}};
  EXPECT_EQ(expected, second.requests);
}

// ---------------------------------------------------------------------------------------
// Preset media types

struct PresetCase {
  const char* name;
  void (STDMETHODCALLTYPE IStreamConfig::*set)(AM_MEDIA_TYPE*);
  const AM_MEDIA_TYPE& (CStreamFilter::*get)() const;
};

// An IUnknown that counts the references taken on it.
struct CountingUnknown : IUnknown {
  LONG refs = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

class PresetTypeTest : public ::testing::TestWithParam<PresetCase> {};

TEST_P(PresetTypeTest, DeepCopyAndASecondSetReplacesTheFirst) {
  const PresetCase& c = GetParam();
  ParserScript script;
  FilterHolder filter(&script);
  IStreamConfig* pConfig = filter.get();
  const AM_MEDIA_TYPE& preset = (filter.get()->*c.get)();
  EXPECT_EQ(0u, preset.cbFormat);
  EXPECT_EQ(nullptr, preset.pbFormat);

  CountingUnknown unknown;
  std::vector<BYTE> firstFormat(88, 0x5A);
  AM_MEDIA_TYPE mt;
  std::memset(&mt, 0, sizeof(mt));
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
  mt.bFixedSizeSamples = TRUE;
  mt.bTemporalCompression = TRUE;
  mt.lSampleSize = 1234;
  mt.formattype = FORMAT_None;
  mt.pUnk = &unknown;
  mt.cbFormat = static_cast<ULONG>(firstFormat.size());
  mt.pbFormat = firstFormat.data();
  (pConfig->*c.set)(&mt);

  EXPECT_TRUE(preset.majortype == MEDIATYPE_Video);
  EXPECT_TRUE(preset.subtype == MEDIASUBTYPE_MPEG2_VIDEO);
  EXPECT_TRUE(preset.formattype == FORMAT_None);
  EXPECT_EQ(TRUE, preset.bFixedSizeSamples);
  EXPECT_EQ(TRUE, preset.bTemporalCompression);
  EXPECT_EQ(1234u, preset.lSampleSize);
  EXPECT_EQ(static_cast<IUnknown*>(&unknown), preset.pUnk);
  EXPECT_EQ(0, unknown.refs) << "no reference on pUnk";
  ASSERT_EQ(88u, preset.cbFormat);
  ASSERT_NE(nullptr, preset.pbFormat);
  EXPECT_NE(firstFormat.data(), preset.pbFormat) << "the format block is copied";
  firstFormat.assign(firstFormat.size(), 0);  // the application's block changes; the copy does not
  EXPECT_EQ(std::vector<BYTE>(88, 0x5A), std::vector<BYTE>(preset.pbFormat, preset.pbFormat + 88));

  std::vector<BYTE> secondFormat = {1, 2, 3};
  mt.cbFormat = 3;
  mt.pbFormat = secondFormat.data();
  mt.lSampleSize = 9;
  (pConfig->*c.set)(&mt);
  ASSERT_EQ(3u, preset.cbFormat);
  EXPECT_EQ(secondFormat, std::vector<BYTE>(preset.pbFormat, preset.pbFormat + 3));
  EXPECT_EQ(9u, preset.lSampleSize);

  // A format size of 0 stores an empty block; a size without a block does too.
  mt.cbFormat = 0;
  (pConfig->*c.set)(&mt);
  EXPECT_EQ(0u, preset.cbFormat);
  EXPECT_EQ(nullptr, preset.pbFormat);
  mt.cbFormat = 16;
  mt.pbFormat = nullptr;
  (pConfig->*c.set)(&mt);
  EXPECT_EQ(0u, preset.cbFormat);
  EXPECT_EQ(nullptr, preset.pbFormat);
  (pConfig->*c.set)(nullptr);  // nothing to copy
  EXPECT_EQ(0u, preset.cbFormat);
}

INSTANTIATE_TEST_SUITE_P(
    Filter, PresetTypeTest,
    ::testing::Values(PresetCase{"Video", &IStreamConfig::SetVideoMediaType, &CStreamFilter::GetPresetVideoType},
                      PresetCase{"Audio", &IStreamConfig::SetAudioMediaType, &CStreamFilter::GetPresetAudioType}),
    [](const ::testing::TestParamInfo<PresetCase>& info) { return std::string(info.param.name); });
