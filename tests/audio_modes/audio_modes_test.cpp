// The wave and live audio receive modes over loopback UDP: which datagrams are used, how
// decoded blocks fill chunks, the decoder state across datagrams and restarts, flow
// control, the start-up drain and recording.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "audio/Adpcm.h"
#include "receiver/ReceiverTestSupport.h"
#include "support/Messages.h"

using namespace receiver_test;

namespace {

struct AudioMode {
  const char* name;
  bool live;
  size_t codeBytes;          // ADPCM bytes used from each datagram
  size_t datagramsPerChunk;
};

const AudioMode kWave = {"Wave", false, 8192, 1};
const AudioMode kLive = {"Live", true, 2048, 4};

// A datagram: 8 header bytes that differ from datagram to datagram, the codes, and any
// extra bytes behind them.
Bytes Datagram(size_t cbTotal, unsigned seed) {
  Bytes data = Pattern(cbTotal, seed);
  for (size_t i = 0; i < 8 && i < cbTotal; ++i) data[i] = static_cast<BYTE>(seed * 29u + i * 101u);
  return data;
}

// Decodes the code parts of datagrams as one signal from the zero state.
Bytes Decode(const std::vector<Bytes>& datagrams, size_t codeBytes) {
  AdpcmState state = {0, 0};
  Bytes pcm;
  std::vector<SHORT> samples(codeBytes * 2);
  for (const Bytes& datagram : datagrams) {
    AdpcmDecode(datagram.data() + 8, samples.data(), static_cast<INT>(codeBytes * 2), &state);
    const BYTE* p = reinterpret_cast<const BYTE*>(samples.data());
    pcm.insert(pcm.end(), p, p + samples.size() * sizeof(SHORT));
  }
  return pcm;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A filter initialised for an audio mode.
class AudioHarness : public FilterHarness {
 public:
  explicit AudioHarness(const AudioMode& mode, bool bCallback = true)
      : FilterHarness(MakeOptions(mode, bCallback)), m_Mode(mode) {}
  size_t DatagramSize() const { return m_Mode.codeBytes + 8; }
  const AudioMode& Mode() const { return m_Mode; }

 private:
  static Options MakeOptions(const AudioMode& mode, bool bCallback) {
    Options options;
    if (mode.live) {
      options.cbInit = 99;
    } else {
      static WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
      options.pInit = reinterpret_cast<BYTE*>(&format);
      options.cbInit = 0;
    }
    options.bCallback = bCallback;
    return options;
  }
  AudioMode m_Mode;
};

// ---- Datagram sizes ----------------------------------------------------------------------

struct SizeCase {
  const char* name;
  AudioMode mode;
  size_t size;
  bool used;
};

class AudioDatagramSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(AudioDatagramSize, OnlyDatagramsWithinTheLimitsAreDecoded) {
  const SizeCase& c = GetParam();
  AudioHarness harness(c.mode);
  harness.Start();
  // The datagram under test, then whole ones until exactly one chunk must have formed.
  std::vector<Bytes> sent = {Datagram(c.size, 1)};
  for (unsigned i = 0; i < c.mode.datagramsPerChunk; ++i) sent.push_back(Datagram(harness.DatagramSize(), 10 + i));
  for (const Bytes& datagram : sent) ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagram));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() >= 1; }));

  std::vector<Bytes> decoded;
  if (c.used) {
    decoded.assign(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(c.mode.datagramsPerChunk));
  } else {
    decoded.assign(sent.begin() + 1, sent.end());
  }
  EXPECT_EQ(harness.Parser()->Windows()[0], Decode(decoded, c.mode.codeBytes));
}

