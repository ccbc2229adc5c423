// The receiver over real loopback UDP: port scan, worker control, the stream loop with its
// chunk assembly, drain, flow control and time-base shifts, and the pull loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <thread>


#include "receiver/ReceiverTestSupport.h"
#include "support/Messages.h"

using namespace receiver_test;

namespace {

std::string Format(const char* pszFormat, int value) {
  char text[256];
  std::snprintf(text, sizeof text, pszFormat, value);
  return text;
}

// Whether any UDP socket of this process is bound to the port.
bool ProcessHasUdpSocketOn(WORD wPort) {
  DIR* pDirectory = ::opendir("/proc/self/fd");
  if (!pDirectory) return false;
  bool bFound = false;
  while (dirent* pEntry = ::readdir(pDirectory)) {
    int fd = std::atoi(pEntry->d_name);
    if (pEntry->d_name[0] == '.' || fd == ::dirfd(pDirectory)) continue;
    int type = 0;
    socklen_t cbType = sizeof type;
    sockaddr_in address{};
    socklen_t cbAddress = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &cbType) != 0 || type != SOCK_DGRAM) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &cbAddress) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == wPort) bFound = true;
  }
  ::closedir(pDirectory);
  return bFound;
}

// ---- Worker control ----------------------------------------------------------------------

TEST(ReceiverWorker, ActiveTwiceRestartsTheReceiveMode) {
  FilterHarness harness;
  LogReader log;
  harness.Start();
  LONG nStarts = harness.Receiver()->GetModeStarts();
  harness.Receiver()->Active();
  ASSERT_TRUE(WaitFor([&] { return harness.Receiver()->GetModeStarts() == nStarts + 1; }));
  int instance = harness.Receiver()->GetInstance();
  EXPECT_EQ(log.Count(Format(MSG_ACTIVE, instance)), 2);
  // Still receiving after the restart.
  EXPECT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, 5)));
}

TEST(ReceiverWorker, InactiveWithoutWorkerOnlyLogs) {
  FilterHarness harness;
  LogReader log;
  ASSERT_FALSE(harness.Receiver()->ThreadExists());
  EXPECT_EQ(harness.Receiver()->Inactive(), 0);
  EXPECT_FALSE(harness.Receiver()->ThreadExists());
  EXPECT_EQ(log.LinesSinceMark(), std::vector<std::string>{Format(MSG_INACTIVE, harness.Receiver()->GetInstance())});
}

TEST(ReceiverWorker, ReleaseSocketStopsTheWorkerAndForgetsThePort) {
  FilterHarness harness;
  harness.Start();
  WORD wOldPort = harness.Port();
  ASSERT_TRUE(ProcessHasUdpSocketOn(wOldPort));
  LogReader log;
  harness.Receiver()->ReleaseSocket();
  EXPECT_EQ(harness.Port(), 0);
  EXPECT_FALSE(harness.Receiver()->ThreadExists());
  EXPECT_EQ(log.Count(Format(MSG_RELEASE_SOCKET, harness.Receiver()->GetInstance())), 1);

  // The next Active runs the worker again, but nothing can be received.
  LONG nStarts = harness.Receiver()->GetModeStarts();
  harness.Receiver()->Active();
  ASSERT_TRUE(WaitFor([&] { return harness.Receiver()->GetModeStarts() > nStarts; }));
  EXPECT_TRUE(harness.Receiver()->ThreadExists());
  // Nothing here can receive on the old port any more. Nothing is sent to it: another test
  // program running at the same time may have bound it by now.
  EXPECT_FALSE(ProcessHasUdpSocketOn(wOldPort));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(harness.Parser()->WindowCount(), 0u);
}

// ---- The stream loop: datagrams into chunks ----------------------------------------------------

TEST(StreamLoop, WholeDatagramsAreHandedOnAsChunks) {
  FilterHarness harness;
  ASSERT_EQ(harness.InitResult(), S_OK);
  harness.Start();
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < 3; ++i) {
    sent.push_back(Pattern(kChunk, 10 + i));
    ASSERT_TRUE(harness.SendAndWaitWindow(sent.back()));
  }
  EXPECT_EQ(harness.Parser()->Windows(), sent);
  // Every chunk is back once the parser has consumed it; the receiver holds the next one.
  EXPECT_TRUE(harness.WaitIdle());
}

