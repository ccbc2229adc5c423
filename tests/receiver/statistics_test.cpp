// What the receiver counts, read back through IStreamStatistics: each kind of loss made to
// happen over loopback UDP, the requests made of the application, the socket's state, the
// reset; and the receive modes ending when the chunk pool is not committed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>

#include "receiver/ReceiverTestSupport.h"
#include "support/Messages.h"

using namespace receiver_test;

namespace {

ULONGLONG Lost(const STREAM_STATISTICS& s) { return s.ullTooLong + s.ullDrained + s.ullFlowDropped; }

TEST(Statistics, DatagramsChunksAndTooLongOnes) {
  FilterHarness harness;
  harness.Start();
  ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(kChunk + 1, 1)));
  ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, 2)));
  // 33 datagrams of 1000 bytes: one chunk, 232 bytes left in the assembler.
  for (unsigned i = 0; i < 33; ++i) ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(1000, 10 + i)));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 2; }));

  STREAM_STATISTICS s = harness.Statistics();
  EXPECT_EQ(s.cbSize, sizeof s);
  EXPECT_EQ(s.ullTooLong, 1u);
  EXPECT_EQ(s.ullDatagrams, 34u);
  EXPECT_EQ(s.ullBytes, static_cast<ULONGLONG>(kChunk) + 33000u);
  EXPECT_EQ(s.ullChunks, 2u);
  EXPECT_EQ(s.ullDrained + s.ullFlowDropped, 0u);
  EXPECT_EQ(s.ulSocketState, static_cast<ULONG>(STATS_SOCKET_BOUND));
  EXPECT_EQ(s.wPort, harness.Port());
  EXPECT_EQ(s.ullKernelDrops, 0u);
  EXPECT_EQ(s.cPins, 0u);  // the parser double makes none
}

TEST(Statistics, StartUpDrainIsCounted) {
  FilterHarness harness;
  // 18 queued before the loop starts, 14 after: the 16 kept make one chunk.
  for (unsigned i = 0; i < 18; ++i) ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(2048, i)));
  harness.Start();
  for (unsigned i = 18; i < 32; ++i) ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(2048, i)));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 1; }));
  STREAM_STATISTICS s = harness.Statistics();
  EXPECT_EQ(s.ullDrained, 16u);
  EXPECT_EQ(s.ullDatagrams, 16u);
  EXPECT_EQ(s.ullChunks, 1u);
}

// Down to 3 free chunks: the datagram is dropped and counted, the sender was asked to pause
// on the way down and to continue once chunks are free again.
TEST(Statistics, FlowControlDropsAndRequests) {
  FilterHarness harness;
  harness.Start();
  harness.Parser()->SetHold(true);
  for (unsigned i = 0; i < 36; ++i) ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, i)));
  ASSERT_TRUE(harness.WaitIdle());
  ASSERT_TRUE(harness.SendAndWaitDiscard(Pattern(kChunk, 100)));
  ASSERT_TRUE(harness.SendAndWaitDiscard(Pattern(kChunk, 101)));
  STREAM_STATISTICS s = harness.Statistics();
  EXPECT_EQ(s.ullFlowDropped, 2u);
  EXPECT_EQ(s.ullDatagrams, 36u);
  EXPECT_EQ(s.ullPauseRequests, 1u);
  EXPECT_EQ(s.ullContinueRequests, 0u);

  harness.Parser()->ReleaseHeld();
  ASSERT_TRUE(WaitFor([&] { return harness.Callback().m_nContinue.load() == 1; }));
  s = harness.Statistics();
  EXPECT_EQ(s.ullContinueRequests, 1u);
  EXPECT_EQ(s.ullPauseRequests, static_cast<ULONGLONG>(harness.Callback().m_nPause.load()));
}