INSTANTIATE_TEST_SUITE_P(Limits, AudioDatagramSize,
                         ::testing::Values(SizeCase{"WaveOneShort", kWave, 8199, false},
                                           SizeCase{"WaveShortest", kWave, 8200, true},
                                           SizeCase{"WaveLongest", kWave, 8208, true},
                                           SizeCase{"WaveOneTooLong", kWave, 8209, false},
                                           SizeCase{"LiveOneShort", kLive, 2055, false},
                                           SizeCase{"LiveShortest", kLive, 2056, true},
                                           SizeCase{"LiveLongest", kLive, 32784, true},
                                           SizeCase{"LiveOneTooLong", kLive, 32785, false}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// ---- Decoder state -----------------------------------------------------------------------

class AudioDecoderState : public ::testing::TestWithParam<AudioMode> {};

TEST_P(AudioDecoderState, ContinuesAcrossDatagramsAndRestartsWithTheMode) {
  const AudioMode& mode = GetParam();
  AudioHarness harness(mode);
  harness.Start();
  // Two chunks' worth: the second chunk continues from the state the first left.
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < 2 * mode.datagramsPerChunk; ++i) sent.push_back(Datagram(harness.DatagramSize(), 20 + i));
  for (const Bytes& datagram : sent) ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagram));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 2; }));
  Bytes continuous = Decode(sent, mode.codeBytes);
  std::vector<Bytes> windows = harness.Parser()->Windows();
  EXPECT_EQ(windows[0], Bytes(continuous.begin(), continuous.begin() + kChunk));
  EXPECT_EQ(windows[1], Bytes(continuous.begin() + kChunk, continuous.end()));
  // The data is such that decoding from zero again would give something else.
  std::vector<Bytes> secondHalf(sent.begin() + static_cast<ptrdiff_t>(mode.datagramsPerChunk), sent.end());
  ASSERT_NE(windows[1], Decode(secondHalf, mode.codeBytes));

  // A restart of the mode starts the decoder from zero.
  LONG nStarts = harness.Receiver()->GetModeStarts();
  harness.Receiver()->Active();
  ASSERT_TRUE(WaitFor([&] { return harness.Receiver()->GetModeStarts() > nStarts; }));
  for (const Bytes& datagram : secondHalf) ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagram));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 3; }));
  EXPECT_EQ(harness.Parser()->Windows()[2], Decode(secondHalf, mode.codeBytes));
}

TEST_P(AudioDecoderState, IgnoredDatagramsLeaveTheStateAlone) {
  const AudioMode& mode = GetParam();
  AudioHarness harness(mode);
  harness.Start();
  std::vector<Bytes> used;
  for (unsigned i = 0; i < mode.datagramsPerChunk; ++i) {
    used.push_back(Datagram(harness.DatagramSize(), 40 + i));
    ASSERT_TRUE(harness.Sender().Send(harness.Port(), used.back()));
    // Too short: nothing of it is decoded.
    ASSERT_TRUE(harness.Sender().Send(harness.Port(), Datagram(harness.DatagramSize() - 1, 50 + i)));
  }
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 1; }));
  EXPECT_EQ(harness.Parser()->Windows()[0], Decode(used, mode.codeBytes));
}

INSTANTIATE_TEST_SUITE_P(Modes, AudioDecoderState, ::testing::Values(kWave, kLive),
                         [](const ::testing::TestParamInfo<AudioMode>& info) { return info.param.name; });

TEST(LiveAudio, HeaderBytesNeverChangeTheOutput) {
  AudioHarness harness(kLive);
  harness.Start();
  std::vector<Bytes> first;
  for (unsigned i = 0; i < 4; ++i) first.push_back(Datagram(2056, 60 + i));
  std::vector<Bytes> second = first;
  for (Bytes& datagram : second)
    for (size_t i = 0; i < 8; ++i) datagram[i] = static_cast<BYTE>(~datagram[i]);
  for (const Bytes& datagram : first) ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagram));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 1; }));
  harness.Receiver()->Active();  // decoder from zero again
  ASSERT_TRUE(WaitFor([&] { return harness.Receiver()->GetModeStarts() == 2; }));
  for (const Bytes& datagram : second) ASSERT_TRUE(harness.Sender().Send(harness.Port(), datagram));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 2; }));
  EXPECT_EQ(harness.Parser()->Windows()[0], harness.Parser()->Windows()[1]);
}

