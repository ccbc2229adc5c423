// Group membership. Joining a group sends to it, so every case runs only inside a network
// namespace that the test makes for itself, where a join on interface any goes to the
// loopback device and a datagram sent to the group comes back. Outside it the cases skip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "parser/ParserDoubles.h"
#include "receiver/ReceiverTestSupport.h"
#include "streams/MediaFixtures.h"
#include "support/Messages.h"

using namespace receiver_test;

namespace {

const char* const kInsideVariable = "QUILLCAST_MULTICAST_NETNS";

bool InsideNamespace() { return std::getenv(kInsideVariable) != nullptr; }

std::string ExecutablePath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = 0;
  return path;
}

int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ULONG Group(const char* pszAddress) { return inet_addr(pszAddress); }

std::string Line(const char* pszFormat, int a, int b, int c) {
  char text[256];
  std::snprintf(text, sizeof text, pszFormat, a, b, c);
  return text;
}

// Runs the Inside cases again in a namespace of their own.
TEST(Multicast, InOwnNetworkNamespace) {
  if (InsideNamespace()) {
    GTEST_SKIP() << "already inside the namespace";
  }
  std::string self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  std::string name = "qc-test-" + std::to_string(::getpid());
  if (RunCommand("ip netns add " + name + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "no rights to make a network namespace (ip netns add failed); multicast cases not run";
  }
  std::string exec = "ip netns exec " + name + " ";
  int setup = RunCommand(exec + "ip link set lo up") | RunCommand(exec + "ip route add 224.0.0.0/4 dev lo");
  int result = -1;
  if (setup == 0) {
    result = RunCommand(exec + "env " + kInsideVariable + "=1 QUILLCAST_LOG_DIR=" + LogReader::Directory() + " " + self +
                 " --gtest_filter='MulticastInside.*:*/MulticastJoin.*'");
  }
  RunCommand("ip netns delete " + name);
  ASSERT_EQ(setup, 0) << "could not set up loopback multicast in the namespace";
  EXPECT_EQ(result, 0) << "the multicast cases failed inside the namespace";
}

class MulticastInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InsideNamespace()) {
      GTEST_SKIP() << "runs only inside the test's own network namespace";
    }
  }
  // Sends to the group and waits for the chunk to arrive.
  bool SendToGroup(FilterHarness& harness, const char* pszGroup, WORD wPort, const Bytes& data) {
    size_t nBefore = harness.Parser()->WindowCount();
    if (!harness.Sender().Send(wPort, data, Group(pszGroup))) return false;
    return WaitFor([&] { return harness.Parser()->WindowCount() > nBefore; }, 2000);
  }
};

struct MulticastCase {
  const char* name;
  bool running;
  bool samePort;
};

class MulticastJoin : public MulticastInside, public ::testing::WithParamInterface<MulticastCase> {};

TEST_P(MulticastJoin, JoinsTheGroupOnThePort) {
  const MulticastCase& c = GetParam();
  FilterHarness harness;
  WORD wPort = c.samePort ? harness.Port() : static_cast<WORD>(harness.Port() + 100);
  if (c.running) harness.Start();
  LONG nStarts = harness.Receiver()->GetModeStarts();
  LogReader log;

  harness.Receiver()->SetMultiCast(Group("239.1.2.3"), wPort);
  EXPECT_EQ(harness.Port(), wPort);
  int instance = harness.Receiver()->GetInstance();
  std::vector<std::string> expected;
  if (!c.samePort) {
    char line[128];
    std::snprintf(line, sizeof line, MSG_NEW_PORT, static_cast<int>(wPort), 0);
    expected.push_back(line);
  }
  expected.push_back(Line(MSG_MULTICAST, static_cast<int>(Group("239.1.2.3")), wPort, instance));
  std::vector<std::string> lines = log.LinesSinceMark();
  // A running worker is restarted, which logs "Active".
  if (c.running) expected.push_back("Active " + std::to_string(instance));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(harness.Receiver()->ThreadExists() != FALSE, c.running);

  if (c.running) {
    EXPECT_TRUE(WaitFor([&] { return harness.Receiver()->GetModeStarts() == nStarts + 1; }));
  } else {
    harness.Start();
  }
  EXPECT_TRUE(SendToGroup(harness, "239.1.2.3", wPort, Pattern(kChunk, 1)));

  // Another group on the same port: the old membership is dropped. The worker restarts,
  // and its start-up drain would swallow datagrams sent before it is done.
  LONG nStartsBefore = harness.Receiver()->GetModeStarts();
  harness.Receiver()->SetMultiCast(Group("239.1.2.4"), wPort);
  ASSERT_TRUE(WaitFor([&] { return harness.Receiver()->GetModeStarts() == nStartsBefore + 1; }));
  ASSERT_TRUE(harness.Sender().Send(wPort, Pattern(kChunk, 2), Group("239.1.2.3")));
  Bytes marker = Pattern(kChunk, 3);
  EXPECT_TRUE(SendToGroup(harness, "239.1.2.4", wPort, marker));
  EXPECT_EQ(harness.Parser()->Windows().back(), marker);
  EXPECT_EQ(harness.Parser()->WindowCount(), 2u) << "a datagram to the old group arrived";
}