TEST(StreamLoop, ShortDatagramsAreAssembledAndWholeOnesBypassThePartialChunk) {
  FilterHarness harness;
  harness.Start();
  Bytes stream;  // the bytes of the short datagrams, in order
  auto sendShort = [&](unsigned seed) {
    Bytes datagram = Pattern(1000, seed);
    stream.insert(stream.end(), datagram.begin(), datagram.end());
    ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagram));
  };
  for (unsigned i = 0; i < 32; ++i) sendShort(100 + i);
  // 32000 bytes gathered: nothing is handed on yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(harness.Parser()->WindowCount(), 0u);
  sendShort(132);
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 1; }));
  EXPECT_EQ(harness.Parser()->Windows()[0], Bytes(stream.begin(), stream.begin() + kChunk));

  // 232 bytes are left over; a whole datagram goes past them.
  Bytes whole = Pattern(kChunk, 7);
  ASSERT_TRUE(harness.SendAndWaitWindow(whole));
  EXPECT_EQ(harness.Parser()->Windows()[1], whole);

  for (unsigned i = 0; i < 33; ++i) sendShort(200 + i);
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 3; }));
  EXPECT_EQ(harness.Parser()->Windows()[2], Bytes(stream.begin() + kChunk, stream.begin() + 2 * kChunk));
}

TEST(StreamLoop, DatagramLongerThanAChunkIsLostWithoutALogLine) {
  FilterHarness harness;
  harness.Start();
  LogReader log;
  ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(kChunk + 1, 1)));
  Bytes marker = Pattern(kChunk, 2);
  ASSERT_TRUE(harness.SendAndWaitWindow(marker));
  EXPECT_EQ(harness.Parser()->Windows(), std::vector<Bytes>{marker});
  EXPECT_TRUE(log.LinesSinceMark().empty());
}

// ---- The stream loop while idle ----------------------------------------------------------

// An idle loop with nothing to do waits long on its socket (up to a second); whatever gives
// it something to do ends that wait at once. Each case comes after a quiet time far longer
// than the loop's 5 ms pace, and must be seen well within the wait's bound, which a wake-up
// that never came would take whole.
struct IdleWakeCase {
  const char* name;
  // Acts on the idle loop and returns what shows that the loop took it up.
  std::function<std::function<bool()>(FilterHarness&, const std::string& recordPath)> act;
};

void PrintTo(const IdleWakeCase& c, std::ostream* os) { *os << c.name; }

class StreamLoopIdle : public ::testing::TestWithParam<IdleWakeCase> {};