// The loop is held inside the parser while a flood arrives; the socket buffer overflows and
// the system's count says by how much: every datagram sent is either taken in or counted.
TEST(Statistics, KernelDropsWhileTheLoopIsHeld) {
  FilterHarness harness;
  harness.Start();
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  harness.Parser()->AtNextWindow([&held, released] {
    held.set_value();
    released.wait();
  });
  ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(kChunk, 0)));
  held.get_future().wait();
  const unsigned nFlood = 300;  // 9.8 MB: far beyond any receive buffer the kernel grants
  for (unsigned i = 0; i < nFlood; ++i) harness.Sender().Send(harness.Port(), Pattern(kChunk, 1 + i));
  release.set_value();

  const ULONGLONG nSent = 1 + nFlood;
  ASSERT_TRUE(WaitFor([&] {
    STREAM_STATISTICS s = harness.Statistics();
    return s.ullDatagrams + s.ullKernelDrops == nSent;
  })) << "datagrams "
      << harness.Statistics().ullDatagrams << ", kernel drops " << harness.Statistics().ullKernelDrops;
  // A datagram is counted as it comes in, its chunk as it is handed on, a moment later.
  EXPECT_TRUE(WaitFor([&] {
    STREAM_STATISTICS s = harness.Statistics();
    return s.ullChunks == s.ullDatagrams;
  })) << "chunks "
      << harness.Statistics().ullChunks << ", datagrams " << harness.Statistics().ullDatagrams;
  STREAM_STATISTICS s = harness.Statistics();
  EXPECT_GT(s.ullKernelDrops, 0u);
  EXPECT_EQ(Lost(s), 0u);
}

TEST(Statistics, PullModeDataRequests) {
  FilterHarness::Options options;
  options.bPull = true;
  FilterHarness harness(options);
  harness.Start();
  ASSERT_TRUE(WaitFor([&] { return harness.Callback().m_nRequest.load() >= 1; }));
  ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(500, 1)));
  harness.Filter()->Stop();  // the count stands still from here
  STREAM_STATISTICS s = harness.Statistics();
  EXPECT_EQ(s.ullDataRequests, static_cast<ULONGLONG>(harness.Callback().m_nRequest.load()));
  EXPECT_GE(s.ullDataRequests, 1u);
  EXPECT_EQ(s.ullDatagrams, 1u);
  EXPECT_EQ(s.ullBytes, 500u);
  EXPECT_EQ(s.ullChunks, 1u);
}

TEST(Statistics, ResetAndVodInitStartTheCountsAgain) {
  FilterHarness harness;
  harness.Start();
  ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(kChunk + 5, 1)));
  ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, 2)));
  ASSERT_EQ(harness.Statistics().ullDatagrams, 1u);

  IStreamStatistics* pStatistics = nullptr;
  ASSERT_EQ(harness.Filter()->QueryInterface(IID_IStreamStatistics, reinterpret_cast<void**>(&pStatistics)), S_OK);
  EXPECT_EQ(pStatistics->ResetStatistics(), S_OK);
  STREAM_STATISTICS s = harness.Statistics();
  EXPECT_EQ(s.ullDatagrams + s.ullBytes + s.ullTooLong + s.ullChunks, 0u);
  EXPECT_EQ(s.ulSocketState, static_cast<ULONG>(STATS_SOCKET_BOUND));  // states are not counts

  ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, 3)));
  s = harness.Statistics();
  EXPECT_EQ(s.ullDatagrams, 1u);
  EXPECT_EQ(s.ullChunks, 1u);

  harness.Filter()->Stop();
  harness.Filter()->Vod_Init(nullptr, 0);  // counts start again, whatever the result
  s = harness.Statistics();
  EXPECT_EQ(s.ullDatagrams + s.ullChunks, 0u);
  pStatistics->Release();
}

