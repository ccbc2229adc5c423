// Recording the stream loop's chunks and playing the recording back over loopback UDP.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "receiver/ReceiverTestSupport.h"
#include "support/Messages.h"

using namespace receiver_test;

namespace {

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void AppendFile(const std::string& path, const Bytes& data) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes Slice(const Bytes& data, size_t offset, size_t cb) {
  return Bytes(data.begin() + static_cast<ptrdiff_t>(offset), data.begin() + static_cast<ptrdiff_t>(offset + cb));
}

class RecordPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& ch : name) ch = (ch == '/') ? '-' : ch;
    m_Path = TempPath(name + ".mpg");
    m_SecondPath = TempPath(name + "-second.mpg");
    std::remove(m_Path.c_str());
    std::remove(m_SecondPath.c_str());
  }
  void TearDown() override {
    std::remove(m_Path.c_str());
    std::remove(m_SecondPath.c_str());
  }
  // Records chunks from the network and returns what they were.
  std::vector<Bytes> RecordChunks(FilterHarness& harness, unsigned n, unsigned seed) {
    std::vector<Bytes> chunks;
    for (unsigned i = 0; i < n; ++i) {
      chunks.push_back(Pattern(kChunk, seed + i));
      EXPECT_TRUE(harness.SendAndWaitWindow(chunks.back()));
    }
    return chunks;
  }
  std::string m_Path;
  std::string m_SecondPath;
};

TEST_F(RecordPlayback, RecordingHoldsExactlyTheChunksHandedOn) {
  FilterHarness harness;
  harness.Start();
  CStreamReceiver* pReceiver = harness.Receiver();
  EXPECT_FALSE(pReceiver->IsRecording());
  pReceiver->StartRecord(m_Path.c_str());
  EXPECT_TRUE(pReceiver->IsRecording());
  EXPECT_STREQ(harness.Filter()->GetRecordPath(), m_Path.c_str());

  RecordChunks(harness, 2, 50);
  // One chunk gathered from short datagrams, recorded as the assembled chunk.
  for (unsigned i = 0; i < 33; ++i) ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(1000, 60 + i)));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == 3; }));
  ASSERT_TRUE(harness.WaitIdle());
  pReceiver->StopRecord();
  EXPECT_FALSE(pReceiver->IsRecording());
  EXPECT_EQ(harness.Filter()->GetRecordPath(), nullptr);

  Bytes handedOn;
  for (const Bytes& window : harness.Parser()->Windows()) handedOn.insert(handedOn.end(), window.begin(), window.end());
  EXPECT_EQ(ReadFile(m_Path), handedOn);

  // After StopRecord nothing more is written.
  ASSERT_TRUE(harness.SendAndWaitWindow(Pattern(kChunk, 70)));
  EXPECT_EQ(ReadFile(m_Path).size(), handedOn.size());
}

TEST_F(RecordPlayback, SecondStartRecordKeepsTheFirstFileAndReplacesThePath) {
  FilterHarness harness;
  harness.Start();
  harness.Receiver()->StartRecord(m_Path.c_str());
  harness.Receiver()->StartRecord(m_SecondPath.c_str());
  EXPECT_STREQ(harness.Filter()->GetRecordPath(), m_SecondPath.c_str());
  std::vector<Bytes> chunks = RecordChunks(harness, 1, 80);
  ASSERT_TRUE(harness.WaitIdle());
  harness.Receiver()->StopRecord();
  EXPECT_EQ(ReadFile(m_Path), chunks[0]);
  std::ifstream second(m_SecondPath);
  EXPECT_FALSE(second.good()) << "the second path is only remembered, never opened for writing";
}

struct ResultCase {
  const char* name;
  float position;
  bool recording;
  LONG result;
};

class PlayBackResult : public RecordPlayback, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(PlayBackResult, Codes) {
  const ResultCase& c = GetParam();
  FilterHarness harness;
  if (c.recording) harness.Receiver()->StartRecord(m_Path.c_str());
  LogReader log;
  EXPECT_EQ(harness.Receiver()->PlayBackRecord(c.position), c.result);
  char line[64];
  std::snprintf(line, sizeof line, MSG_PLAYBACK_RECORD, static_cast<double>(c.position));
  EXPECT_EQ(log.LinesSinceMark(), std::vector<std::string>{line});
  harness.Receiver()->ClosePlayBack();
  harness.Receiver()->StopRecord();
}