TEST_P(StreamLoopIdle, WhatArrivesAfterAQuietTimeIsTakenUpAtOnce) {
  const std::string recordPath = TempPath(std::string("idle-wake-") + GetParam().name + ".mpg");
  std::remove(recordPath.c_str());
  {
    FilterHarness harness;
    // A missed wake-up would leave the loop in its idle wait for a minute: far longer than
    // the wait below for what the case sets off, however slow the machine.
    harness.Receiver()->SetLongestIdleWait(60000);
    harness.Start();
    harness.Receiver()->StartRecord(recordPath.c_str());
    ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, 1)));
    ASSERT_TRUE(harness.WaitIdle());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the quiet time itself
    const std::function<bool()> taken = GetParam().act(harness, recordPath);
    EXPECT_TRUE(WaitFor(taken, 20000)) << "not taken up: the idle wait missed its wake-up";
    harness.Receiver()->ClosePlayBack();
    harness.Receiver()->StopRecord();
  }
  std::remove(recordPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Wakes, StreamLoopIdle,
    ::testing::Values(
        IdleWakeCase{"ADatagram",
                     [](FilterHarness& harness, const std::string&) -> std::function<bool()> {
                       const size_t nBefore = harness.Parser()->WindowCount();
                       EXPECT_TRUE(harness.Sender().Send(harness.Port(), Pattern(kChunk, 2)));
                       return [&harness, nBefore] { return harness.Parser()->WindowCount() > nBefore; };
                     }},
        // Active restarts the mode: a stop request, then a new start. The call returns once
        // the worker has served both, so it runs on a thread of its own while the test waits.
        IdleWakeCase{"ARestart",
                     [](FilterHarness& harness, const std::string&) -> std::function<bool()> {
                       auto done = std::make_shared<std::future<HRESULT>>(
                           std::async(std::launch::async, [&harness] { return harness.Receiver()->Active(); }));
                       return [done] { return done->wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
                     }},
        // Stop returns once the worker has ended its mode.
        IdleWakeCase{"AStop",
                     [](FilterHarness& harness, const std::string&) -> std::function<bool()> {
                       auto done = std::make_shared<std::future<HRESULT>>(
                           std::async(std::launch::async, [&harness] { return harness.Filter()->Stop(); }));
                       return [done] { return done->wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
                     }},
        // Playback hands on the recorded chunk in the chunk held, with no datagram to come.
        IdleWakeCase{"Playback",
                     [](FilterHarness& harness, const std::string&) -> std::function<bool()> {
                       const size_t nBefore = harness.Parser()->WindowCount();
                       EXPECT_EQ(harness.Receiver()->PlayBackRecord(0.0f), 0);
                       return [&harness, nBefore] {
                         return harness.Parser()->WindowCount() > nBefore &&
                                harness.Parser()->Windows()[nBefore] == Pattern(kChunk, 1);
                       };
                     }}),
    [](const ::testing::TestParamInfo<IdleWakeCase>& info) { return std::string(info.param.name); });

// Load's first datagrams wait while the filter delivers nothing (a live source, paused).
// Whether it delivers is what the filter told before that start: a start still on its way
// when the filter goes on to run (and says so before restarting the loop) holds them, and
// the restart hands on every one of them, in order, ahead of the socket's datagrams. Taken
// by the first start, those behind its last whole chunk would go with its part chunk.
TEST(StreamLoop, FirstDatagramsWaitForTheStartThatDeliversThem) {
  FilterHarness harness;
  CStreamReceiver* pReceiver = harness.Receiver();
  // Twenty datagrams of 2048 bytes: a chunk and a quarter; twelve more make the second.
  std::string first;
  std::vector<int> lengths;
  Bytes stream;
  for (unsigned i = 0; i < 20; ++i) {
    const Bytes datagram = Pattern(2048, 40 + i);
    first.append(datagram.begin(), datagram.end());
    lengths.push_back(2048);
    stream.insert(stream.end(), datagram.begin(), datagram.end());
  }
  pReceiver->SetPreload(first, lengths);
  const LONG nStarts = pReceiver->GetModeStarts();
  pReceiver->SetDelivering(FALSE);
  pReceiver->Active();
  pReceiver->SetDelivering(TRUE);
  ASSERT_TRUE(WaitFor([&] { return pReceiver->GetModeStarts() > nStarts; }));
  // A start that delivered would hand on its first chunk within a pass or two: it gets the
  // time to, so that what it took would be seen lost. The one that holds shows nothing.
  WaitFor([&] { return harness.Parser()->WindowCount() > 0; }, 100);
  pReceiver->Active();
  ASSERT_TRUE(WaitFor([&] { return pReceiver->GetModeStarts() > nStarts + 1; }));
  for (unsigned i = 0; i < 12; ++i) {
    const Bytes datagram = Pattern(2048, 60 + i);
    stream.insert(stream.end(), datagram.begin(), datagram.end());
    ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagram));
  }
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() >= 2; }));
  const std::vector<Bytes> windows = harness.Parser()->Windows();
  EXPECT_TRUE(windows[0] == Bytes(stream.begin(), stream.begin() + kChunk));
  EXPECT_TRUE(windows[1] == Bytes(stream.begin() + kChunk, stream.end())) << windows[1].size() << " bytes";
}

struct DrainCase {
  const char* name;
  bool recording;
  LONG discarded;
  unsigned firstKeptDatagram;  // index of the first queued datagram that reaches a chunk
};

class StreamLoopDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(StreamLoopDrain, QueuedDatagramsAtStartUp) {
  const DrainCase& c = GetParam();
  FilterHarness harness;
  std::string path = TempPath("drain-record.mpg");
  if (c.recording) harness.Receiver()->StartRecord(path.c_str());

  // 32 datagrams of 2048 bytes make two chunks; 18 are queued before the loop starts.
  std::vector<Bytes> datagrams;
  for (unsigned i = 0; i < 32; ++i) datagrams.push_back(Pattern(2048, 300 + i));
  for (unsigned i = 0; i < 18; ++i) ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagrams[i]));
  LONG nDiscardedBefore = harness.Receiver()->GetDiscardedDatagrams();
  harness.Start();
  EXPECT_EQ(harness.Receiver()->GetDiscardedDatagrams() - nDiscardedBefore, c.discarded);
  for (unsigned i = 18; i < 32; ++i) ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagrams[i]));

  size_t nChunks = (32 - c.firstKeptDatagram) / 16;
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == nChunks; }));
  for (size_t k = 0; k < nChunks; ++k) {
    Bytes expected;
    for (unsigned i = 0; i < 16; ++i) {
      const Bytes& d = datagrams[c.firstKeptDatagram + k * 16 + i];
      expected.insert(expected.end(), d.begin(), d.end());
    }
    EXPECT_EQ(harness.Parser()->Windows()[k], expected) << "chunk " << k;
  }
  if (c.recording) harness.Receiver()->StopRecord();
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Recording, StreamLoopDrain,
                         ::testing::Values(DrainCase{"NotRecordingDrainsSixteen", false, 16, 16},
                                           DrainCase{"RecordingDrainsNothing", true, 0, 0}),
                         [](const ::testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

// ---- Flow control ------------------------------------------------------------------------

// One step of a flow-control script: release some held chunks, send one whole datagram,
// and what must follow. The receiver holds its next chunk between steps, so the loop
// decides on 39 - (chunks the parser holds).
struct FlowStep {
  size_t release;
  bool delivered;  // else thrown away by flow control
  int pauses;      // totals after the step
  int continues;
  bool belowFourLogged;  // "lFreeBuf < 4" written during this step
};

std::vector<FlowStep> FlowScript() {
  std::vector<FlowStep> steps;
  // Down from 39 free to 4: every datagram is taken; the pause comes at 11, not 12.
  for (int held = 0; held <= 35; ++held) steps.push_back({0, true, 39 - held < 12 ? 1 : 0, 0, false});
  steps.push_back({0, false, 1, 0, true});    // 3 free: dropped and logged
  steps.push_back({1, false, 1, 0, false});   // 4 free: still dropping, silently
  steps.push_back({26, false, 1, 0, false});  // 30 free: still dropping, no continue
  steps.push_back({1, true, 1, 1, false});    // 31 free: accepted, continue once
  steps.push_back({0, true, 1, 1, false});    // 30 free: accepted, nothing else
  return steps;
}

// What the loop has decided so far: lines in the log since the test's mark, and calls on
// the application's callback.
struct FlowDecisions {
  int belowFourLines;
  int pauses;
  int continues;
  int pauseCalls;
  int continueCalls;
};

class StreamLoopFlowControl : public ::testing::TestWithParam<bool> {};

TEST_P(StreamLoopFlowControl, ThresholdsAtTheirEdges) {
  bool bCallback = GetParam();
  FlowDecisions atWindow{};  // outlives the harness, whose worker may write it
  FilterHarness::Options options;
  options.bCallback = bCallback;
  FilterHarness harness(options);
  harness.Start();
  harness.Parser()->SetHold(true);
  ASSERT_TRUE(harness.WaitIdle());
  const LogReader log;
  auto decisions = [&] {
    return FlowDecisions{log.Count(MSG_FREE_BELOW_4), log.Count(MSG_TEMP_PAUSE), log.Count(MSG_CONTINUE),
                         harness.Callback().m_nPause.load(), harness.Callback().m_nContinue.load()};
  };

  std::vector<FlowStep> steps = FlowScript();
  for (size_t i = 0; i < steps.size(); ++i) {
    const FlowStep& step = steps[i];
    harness.Parser()->ReleaseOldest(step.release);
    SCOPED_TRACE("step " + std::to_string(i) + ", " + std::to_string(39 - static_cast<int>(harness.Parser()->HeldCount())) +
                 " free");
    // A pass that read the count just before the release may still act on it. The loop has
    // seen the new count once it throws a probe away (still dropping) or asks the sender to
    // continue (accepting again).
    if (step.release > 0) {
      if (step.delivered) {
        ASSERT_TRUE(WaitFor([&] { return log.Count(MSG_CONTINUE) == step.continues; }));
      } else {
        ASSERT_TRUE(harness.SendAndWaitDiscard(Pattern(kChunk, 5000 + static_cast<unsigned>(i))));
      }
    }
    int nBelowFourBefore = log.Count(MSG_FREE_BELOW_4);
    auto expectDecisions = [&](const FlowDecisions& d) {
      EXPECT_EQ(d.belowFourLines > nBelowFourBefore, step.belowFourLogged);
      EXPECT_EQ(d.pauses, step.pauses);
      EXPECT_EQ(d.continues, step.continues);
      EXPECT_EQ(d.pauseCalls, bCallback ? step.pauses : 0);
      EXPECT_EQ(d.continueCalls, bCallback ? step.continues : 0);
    };
    Bytes datagram = Pattern(kChunk, 1000 + static_cast<unsigned>(i));
    if (step.delivered) {
      // Taken as the window arrives: once a delivered chunk is held, the loop goes on
      // deciding on the next step's count.
      harness.Parser()->AtNextWindow([&] { atWindow = decisions(); });
      ASSERT_TRUE(harness.SendAndWaitWindow(datagram));
      expectDecisions(atWindow);
      EXPECT_EQ(harness.Parser()->Windows().back(), datagram);
      ASSERT_TRUE(harness.WaitIdle());
    } else {
      size_t nWindows = harness.Parser()->WindowCount();
      ASSERT_TRUE(harness.SendAndWaitDiscard(datagram));
      // Every pass below 4 free writes the line, but the one that dropped the datagram may
      // have written it before the mark.
      if (step.belowFourLogged) {
        EXPECT_TRUE(WaitFor([&] { return log.Count(MSG_FREE_BELOW_4) > nBelowFourBefore; }));
      }
      // While dropping, the count does not change, and neither do the decisions.
      expectDecisions(decisions());
      EXPECT_EQ(harness.Parser()->WindowCount(), nWindows);
    }
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Callback, StreamLoopFlowControl, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithCallback" : "WithoutCallback";
                         });

// ---- Time-base mode ----------------------------------------------------------------------

// Steps: 's' sends a datagram, 'h' sends one that the parser holds, 'r' releases every
// held chunk as the next datagram arrives. Each delivery is followed by the next acquisition, at 39 - held free.
struct TimeBaseCase {
  const char* name;
  const char* steps;
  std::vector<LONG> shifts;
};

class StreamLoopTimeBase : public ::testing::TestWithParam<TimeBaseCase> {};

TEST_P(StreamLoopTimeBase, ShiftsOnTheFourthQualifyingAcquisition) {
  const TimeBaseCase& c = GetParam();
  std::vector<LONG> shiftsAtLastWindow;  // outlives the harness, whose worker may write it
  FilterHarness::Options options;
  options.bTimeBase = true;
  FilterHarness harness(options);
  harness.Start();
  LogReader log;
  unsigned seed = 0;
  for (const char* p = c.steps; *p; ++p) {
    if (*p == 'r') {
      // Released on the worker as the next window arrives: the acquisition before it has
      // then read its count for certain, and the one after it sees the release.
      harness.Parser()->AtNextWindow([&] { harness.Parser()->ReleaseHeld(); });
      continue;
    }
    harness.Parser()->SetHold(*p == 'h');
    ASSERT_TRUE(harness.WaitIdle());
    ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, seed++)));
    // The next acquisition follows before the next step changes the count.
    ASSERT_TRUE(harness.WaitIdle());
  }
  // The shifts are read as one more window arrives, after the last step's acquisition has
  // decided on its count and before the acquisition that follows that window.
  harness.Parser()->SetHold(false);
  harness.Parser()->AtNextWindow([&] { shiftsAtLastWindow = harness.Parser()->Shifts(); });
  ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, seed++)));
  EXPECT_EQ(shiftsAtLastWindow, c.shifts);
  // Time-base mode never pauses or continues the sender.
  EXPECT_EQ(harness.Callback().m_nPause.load(), 0);
  EXPECT_EQ(harness.Callback().m_nContinue.load(), 0);
  EXPECT_EQ(log.Count(MSG_TEMP_PAUSE), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, StreamLoopTimeBase,
    ::testing::Values(TimeBaseCase{"ThreePlentifulAcquisitionsShiftNothing", "ss", {}},
                      TimeBaseCase{"FourthPlentifulAcquisitionShiftsBack", "sss", {-2}},
                      TimeBaseCase{"EighthShiftsAgain", "sssssss", {-2, -2}},
                      TimeBaseCase{"ThreeFewAcquisitionsShiftNothing", "hhhhhhhh", {}},
                      TimeBaseCase{"FourthFewAcquisitionShiftsForward", "hhhhhhhhh", {2}},
                      TimeBaseCase{"NeutralCountsDoNotResetTheCounter", "hhhhrss", {-2}},
                      TimeBaseCase{"NeutralCountsDoNotCount", "hhhhrs", {}},
                      TimeBaseCase{"BelowTwelveNeitherPausesNorDrops", "hhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
                                   {2, 2, 2, 2, 2, 2}}),
    [](const ::testing::TestParamInfo<TimeBaseCase>& info) { return info.param.name; });