TEST(Statistics, ArgumentsAndShorterStructures) {
  FilterHarness harness;
  IStreamStatistics* pStatistics = nullptr;
  ASSERT_EQ(harness.Filter()->QueryInterface(IID_IStreamStatistics, reinterpret_cast<void**>(&pStatistics)), S_OK);
  EXPECT_EQ(pStatistics->GetStatistics(nullptr), E_POINTER);
  // The header's promise: enough when it reaches past cPins. A caller that knows that much
  // gets the socket's state, its port and no pins, and nothing beyond its size is written.
  const ULONG cbLeast = offsetof(STREAM_STATISTICS, cPins) + sizeof(ULONG);
  const struct {
    ULONG cbSize;
    HRESULT hr;
  } sizes[] = {{0, E_INVALIDARG},
               {cbLeast - 1, E_INVALIDARG},
               {cbLeast, S_OK},
               {ULONG(offsetof(STREAM_STATISTICS, ullDatagrams) - 1), S_OK}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.cbSize);
    std::vector<BYTE> bytes(sizeof(STREAM_STATISTICS), 0xAB);
    STREAM_STATISTICS* pStats = reinterpret_cast<STREAM_STATISTICS*>(bytes.data());
    pStats->cbSize = c.cbSize;
    EXPECT_EQ(pStatistics->GetStatistics(pStats), c.hr);
    if (c.hr != S_OK) continue;
    EXPECT_EQ(pStats->cbSize, c.cbSize);
    EXPECT_EQ(pStats->ulSocketState, ULONG(STATS_SOCKET_BOUND));
    EXPECT_EQ(pStats->wPort, harness.Port());
    EXPECT_EQ(pStats->cPins, 0u);
    for (size_t i = c.cbSize; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
  }

  // A caller that knows the fields up to the first pin only: nothing beyond is written.
  std::vector<BYTE> buffer(sizeof(STREAM_STATISTICS), 0xAB);
  const ULONG cbKnown = offsetof(STREAM_STATISTICS, Pins) + sizeof(STREAM_PIN_STATISTICS);
  STREAM_STATISTICS* pShort = reinterpret_cast<STREAM_STATISTICS*>(buffer.data());
  pShort->cbSize = cbKnown;
  EXPECT_EQ(pStatistics->GetStatistics(pShort), S_OK);
  EXPECT_EQ(pShort->cbSize, cbKnown);
  EXPECT_LE(pShort->cPins, 1u);
  for (size_t i = cbKnown; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << "byte " << i;

  // Obtained like the control interfaces, and the same object behind them.
  IStreamConfig* pConfig = nullptr;
  EXPECT_EQ(pStatistics->QueryInterface(IID_IStreamConfig, reinterpret_cast<void**>(&pConfig)), S_OK);
  IStreamStatistics* pAgain = nullptr;
  EXPECT_EQ(pConfig->QueryInterface(IID_IStreamStatistics, reinterpret_cast<void**>(&pAgain)), S_OK);
  EXPECT_EQ(pAgain, pStatistics);
  pAgain->Release();
  pConfig->Release();
  pStatistics->Release();
}

TEST(Statistics, ReleasedSocket) {
  FilterHarness harness;
  harness.Receiver()->ReleaseSocket();
  STREAM_STATISTICS s = harness.Statistics();
  EXPECT_EQ(s.ulSocketState, static_cast<ULONG>(STATS_SOCKET_RELEASED));
  EXPECT_EQ(s.wPort, 0);
}

// ---- A pool that is not committed ------------------------------------------------------------

struct UncommittedCase {
  const char* name;
  bool bInit;  // else Vod_Init commits and the pool is decommitted behind it
  bool bPull;
  bool bLiveAudio;
  int getBufferFailedLines;
};

class UncommittedPool : public ::testing::TestWithParam<UncommittedCase> {};

// GetFreeCount says 0 for a pool that is not committed; the flow control must not take that
// for a shortage and drop for ever: the mode ends as a failed GetBuffer makes it end.
TEST_P(UncommittedPool, TheReceiveModeEnds) {
  const UncommittedCase& c = GetParam();
  FilterHarness::Options options;
  options.bInit = c.bInit;
  options.bPull = c.bPull;
  if (c.bLiveAudio) options.cbInit = 99;
  FilterHarness harness(options);
  if (c.bInit) harness.Filter()->GetChunkAllocator()->Decommit();
  LogReader log;
  harness.Start();
  ASSERT_TRUE(WaitFor([&] { return harness.Receiver()->GetModeEnds() == 1; })) << "the receive mode did not end";
  EXPECT_EQ(log.Count(MSG_GETBUFFER_FAILED), c.getBufferFailedLines);
  EXPECT_EQ(log.Count(MSG_FREE_BELOW_4), 0);
  EXPECT_TRUE(harness.Receiver()->ThreadExists());  // idle, waiting for its next request
}

INSTANTIATE_TEST_SUITE_P(Modes, UncommittedPool,
                         ::testing::Values(UncommittedCase{"StreamLoopBeforeVodInit", false, false, false, 1},
                                           UncommittedCase{"StreamLoopAfterDecommit", true, false, false, 1},
                                           UncommittedCase{"PullLoopBeforeVodInit", false, true, false, 0},
                                           UncommittedCase{"PullLoopAfterDecommit", true, true, false, 0},
                                           UncommittedCase{"LiveAudioAfterDecommit", true, false, true, 0}),
                         [](const ::testing::TestParamInfo<UncommittedCase>& info) { return info.param.name; });

// ---- A full disk -------------------------------------------------------------------------------

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const unsigned kWholeChunksThatFit = 16;

// In a child process whose file size limit stops the record file a quarter chunk into its
// 17th chunk, as a full disk would. Exits 0 when what the filter reports is right.
void RecordUntilTheDiskIsFull(const std::string& path) {
  std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = kWholeChunksThatFit * kChunk + kChunk / 4;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
  int code = 0;
  {
    FilterHarness harness;
    harness.Receiver()->StartRecord(path.c_str());
    if (!harness.Receiver()->IsRecording()) std::_Exit(11);
    harness.Start();
    for (unsigned i = 0; i < kWholeChunksThatFit + 4; ++i) {
      if (!harness.SendAndWaitWindow(Pattern(kChunk, 700 + i))) code = 12;
    }
    STREAM_STATISTICS s = harness.Statistics();
    if (s.ulRecordWriteFailed != 1) code = 13;
    if (harness.Receiver()->IsRecording()) code = 14;
    // The chunks still go on to the filter.
    if (s.ullChunks != kWholeChunksThatFit + 4) code = 15;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(RecordFullDisk, TheFileIsCutBackToWholeChunksAndRecordingStops) {
  // The child is a new run of this program (a fork would inherit threads of earlier tests
  // still on their way out, and ThreadSanitizer lets a forked child start none). It runs
  // this body again, so it takes the path from the environment rather than its own id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char kPathVariable[] = "QUILLCAST_FULL_DISK_RECORD";
  if (std::getenv(kPathVariable) == nullptr) ::setenv(kPathVariable, TempPath("full-disk.mpg").c_str(), 1);
  const std::string path = std::getenv(kPathVariable);
  std::remove(path.c_str());
  EXPECT_EXIT(RecordUntilTheDiskIsFull(path), ::testing::ExitedWithCode(0), "");
  Bytes recorded = ReadFile(path);
  ASSERT_EQ(recorded.size(), static_cast<size_t>(kWholeChunksThatFit) * kChunk);
  for (unsigned i = 0; i < kWholeChunksThatFit; ++i) {
    Bytes chunk(recorded.begin() + static_cast<ptrdiff_t>(i) * kChunk,
                recorded.begin() + static_cast<ptrdiff_t>(i + 1) * kChunk);
    EXPECT_TRUE(chunk == Pattern(kChunk, 700 + i)) << "chunk " << i;
  }
  std::remove(path.c_str());
}

}  // namespace