INSTANTIATE_TEST_SUITE_P(
    Positions, PlayBackResult,
    ::testing::Values(ResultCase{"AboveOne", 1.5f, true, 2}, ResultCase{"BelowZero", -0.1f, true, 2},
                      ResultCase{"NotANumber", std::numeric_limits<float>::quiet_NaN(), true, 2},
                      ResultCase{"NothingRecorded", 0.5f, false, 3}, ResultCase{"Half", 0.5f, true, 0},
                      ResultCase{"Zero", 0.0f, true, 0}, ResultCase{"One", 1.0f, true, 0}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

TEST_F(RecordPlayback, ThroughTheControlInterfaceEachCallLeavesTwoLines) {
  FilterHarness harness;
  harness.Receiver()->StartRecord(m_Path.c_str());
  LogReader log;
  EXPECT_EQ(harness.Filter()->PlayBackRecord(0.5f), 0);
  EXPECT_EQ(log.LinesSinceMark(), (std::vector<std::string>{"PlayBackRecord 0.500000", "PlayBackRecord 0.500000"}));
  harness.Receiver()->ClosePlayBack();
  harness.Receiver()->StopRecord();
}

TEST_F(RecordPlayback, AfterStopRecordThereIsNothingToPlay) {
  FilterHarness harness;
  harness.Receiver()->StartRecord(m_Path.c_str());
  harness.Receiver()->StopRecord();
  EXPECT_EQ(harness.Receiver()->PlayBackRecord(0.5f), 3);
  EXPECT_FALSE(harness.Receiver()->IsRecording());
}

struct PlayCase {
  const char* name;
  float position;
  std::vector<size_t> offsets;  // where the chunks handed on start in the recording
};

class PlayBackFrom : public RecordPlayback, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayBackFrom, ChunksComeFromTheRecordingAtTheFraction) {
  const PlayCase& c = GetParam();
  FilterHarness harness;
  harness.Start();
  harness.Receiver()->StartRecord(m_Path.c_str());
  RecordChunks(harness, 4, 90);
  ASSERT_TRUE(harness.WaitIdle());
  Bytes recording = ReadFile(m_Path);
  ASSERT_EQ(recording.size(), 4u * kChunk);
  size_t nBefore = harness.Parser()->WindowCount();

  ASSERT_EQ(harness.Receiver()->PlayBackRecord(c.position), 0);
  // The receiver holds the chunk it took before playback began, so the next network chunk
  // starts playback: it is recorded, then replaced from the file.
  Bytes kick = Pattern(kChunk, 98);
  ASSERT_TRUE(harness.Sender().Send(harness.Port(), kick));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == nBefore + c.offsets.size(); }));
  // Give a wrong extra chunk a chance to show before playback ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  harness.Receiver()->ClosePlayBack();
  Bytes marker = Pattern(kChunk, 99);
  ASSERT_TRUE(harness.SendAndWaitWindow(marker));
  harness.Receiver()->StopRecord();

  // Chunks read from the file are not recorded again; the network chunks are.
  Bytes after = ReadFile(m_Path);
  ASSERT_EQ(after.size(), 6u * kChunk);
  EXPECT_EQ(Slice(after, 0, 4 * kChunk), recording);
  EXPECT_EQ(Slice(after, 4 * kChunk, kChunk), kick);
  EXPECT_EQ(Slice(after, 5 * kChunk, kChunk), marker);

  std::vector<Bytes> windows = harness.Parser()->Windows();
  std::vector<Bytes> played(windows.begin() + static_cast<ptrdiff_t>(nBefore), windows.end());
  std::vector<Bytes> expected;
  for (size_t offset : c.offsets) expected.push_back(Slice(after, offset, kChunk));
  expected.push_back(marker);
  EXPECT_EQ(played, expected);
}

// Positions are fractions of the four chunks recorded when playback starts; the chunk that
// starts playback has been recorded behind them by the time the file is read.
INSTANTIATE_TEST_SUITE_P(Fractions, PlayBackFrom,
                         ::testing::Values(PlayCase{"FromTheStart", 0.0f, {0, 32768, 65536, 98304, 131072}},
                                           PlayCase{"FromThreeEighths", 0.375f, {49152, 81920, 114688}},
                                           PlayCase{"FromTheMiddle", 0.5f, {65536, 98304, 131072}},
                                           PlayCase{"FromTheEnd", 1.0f, {131072}}),
                         [](const ::testing::TestParamInfo<PlayCase>& info) { return info.param.name; });