// ---- The pull loop -----------------------------------------------------------------------

TEST(PullLoop, RequestsOnlyAboveThirtySixFree) {
  FilterHarness::Options options;
  options.bPull = true;
  FilterHarness harness(options);
  harness.Start();
  harness.Parser()->SetHold(true);
  CountingCallback& callback = harness.Callback();

  // 40, 39, 38 and 37 free: one request each, then the loop waits for the datagram.
  for (int held = 0; held < 4; ++held) {
    ASSERT_TRUE(WaitFor([&] { return callback.m_nRequest.load() == held + 1; })) << "held " << held;
    Bytes datagram = Pattern(1000 + static_cast<size_t>(held), 40 + static_cast<unsigned>(held));
    ASSERT_TRUE(harness.SendAndWaitWindow(datagram));
    Bytes window = harness.Parser()->Windows().back();
    ASSERT_EQ(window.size(), static_cast<size_t>(kChunk)) << "a pull datagram is handed on as a whole chunk";
    EXPECT_EQ(Bytes(window.begin(), window.begin() + static_cast<ptrdiff_t>(datagram.size())), datagram);
  }
  // 36 free: no more requests.
  ASSERT_TRUE(WaitFor([&] { return harness.FreeCount() == 36; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(callback.m_nRequest.load(), 4);
  // 37 free again: a request follows.
  harness.Parser()->ReleaseOldest(1);
  EXPECT_TRUE(WaitFor([&] { return callback.m_nRequest.load() == 5; }));
  EXPECT_EQ(callback.m_nBadRequest.load(), 0);
}

TEST(PullLoop, AStopEndsTheWaitForADatagram) {
  FilterHarness::Options options;
  options.bPull = true;
  FilterHarness harness(options);
  harness.Start();
  ASSERT_TRUE(WaitFor([&] { return harness.Callback().m_nRequest.load() >= 1; }));
  // The loop now waits in a receive; stopping must end that wait.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    harness.Filter()->Stop();
    stopped = true;
  });
  bool bInTime = WaitFor([&] { return stopped.load(); }, 5000);
  if (!bInTime) {
    ADD_FAILURE() << "Stop did not return while the pull loop waited for a datagram";
    std::abort();  // a hung worker cannot be recovered from
  }
  stopper.join();
  EXPECT_FALSE(harness.Receiver()->ThreadExists());
}

}  // namespace