TEST(LiveAudio, RestartRefillsAPartChunkFromItsStart) {
  AudioHarness harness(kLive);
  harness.Start();
  // Two blocks go into the held chunk, then the mode restarts.
  for (unsigned i = 0; i < 2; ++i) ASSERT_TRUE(harness.Sender().Send(harness.Port(), Datagram(2056, 70 + i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // ten passes to take both
  ASSERT_EQ(harness.Parser()->WindowCount(), 0u);
  harness.Receiver()->Active();
  ASSERT_TRUE(WaitFor([&] { return harness.Receiver()->GetModeStarts() == 2; }));
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < 4; ++i) {
    sent.push_back(Datagram(2056, 80 + i));
    ASSERT_TRUE(harness.Sender().Send(harness.Port(), sent.back()));
  }
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 1; }));
  EXPECT_EQ(harness.Parser()->Windows()[0], Decode(sent, 2048));
}

// ---- Start-up drain and recording -----------------------------------------------------------

class AudioStartUp : public ::testing::TestWithParam<bool> {};

TEST_P(AudioStartUp, DrainsTenQueuedDatagramsWhetherOrNotRecording) {
  bool bRecording = GetParam();
  AudioHarness harness(kWave);
  std::string path = TempPath("audio-drain.pcm");
  if (bRecording) harness.Receiver()->StartRecord(path.c_str());
  std::vector<Bytes> queued;
  for (unsigned i = 0; i < 12; ++i) {
    queued.push_back(Datagram(8200, 90 + i));
    ASSERT_TRUE(harness.Sender().Send(harness.Port(), queued.back()));
  }
  LONG nBefore = harness.Receiver()->GetDiscardedDatagrams();
  harness.Start();
  EXPECT_EQ(harness.Receiver()->GetDiscardedDatagrams() - nBefore, 10);
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 2; }));
  Bytes expected = Decode({queued[10], queued[11]}, 8192);
  EXPECT_EQ(harness.Parser()->Windows()[0], Bytes(expected.begin(), expected.begin() + kChunk));
  EXPECT_EQ(harness.Parser()->Windows()[1], Bytes(expected.begin() + kChunk, expected.end()));
  harness.Receiver()->StopRecord();
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Recording, AudioStartUp, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Recording" : "NotRecording";
                         });

class AudioRecording : public ::testing::TestWithParam<AudioMode> {};

TEST_P(AudioRecording, RecordsTheDecodedPcmOnly) {
  const AudioMode& mode = GetParam();
  AudioHarness harness(mode);
  harness.Start();
  std::string path = TempPath(std::string("audio-record-") + mode.name + ".pcm");
  harness.Receiver()->StartRecord(path.c_str());
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < 2 * mode.datagramsPerChunk; ++i) {
    sent.push_back(Datagram(harness.DatagramSize(), 100 + i));
    ASSERT_TRUE(harness.Sender().Send(harness.Port(), sent.back()));
  }
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 2; }));
  // A chunk is written after its hand-off, while the free count already looks idle.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).size() >= 2 * static_cast<size_t>(kChunk); }))
      << "the second chunk was not recorded";
  harness.Receiver()->StopRecord();
  EXPECT_EQ(ReadFile(path), Decode(sent, mode.codeBytes));
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, AudioRecording, ::testing::Values(kWave, kLive),
                         [](const ::testing::TestParamInfo<AudioMode>& info) { return info.param.name; });

// ---- Flow control ------------------------------------------------------------------------

// As in the stream loop, but without log lines: between steps the receiver holds its next
// chunk, so the mode decides on 39 - (chunks the parser holds).
struct AudioFlowStep {
  size_t release;
  bool delivered;
  int pauses;
  int continues;
};

std::vector<AudioFlowStep> AudioFlowScript() {
  std::vector<AudioFlowStep> steps;
  for (int held = 0; held <= 35; ++held) steps.push_back({0, true, 39 - held < 12 ? 1 : 0, 0});
  steps.push_back({0, false, 1, 0});   // 3 free: dropped
  steps.push_back({0, false, 1, 0});   // still 3: one datagram per pass
  steps.push_back({1, false, 1, 0});   // 4 free: still dropping
  steps.push_back({26, false, 1, 0});  // 30 free: still dropping, no continue
  steps.push_back({1, true, 1, 1});    // 31 free: accepted, continue once
  steps.push_back({0, true, 1, 1});    // 30 free: accepted, nothing else
  return steps;
}