// A recording past 4 GiB (a sparse file here: a hole, then chunks of a pattern, as a long
// recording would hold them): the size and the position are 64-bit, so playback starts
// where the fraction says and not where a 32-bit offset would wrap to.
TEST_F(RecordPlayback, PlaybackReachesPositionsPastFourGibibytes) {
  FilterHarness harness;
  harness.Start();
  harness.Receiver()->StartRecord(m_Path.c_str());
  RecordChunks(harness, 1, 140);
  ASSERT_TRUE(harness.WaitIdle());
  const unsigned long long ullHole = 4608ull << 20;
  const unsigned nTail = 64;
  {
    std::fstream file(m_Path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(ullHole));
    for (unsigned i = 0; i < nTail; ++i) {
      const Bytes chunk = Pattern(kChunk, 150 + i);
      file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    if (!file.flush()) GTEST_SKIP() << "no sparse file past 4 GiB here";
  }
  const unsigned long long ullSize = ullHole + nTail * static_cast<unsigned long long>(kChunk);
  const float fPosition = 0.9998f;
  const unsigned long long ullPosition =
      static_cast<unsigned long long>(static_cast<double>(ullSize) * static_cast<double>(fPosition));
  ASSERT_GT(ullPosition, ullHole);
  ASSERT_LE(ullPosition + kChunk, ullSize);
  Bytes expected(kChunk);
  {
    std::ifstream file(m_Path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(ullPosition));
    file.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(kChunk));
    ASSERT_TRUE(file.good());
  }

  const size_t nBefore = harness.Parser()->WindowCount();
  ASSERT_EQ(harness.Receiver()->PlayBackRecord(fPosition), 0);
  ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(kChunk, 149)));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() > nBefore; }));
  harness.Receiver()->ClosePlayBack();
  harness.Receiver()->StopRecord();
  EXPECT_TRUE(harness.Parser()->Windows()[nBefore] == expected) << "playback did not start at the fraction";
}

// Playback that has reached the end of the recording, with plenty of chunks free, goes on
// reading the network: each live chunk is recorded and then played from the file.
TEST_F(RecordPlayback, PlaybackAtTheEndGoesOnWithTheLiveStream) {
  FilterHarness harness;
  harness.Start();
  harness.Receiver()->StartRecord(m_Path.c_str());
  std::vector<Bytes> recorded = RecordChunks(harness, 2, 130);
  ASSERT_TRUE(harness.WaitIdle());
  size_t nBefore = harness.Parser()->WindowCount();

  ASSERT_EQ(harness.Receiver()->PlayBackRecord(1.0f), 0);
  std::vector<Bytes> live;
  for (unsigned i = 0; i < 3; ++i) {
    live.push_back(Pattern(kChunk, 140 + i));
    ASSERT_TRUE(harness.SendAndWaitWindow(live.back())) << "live chunk " << i << " was neither received nor played";
    // Passes that find the recording at its end come between the live chunks.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  harness.Receiver()->ClosePlayBack();
  harness.Receiver()->StopRecord();

  std::vector<Bytes> windows = harness.Parser()->Windows();
  EXPECT_EQ(std::vector<Bytes>(windows.begin() + static_cast<ptrdiff_t>(nBefore), windows.end()), live);
  Bytes recording = ReadFile(m_Path);
  ASSERT_EQ(recording.size(), 5u * kChunk);
  for (size_t i = 0; i < live.size(); ++i) EXPECT_EQ(Slice(recording, (2 + i) * kChunk, kChunk), live[i]) << i;
  EXPECT_EQ(Slice(recording, 0, kChunk), recorded[0]);
}

// The played file is the second path given to StartRecord, which the test writes itself,
// so that it can make the file grow between reads.
struct ShortReadCase {
  const char* name;
  size_t initialSize;  // bytes in the played file at the start
};

class PlayBackShortRead : public RecordPlayback, public ::testing::WithParamInterface<ShortReadCase> {};

TEST_P(PlayBackShortRead, IsReadAgainOnceTheFileHasGrown) {
  const ShortReadCase& c = GetParam();
  FilterHarness harness;
  harness.Start();
  harness.Receiver()->StartRecord(m_Path.c_str());
  RecordChunks(harness, 2, 110);  // 65536 bytes recorded: half of that is 32768
  ASSERT_TRUE(harness.WaitIdle());
  harness.Receiver()->StartRecord(m_SecondPath.c_str());
  Bytes played = Pattern(3 * kChunk, 120);
  AppendFile(m_SecondPath, Slice(played, 0, c.initialSize));
  size_t nBefore = harness.Parser()->WindowCount();

  ASSERT_EQ(harness.Receiver()->PlayBackRecord(0.5f), 0);
  // A network chunk starts playback (it goes to the record file, not to the played one).
  ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(kChunk, 121)));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == nBefore + 1; }));
  // The file ends inside (or at the start of) the next chunk: nothing more until it grows.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(harness.Parser()->WindowCount(), nBefore + 1);
  AppendFile(m_SecondPath, Slice(played, c.initialSize, 3 * kChunk - c.initialSize));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == nBefore + 2; }));
  harness.Receiver()->ClosePlayBack();

  std::vector<Bytes> windows = harness.Parser()->Windows();
  EXPECT_EQ(windows[nBefore], Slice(played, kChunk, kChunk));
  EXPECT_EQ(windows[nBefore + 1], Slice(played, 2 * kChunk, kChunk));
  harness.Receiver()->StopRecord();
  EXPECT_EQ(ReadFile(m_Path).size(), 3u * kChunk) << "chunks read from the file are not recorded";
}

