// Three quillcast receive processes on one multicast group and port, one quillcast send to
// the group: every receiver writes what ffmpeg extracts. Joining a group sends to it, so
// the case runs only in a network namespace of its own (the test makes it, with a group
// route on its loopback device); without the rights to make one it skips.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ProcessSupport.h"
#include "streams/MediaFixtures.h"

namespace {

using namespace test_support;

using Bytes = std::vector<uint8_t>;

const char kInsideVariable[] = "QUILLCAST_MULTICAST_RECEIVE_NETNS";
const size_t kChunkBytes = 32768;

TEST(MulticastReceive, InOwnNetworkNamespace) {
  if (std::getenv(kInsideVariable) != nullptr) GTEST_SKIP() << "already inside the namespace";
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  // The streams are made out here: the namespace has the same files.
  ASSERT_FALSE(streams::Mpeg2ProgramStreamLpcm(16, 2, 48000).empty());
  const std::string name = "qc-receive-" + std::to_string(::getpid());
  if (RunCommand("ip netns add " + name + " 2>/dev/null") != 0)
    GTEST_SKIP() << "no rights to make a network namespace (ip netns add failed)";
  const std::string exec = "ip netns exec " + name + " ";
  const int setup = RunCommand(exec + "ip link set lo up") | RunCommand(exec + "ip route add 224.0.0.0/4 dev lo");
  int result = -1;
  if (setup == 0) {
    result = RunCommand(exec + "env " + kInsideVariable + "=1 " + Quote(ExecutablePath()) +
                        " --gtest_filter='MulticastReceiveInside.*'");
  }
  RunCommand("ip netns delete " + name);
  ASSERT_EQ(0, setup) << "could not set up loopback multicast in the namespace";
  EXPECT_EQ(0, result) << "the case failed inside the namespace";
}

// ffmpeg's extraction of the stream's LPCM without the 3-byte audio header it keeps in each
// of its packets (the pin delivers the samples alone).
Bytes LpcmSamples(const std::string& input) {
  const Bytes lpcm = streams::ReadFile(streams::ExtractElementaryStream(input, "a:0", "data"));
  int audioIndex = -1;
  for (const auto& s : streams::ProbeStreams(input)) {
    if (s.count("codec_type") && s.at("codec_type") == "audio") audioIndex = std::atoi(s.at("index").c_str());
  }
  Bytes samples;
  size_t offset = 0;
  for (const auto& packet : streams::ProbePackets(input)) {
    if (packet.streamIndex != audioIndex) continue;
    if (offset + size_t(packet.size) > lpcm.size() || packet.size < 3) return {};
    samples.insert(samples.end(), lpcm.begin() + ptrdiff_t(offset + 3), lpcm.begin() + ptrdiff_t(offset + packet.size));
    offset += size_t(packet.size);
  }
  return samples;
}

// Sockets of this namespace that have joined the group, as the kernel counts them.
int GroupMembers(const char* pszHexGroup) {
  std::istringstream lines(ReadText("/proc/net/igmp"));
  std::string line;
  int members = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string group;
    int users = 0;
    if (fields >> group >> users && group == pszHexGroup) members += users;
  }
  return members;
}

TEST(MulticastReceiveInside, ThreeProcessesOnOneGroupEachWriteTheWholeStream) {
  if (std::getenv(kInsideVariable) == nullptr) GTEST_SKIP() << "runs only inside the test's own network namespace";
  const std::string input = streams::Mpeg2ProgramStreamLpcm(16, 2, 48000);
  ASSERT_FALSE(input.empty());
  const std::string work = std::string(QUILLCAST_TEST_DATA_DIR) + "/multicast-receive";
  RunCommand("rm -rf " + Quote(work) + " && mkdir -p " + Quote(work));

  // Whole chunks and one more: the receivers' last packet is followed by what it needs.
  Bytes padded = streams::ReadFile(input);
  padded.resize((padded.size() / kChunkBytes + 2) * kChunkBytes, 0);
  const std::string paddedPath = work + "/padded.vob";
  {
    std::ofstream out(paddedPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(padded.data()), std::streamsize(padded.size()));
  }

  const std::string group = "239.1.2.8:5008";
  const int kReceivers = 3;
  std::vector<pid_t> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    const std::string dir = work + "/out" + std::to_string(i);
    receivers.push_back(StartCommand("exec timeout 120 " + Quote(QUILLCAST_TOOL) + " receive --out " + Quote(dir) +
                                     " --header " + Quote(input) + " --multicast " + group +
                                     " --seconds 90 --idle 3 >" + Quote(dir + ".stdout") + " 2>" +
                                     Quote(dir + ".stderr") + " </dev/null"));
    ASSERT_GT(receivers.back(), 0);
  }
  // Each says when it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < kReceivers; ++i) {
    const std::string out = work + "/out" + std::to_string(i) + ".stdout";
    while (ReadText(out).find("listening on UDP port 5008") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "receiver " << i << " does not listen: " << ReadText(work + "/out" + std::to_string(i) + ".stderr");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(0, RunCommand("timeout 120 " + Quote(QUILLCAST_TOOL) + " send " + Quote(paddedPath) + " --to " + group +
                          " --rate 300 >/dev/null"));
  // They end by themselves once the stream has been quiet for a while.
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(0, WaitForCommand(receivers[i])) << "receiver " << i;

  const Bytes video = streams::ReadFile(streams::ExtractElementaryStream(input, "v:0", "mpeg2video"));
  const Bytes samples = LpcmSamples(input);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(samples.empty());
  for (int i = 0; i < kReceivers; ++i) {
    SCOPED_TRACE(testing::Message() << "receiver " << i);
    const std::string dir = work + "/out" + std::to_string(i);
    const std::string pins = ReadText(dir + "/pins.tsv");
    ASSERT_NE(std::string::npos, pins.find("\tVideo\t")) << ReadText(dir + ".stderr");
    ASSERT_NE(std::string::npos, pins.find("\tLPCM\t"));
    EXPECT_TRUE(video == streams::ReadFile(dir + "/0-Video.es"));
    EXPECT_TRUE(samples == streams::ReadFile(dir + "/1-LPCM.es"));
  }
}