struct AudioFlowCase {
  const char* name;
  AudioMode mode;
  bool callback;
};

class AudioFlowControl : public ::testing::TestWithParam<AudioFlowCase> {};

TEST_P(AudioFlowControl, ThresholdsAtTheirEdges) {
  const AudioFlowCase& c = GetParam();
  std::pair<int, int> callsAtWindow;  // outlives the harness, whose worker may write it
  AudioHarness harness(c.mode, c.callback);
  harness.Start();
  harness.Parser()->SetHold(true);
  ASSERT_TRUE(harness.WaitIdle());
  LogReader log;
  auto calls = [&] { return std::make_pair(harness.Callback().m_nPause.load(), harness.Callback().m_nContinue.load()); };
  std::vector<AudioFlowStep> steps = AudioFlowScript();
  unsigned seed = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const AudioFlowStep& step = steps[i];
    harness.Parser()->ReleaseOldest(step.release);
    SCOPED_TRACE("step " + std::to_string(i) + ", " + std::to_string(39 - static_cast<int>(harness.Parser()->HeldCount())) +
                 " free");
    auto expectCalls = [&](const std::pair<int, int>& made) {
      EXPECT_EQ(made.first, c.callback ? step.pauses : 0);
      EXPECT_EQ(made.second, c.callback ? step.continues : 0);
    };
    if (step.delivered) {
      // A pass that read the count just before the release may still drop one datagram:
      // a too short one goes first, which the mode ignores when it accepts.
      if (step.release > 0) {
        ASSERT_TRUE(harness.Sender().Send(harness.Port(), Datagram(harness.DatagramSize() - 1, seed++)));
      }
      // Taken as the chunk is handed on: once it is held, the mode goes on deciding on the
      // next step's count.
      harness.Parser()->AtNextWindow([&] { callsAtWindow = calls(); });
      size_t nBefore = harness.Parser()->WindowCount();
      for (size_t k = 0; k < c.mode.datagramsPerChunk; ++k)
        ASSERT_TRUE(harness.Sender().Send(harness.Port(), Datagram(harness.DatagramSize(), seed++)));
      ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == nBefore + 1; }));
      expectCalls(callsAtWindow);
      ASSERT_TRUE(harness.WaitIdle());
    } else {
      size_t nBefore = harness.Parser()->WindowCount();
      ASSERT_TRUE(harness.SendAndWaitDiscard(Datagram(harness.DatagramSize(), seed++)));
      // While dropping, the count does not change, and neither do the calls.
      expectCalls(calls());
      EXPECT_EQ(harness.Parser()->WindowCount(), nBefore);
    }
    if (HasFatalFailure()) return;
  }
  // The audio modes log none of the stream loop's flow-control lines.
  EXPECT_EQ(log.Count(MSG_FREE_BELOW_4), 0);
  EXPECT_EQ(log.Count(MSG_TEMP_PAUSE), 0);
  EXPECT_EQ(log.Count(MSG_CONTINUE), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AudioFlowControl,
                         ::testing::Values(AudioFlowCase{"WaveWithCallback", kWave, true},
                                           AudioFlowCase{"WaveWithoutCallback", kWave, false},
                                           AudioFlowCase{"LiveWithCallback", kLive, true}),
                         [](const ::testing::TestParamInfo<AudioFlowCase>& info) { return info.param.name; });

TEST(LiveAudio, StartUpLogsOnce) {
  LogReader log;
  AudioHarness harness(kLive);
  harness.Start();
  EXPECT_EQ(log.Count(MSG_PROCESS_LIVE_AUDIO), 1);
  AudioHarness wave(kWave);
  wave.Start();
  EXPECT_EQ(log.Count(MSG_PROCESS_LIVE_AUDIO), 1) << "the wave mode does not write the live audio line";
}

}  // namespace