// Live chunks arrive while the played file holds no whole chunk more (recording goes to
// another file): none is handed on, and the window, which still held the tail of the last
// played chunk, gives it back. Otherwise the ring would come round to that chunk after 39
// others and wait for it for ever. The next played chunk then starts a window of its own.
TEST_F(RecordPlayback, ChunksNotHandedOnGiveTheWindowBack) {
  FilterHarness harness;
  harness.Start();
  const ULONG kTail = 300;
  harness.Parser()->SetKeep(kTail);
  harness.Receiver()->StartRecord(m_Path.c_str());
  RecordChunks(harness, 2, 150);  // 65536 bytes recorded: half of that is 32768
  harness.Receiver()->StartRecord(m_SecondPath.c_str());
  Bytes played = Pattern(3 * kChunk, 160);
  AppendFile(m_SecondPath, Slice(played, 0, 2 * kChunk + kChunk / 2));

  size_t nBefore = harness.Parser()->WindowCount();
  ASSERT_EQ(harness.Receiver()->PlayBackRecord(0.5f), 0);
  // With plenty free, the whole chunk in the file is played at once.
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == nBefore + 1; }));
  ++nBefore;
  const Bytes window = harness.Parser()->Windows().back();
  ASSERT_EQ(window.size(), kTail + kChunk) << "the tail of the last recorded chunk, then the played one";
  EXPECT_EQ(Slice(window, kTail, kChunk), Slice(played, kChunk, kChunk));

  // More live chunks than the pool holds, each recorded and then finding only half a chunk
  // to play.
  auto recordedSize = [&] {
    std::ifstream file(m_Path, std::ios::binary | std::ios::ate);
    return file ? static_cast<size_t>(file.tellg()) : size_t(0);
  };
  for (unsigned i = 0; i < 45; ++i) {
    ASSERT_TRUE(harness.Sender().Send(harness.Port(), Pattern(kChunk, 170 + i)));
    ASSERT_TRUE(WaitFor([&] { return recordedSize() == (3 + i) * kChunk; })) << "live chunk " << i << " was not taken";
  }
  EXPECT_TRUE(WaitFor([&] { return harness.FreeCount() >= 39; })) << "the window kept its chunk";
  EXPECT_EQ(harness.Parser()->WindowCount(), nBefore);

  AppendFile(m_SecondPath, Slice(played, 2 * kChunk + kChunk / 2, kChunk / 2));
  ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() == nBefore + 1; }));
  harness.Receiver()->ClosePlayBack();
  harness.Receiver()->StopRecord();
  EXPECT_EQ(harness.Parser()->Windows()[nBefore], Slice(played, 2 * kChunk, kChunk));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlayBackShortRead,
                         ::testing::Values(ShortReadCase{"PartChunkLeft", 2 * kChunk + kChunk / 2},
                                           ShortReadCase{"NothingLeft", 2 * kChunk}),
                         [](const ::testing::TestParamInfo<ShortReadCase>& info) { return info.param.name; });

}  // namespace