// Players open the group by its address: each waits for the stream's first bytes, and the
// datagrams it detected the stream from are handed on ahead of the rest, so every one
// writes all that ffmpeg extracts, although the sender started while they waited.
TEST(MulticastReceiveInside, ThreePlayersOpenTheGroupByItsAddress) {
  if (std::getenv(kInsideVariable) == nullptr) GTEST_SKIP() << "runs only inside the test's own network namespace";
  const std::string input = streams::Mpeg2ProgramStreamLpcm(16, 2, 48000);
  ASSERT_FALSE(input.empty());
  const std::string work = std::string(QUILLCAST_TEST_DATA_DIR) + "/multicast-address";
  RunCommand("rm -rf " + Quote(work) + " && mkdir -p " + Quote(work));
  Bytes padded = streams::ReadFile(input);
  padded.resize((padded.size() / kChunkBytes + 2) * kChunkBytes, 0);
  const std::string paddedPath = work + "/padded.vob";
  {
    std::ofstream out(paddedPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(padded.data()), std::streamsize(padded.size()));
  }

  const int kReceivers = 3;
  std::vector<pid_t> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    const std::string dir = work + "/out" + std::to_string(i);
    receivers.push_back(StartCommand("exec timeout 120 " + Quote(QUILLCAST_TOOL) + " receive udp://239.1.2.9:5009 --out " +
                                     Quote(dir) + " --seconds 90 --idle 3 >" + Quote(dir + ".stdout") + " 2>" +
                                     Quote(dir + ".stderr") + " </dev/null"));
    ASSERT_GT(receivers.back(), 0);
  }
  // All three wait for the first bytes once the group has their three sockets.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (GroupMembers("090201EF") < kReceivers) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receivers did not join the group";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(0, RunCommand("timeout 120 " + Quote(QUILLCAST_TOOL) + " send " + Quote(paddedPath) +
                          " --to 239.1.2.9:5009 --rate 100 >/dev/null"));
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(0, WaitForCommand(receivers[i])) << "receiver " << i;

  const Bytes video = streams::ReadFile(streams::ExtractElementaryStream(input, "v:0", "mpeg2video"));
  const Bytes samples = LpcmSamples(input);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(samples.empty());
  for (int i = 0; i < kReceivers; ++i) {
    SCOPED_TRACE(testing::Message() << "receiver " << i);
    const std::string dir = work + "/out" + std::to_string(i);
    const std::string pins = ReadText(dir + "/pins.tsv");
    ASSERT_NE(std::string::npos, pins.find("\tVideo\t")) << ReadText(dir + ".stderr");
    ASSERT_NE(std::string::npos, pins.find("\tLPCM\t"));
    const Bytes receivedVideo = streams::ReadFile(dir + "/0-Video.es");
    const Bytes receivedSamples = streams::ReadFile(dir + "/1-LPCM.es");
    ASSERT_FALSE(receivedVideo.empty());
    ASSERT_FALSE(receivedSamples.empty());
    EXPECT_TRUE(receivedVideo == video) << receivedVideo.size() << " of " << video.size() << " bytes";
    EXPECT_TRUE(receivedSamples == samples) << receivedSamples.size() << " of " << samples.size() << " bytes";
  }
}

}  // namespace