INSTANTIATE_TEST_SUITE_P(Ports, MulticastJoin,
                         ::testing::Values(MulticastCase{"SamePortWhileRunning", true, true},
                                           MulticastCase{"SamePortWhileStopped", false, true},
                                           MulticastCase{"OtherPortWhileRunning", true, false},
                                           MulticastCase{"OtherPortWhileStopped", false, false}),
                         [](const ::testing::TestParamInfo<MulticastCase>& info) { return info.param.name; });

TEST_F(MulticastInside, FailedJoinIsLoggedAndThePortStillChanges) {
  FilterHarness harness;
  LogReader log;
  WORD wPort = static_cast<WORD>(harness.Port() + 200);
  // Not a group address: the join fails.
  harness.Receiver()->SetMultiCast(inet_addr("10.1.2.3"), wPort);
  EXPECT_EQ(log.Count(MSG_MULTICAST_ERROR), 1);
  EXPECT_EQ(harness.Port(), wPort);
}

TEST_F(MulticastInside, ReleaseSocketLeavesTheGroup) {
  FilterHarness harness;
  WORD wPort = harness.Port();
  harness.Receiver()->SetMultiCast(Group("239.1.2.5"), wPort);
  harness.Start();
  ASSERT_TRUE(SendToGroup(harness, "239.1.2.5", wPort, Pattern(kChunk, 4)));
  harness.Receiver()->ReleaseSocket();
  EXPECT_EQ(harness.Port(), 0);
  EXPECT_FALSE(harness.Receiver()->ThreadExists());
}

// Several filters of one process on one group and port: every bind shares the port, and
// each filter receives every datagram, which demultiplex to what ffmpeg extracts.
TEST_F(MulticastInside, FiltersOfOneProcessShareAGroup) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string path = streams::Mpeg2ProgramStreamMp2();
  ASSERT_FALSE(path.empty());
  Bytes stream = streams::ReadFile(path);
  // Whole chunks, and one more, so that the last packet is followed by the bytes it needs.
  stream.resize((stream.size() / kChunk + 2) * kChunk, 0);
  const WORD wPort = 5006;
  const ULONG ulGroup = Group("239.1.2.6");

  const int kFilters = 3;
  std::vector<std::unique_ptr<FilterHarness>> filters;
  for (int i = 0; i < kFilters; ++i) {
    filters.push_back(std::make_unique<FilterHarness>());
    LogReader log;
    filters.back()->Receiver()->SetMultiCast(ulGroup, wPort);
    char line[128];
    std::snprintf(line, sizeof line, MSG_NEW_PORT, static_cast<int>(wPort), 0);
    EXPECT_EQ(log.Count(line), 1) << "filter " << i << " could not bind the group's port";
    EXPECT_EQ(log.Count(MSG_MULTICAST_ERROR), 0);
    filters.back()->Start();
  }

  for (size_t offset = 0; offset < stream.size(); offset += kChunk) {
    const Bytes chunk(stream.begin() + ptrdiff_t(offset), stream.begin() + ptrdiff_t(offset + kChunk));
    const size_t nWindows = offset / kChunk;
    ASSERT_TRUE(filters[0]->Sender().Send(wPort, chunk, ulGroup));
    for (int i = 0; i < kFilters; ++i) {
      ASSERT_TRUE(WaitFor([&] { return filters[i]->Parser()->WindowCount() > nWindows; }))
          << "filter " << i << " did not get datagram " << nWindows;
    }
  }

  const Bytes video = streams::ReadFile(streams::ExtractElementaryStream(path, "v:0", "mpeg2video"));
  const Bytes audio = streams::ReadFile(streams::ExtractElementaryStream(path, "a:0", "mp2"));
  ASSERT_FALSE(video.empty());
  for (int i = 0; i < kFilters; ++i) {
    SCOPED_TRACE(testing::Message() << "filter " << i);
    Bytes received;
    for (const Bytes& window : filters[i]->Parser()->Windows()) received.insert(received.end(), window.begin(), window.end());
    ASSERT_EQ(stream.size(), received.size());
    EXPECT_TRUE(stream == received);

    RecordingCallback callback;
    CStreamParser parser(&callback);
    ASSERT_EQ(S_OK, parser.Init(received.data(), 65536));
    FeedInWindows(parser, callback, received, {ULONG(kChunk)});
    ASSERT_NE(nullptr, callback.SinkNamed(L"Video"));
    ASSERT_NE(nullptr, callback.SinkNamed(L"Audio"));
    EXPECT_TRUE(video == callback.SinkNamed(L"Video")->AllBytes());
    EXPECT_TRUE(audio == callback.SinkNamed(L"Audio")->AllBytes());
  }
}

// The port scan binds without sharing: it must skip a port that receivers of a group share,
// and a group receiver cannot take a port the scan gave a filter.
TEST_F(MulticastInside, ThePortScanSharesNoPort) {
  FilterHarness first;
  ASSERT_EQ(first.Port(), 4326);
  first.Receiver()->SetMultiCast(Group("239.1.2.7"), 4327);
  FilterHarness second;  // 4326 is free again
  EXPECT_EQ(second.Port(), 4326);
  FilterHarness third;  // 4327 is shared by the group's receiver, not free
  EXPECT_EQ(third.Port(), 4328);

  FilterHarness fourth;
  LogReader log;
  fourth.Receiver()->SetMultiCast(Group("239.1.2.7"), 4326);
  char line[128];
  std::snprintf(line, sizeof line, MSG_NEW_PORT, 4326, -1);
  EXPECT_EQ(log.Count(line), 1) << "a group receiver took the port of the scan";
}

}  // namespace
