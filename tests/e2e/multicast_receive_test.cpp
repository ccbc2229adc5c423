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
  // Two more addresses on the loopback device: two senders with sources of their own.
  const int setup = RunCommand(exec + "ip link set lo up") | RunCommand(exec + "ip route add 224.0.0.0/4 dev lo") |
                    RunCommand(exec + "ip addr add 10.77.0.1/32 dev lo") |
                    RunCommand(exec + "ip addr add 10.77.0.2/32 dev lo");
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

// The stream with zeros up to whole chunks and one more, as a file beside the work.
std::string PaddedCopy(const std::string& input, const std::string& path) {
  Bytes padded = streams::ReadFile(input);
  padded.resize((padded.size() / kChunkBytes + 2) * kChunkBytes, 0);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(padded.data()), std::streamsize(padded.size()));
  return path;
}

// Two senders with source addresses of their own send two streams to one group at once: a
// receiver joined to one source writes that one's stream only, a receiver that blocks it
// the other's, and a player that opens SOURCE@GROUP the end of its source's stream.
TEST(MulticastReceiveInside, SourceSpecificAndBlockingJoinsTellTwoSendersApart) {
  if (std::getenv(kInsideVariable) == nullptr) GTEST_SKIP() << "runs only inside the test's own network namespace";
  const std::string inputA = streams::Mpeg2ProgramStreamLpcm(16, 2, 48000);
  const std::string inputB = streams::Mpeg2ProgramStreamMp2();
  ASSERT_FALSE(inputA.empty());
  ASSERT_FALSE(inputB.empty());
  const std::string work = std::string(QUILLCAST_TEST_DATA_DIR) + "/multicast-sources";
  RunCommand("rm -rf " + Quote(work) + " && mkdir -p " + Quote(work));
  const std::string paddedA = PaddedCopy(inputA, work + "/a.vob");
  const std::string paddedB = PaddedCopy(inputB, work + "/b.vob");

  const std::string group = "232.1.2.3:5020";
  struct Receiver {
    const char* pszName;
    std::string arguments;
  };
  const Receiver receivers[] = {
      {"only-a", "--header " + Quote(inputA) + " --multicast 10.77.0.1@" + group},
      {"block-a", "--header " + Quote(inputB) + " --multicast " + group + " --block 10.77.0.1"},
      {"player-b", "'udp://10.77.0.2@" + group + "?wait=30'"},
  };
  std::vector<pid_t> pids;
  for (const Receiver& r : receivers) {
    const std::string dir = work + "/" + r.pszName;
    pids.push_back(StartCommand("exec timeout 120 " + Quote(QUILLCAST_TOOL) + " receive " + r.arguments + " --out " +
                                Quote(dir) + " --seconds 90 --idle 3 >" + Quote(dir + ".stdout") + " 2>" +
                                Quote(dir + ".stderr") + " </dev/null"));
    ASSERT_GT(pids.back(), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const char* pszName : {"only-a", "block-a"}) {
    while (ReadText(work + "/" + pszName + ".stdout").find("listening on UDP port 5020") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << pszName << " does not listen: " << ReadText(work + "/" + pszName + ".stderr");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The player waits for its first bytes once its socket has joined too.
  while (GroupMembers("030201E8") < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player did not join the group";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const pid_t senderA = StartCommand("exec timeout 120 " + Quote(QUILLCAST_TOOL) + " send " + Quote(paddedA) +
                                     " --to " + group + " --from 10.77.0.1 --rate 200 >/dev/null");
  const pid_t senderB = StartCommand("exec timeout 120 " + Quote(QUILLCAST_TOOL) + " send " + Quote(paddedB) +
                                     " --to " + group + " --from 10.77.0.2 --rate 200 >/dev/null");
  EXPECT_EQ(0, WaitForCommand(senderA));
  EXPECT_EQ(0, WaitForCommand(senderB));
  for (size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(0, WaitForCommand(pids[i])) << receivers[i].pszName;

  const Bytes videoA = streams::ReadFile(streams::ExtractElementaryStream(inputA, "v:0", "mpeg2video"));
  const Bytes samplesA = LpcmSamples(inputA);
  const Bytes videoB = streams::ReadFile(streams::ExtractElementaryStream(inputB, "v:0", "mpeg2video"));
  const Bytes audioB = streams::ReadFile(streams::ExtractElementaryStream(inputB, "a:0", "mp2"));
  ASSERT_FALSE(videoA.empty() || samplesA.empty() || videoB.empty() || audioB.empty());
  {
    SCOPED_TRACE("only-a");
    const std::string dir = work + "/only-a";
    ASSERT_NE(std::string::npos, ReadText(dir + "/pins.tsv").find("\tLPCM\t")) << ReadText(dir + ".stderr");
    EXPECT_TRUE(videoA == streams::ReadFile(dir + "/0-Video.es"));
    EXPECT_TRUE(samplesA == streams::ReadFile(dir + "/1-LPCM.es"));
  }
  {
    SCOPED_TRACE("block-a");
    const std::string dir = work + "/block-a";
    const std::string pins = ReadText(dir + "/pins.tsv");
    ASSERT_NE(std::string::npos, pins.find("\tVideo\t")) << ReadText(dir + ".stderr");
    EXPECT_TRUE(videoB == streams::ReadFile(dir + "/0-Video.es"));
    EXPECT_TRUE(audioB == streams::ReadFile(dir + "/1-Audio.es")) << pins;
  }
  {
    SCOPED_TRACE("player-b");
    const std::string dir = work + "/player-b";
    const Bytes video = streams::ReadFile(dir + "/0-Video.es");
    ASSERT_FALSE(video.empty()) << ReadText(dir + ".stderr");
    ASSERT_LE(video.size(), videoB.size());
    EXPECT_TRUE(std::equal(video.begin(), video.end(), videoB.end() - ptrdiff_t(video.size())));
    EXPECT_EQ(std::string::npos, ReadText(dir + "/pins.tsv").find("\tLPCM\t")) << "the other sender's stream";
  }
}

// Whether the kernel holds this namespace's source filter for the group with the source
// included (/proc/net/mcfilter: the addresses as host-order hexadecimal).
bool SourceIncluded(const std::string& hexGroup, const std::string& hexSource) {
  std::istringstream lines(ReadText("/proc/net/mcfilter"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, device, group, source;
    int included = 0;
    if (fields >> index >> device >> group >> source >> included && group == hexGroup && source == hexSource &&
        included > 0)
      return true;
  }
  return false;
}

// A player opens SOURCE@GROUP: Load joins the group for that source alone and the receiver
// goes on with that socket and its join, so after Load the kernel still holds the
// source-specific membership, the other sender that starts then gets nowhere, the player
// writes the whole of its source's stream, and the membership goes with the player.
TEST(MulticastReceiveInside, ASourceSpecificLoadKeepsItsJoinThroughTheHandover) {
  if (std::getenv(kInsideVariable) == nullptr) GTEST_SKIP() << "runs only inside the test's own network namespace";
  const std::string inputA = streams::Mpeg2ProgramStreamLpcm(16, 2, 48000);
  const std::string inputB = streams::Mpeg2ProgramStreamMp2();
  ASSERT_FALSE(inputA.empty());
  ASSERT_FALSE(inputB.empty());
  const std::string work = std::string(QUILLCAST_TEST_DATA_DIR) + "/multicast-handover";
  RunCommand("rm -rf " + Quote(work) + " && mkdir -p " + Quote(work));
  const std::string paddedA = PaddedCopy(inputA, work + "/a.vob");
  const std::string paddedB = PaddedCopy(inputB, work + "/b.vob");
  const std::string group = "232.1.2.5:5022";
  const char kHexGroup[] = "050201E8";
  const std::string dir = work + "/player";
  const pid_t player = StartCommand("exec timeout 120 " + Quote(QUILLCAST_TOOL) + " receive 'udp://10.77.0.2@" + group +
                                    "?wait=30' --out " + Quote(dir) + " --seconds 90 --idle 3 >" +
                                    Quote(dir + ".stdout") + " 2>" + Quote(dir + ".stderr") + " </dev/null");
  ASSERT_GT(player, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (GroupMembers(kHexGroup) < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player did not join the group";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(SourceIncluded("0xe8010205", "0x0a4d0002")) << ReadText("/proc/net/mcfilter");
  const pid_t senderB = StartCommand("exec timeout 120 " + Quote(QUILLCAST_TOOL) + " send " + Quote(paddedB) +
                                     " --to " + group + " --from 10.77.0.2 --rate 200 >/dev/null");
  // Load has returned and the graph runs.
  while (ReadText(dir + ".stdout").find("listening on UDP port 5022") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the player did not open the address: " << ReadText(dir + ".stderr");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(1, GroupMembers(kHexGroup));
  EXPECT_TRUE(SourceIncluded("0xe8010205", "0x0a4d0002")) << ReadText("/proc/net/mcfilter");
  const pid_t senderA = StartCommand("exec timeout 120 " + Quote(QUILLCAST_TOOL) + " send " + Quote(paddedA) +
                                     " --to " + group + " --from 10.77.0.1 --rate 200 >/dev/null");
  EXPECT_EQ(0, WaitForCommand(senderB));
  EXPECT_EQ(0, WaitForCommand(senderA));
  EXPECT_EQ(0, WaitForCommand(player)) << ReadText(dir + ".stderr");
  EXPECT_EQ(0, GroupMembers(kHexGroup));
  EXPECT_FALSE(SourceIncluded("0xe8010205", "0x0a4d0002"));

  const Bytes videoB = streams::ReadFile(streams::ExtractElementaryStream(inputB, "v:0", "mpeg2video"));
  const Bytes audioB = streams::ReadFile(streams::ExtractElementaryStream(inputB, "a:0", "mp2"));
  ASSERT_FALSE(videoB.empty() || audioB.empty());
  const std::string pins = ReadText(dir + "/pins.tsv");
  ASSERT_NE(std::string::npos, pins.find("\tVideo\t")) << ReadText(dir + ".stderr");
  EXPECT_EQ(std::string::npos, pins.find("\tLPCM\t")) << "the other sender's stream";
  const Bytes video = streams::ReadFile(dir + "/0-Video.es");
  EXPECT_TRUE(video == videoB) << video.size() << " of " << videoB.size() << " bytes";
  EXPECT_TRUE(audioB == streams::ReadFile(dir + "/1-Audio.es")) << pins;
}

// A receiver with two interfaces, of which only one carries the group: a join on that one
// receives the whole stream, a join on the other receives nothing and says so. The sender
// is in a namespace of its own, linked to the receiver's by two pairs of virtual devices.
const char kInterfacesVariable[] = "QUILLCAST_MULTICAST_INTERFACES_SENDER";

TEST(MulticastInterfaces, InTwoNetworkNamespaces) {
  if (std::getenv(kInterfacesVariable) != nullptr) GTEST_SKIP() << "already inside the namespace";
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  ASSERT_FALSE(streams::Mpeg2ProgramStreamLpcm(16, 2, 48000).empty());
  const std::string n = std::to_string(::getpid() % 100000);
  const std::string receiver = "qc-ifr-" + n, sender = "qc-ifs-" + n;
  if (RunCommand("ip netns add " + receiver + " 2>/dev/null") != 0)
    GTEST_SKIP() << "no rights to make a network namespace (ip netns add failed)";
  RunCommand("ip netns add " + sender);
  const std::string inReceiver = "ip netns exec " + receiver + " ", inSender = "ip netns exec " + sender + " ";
  int setup = 0;
  for (const char* pszPair : {"a", "b"}) {
    const std::string subnet = std::string("10.78.") + (pszPair[0] == 'a' ? "1" : "2");
    const std::string r = std::string("qr") + pszPair + n, s = std::string("qs") + pszPair + n;
    setup |= RunCommand("ip link add " + r + " netns " + receiver + " type veth peer name " + s + " netns " + sender);
    setup |= RunCommand(inReceiver + "ip addr add " + subnet + ".2/24 dev " + r);
    setup |= RunCommand(inSender + "ip addr add " + subnet + ".1/24 dev " + s);
    setup |= RunCommand(inReceiver + "ip link set " + r + " up");
    setup |= RunCommand(inSender + "ip link set " + s + " up");
  }
  // The group leaves the sender by the first pair only.
  setup |= RunCommand(inSender + "ip link set lo up") | RunCommand(inReceiver + "ip link set lo up") |
           RunCommand(inSender + "ip route add 224.0.0.0/4 dev qsa" + n);
  int result = -1;
  if (setup == 0) {
    result = RunCommand(inReceiver + "env " + kInterfacesVariable + "=" + sender + " " + Quote(ExecutablePath()) +
                        " --gtest_filter='MulticastInterfacesInside.*'");
  }
  RunCommand("ip netns delete " + receiver);
  RunCommand("ip netns delete " + sender);
  ASSERT_EQ(0, setup) << "could not set up the two namespaces";
  EXPECT_EQ(0, result) << "the case failed inside the namespace";
}

TEST(MulticastInterfacesInside, OnlyTheInterfaceThatCarriesTheGroupReceives) {
  const char* pszSender = std::getenv(kInterfacesVariable);
  if (pszSender == nullptr) GTEST_SKIP() << "runs only inside the test's own network namespaces";
  const std::string input = streams::Mpeg2ProgramStreamLpcm(16, 2, 48000);
  const std::string work = std::string(QUILLCAST_TEST_DATA_DIR) + "/multicast-interfaces";
  RunCommand("rm -rf " + Quote(work) + " && mkdir -p " + Quote(work));
  const std::string padded = PaddedCopy(input, work + "/padded.vob");

  const std::string group = "239.7.8.9:5030";
  const std::string right = work + "/right", wrong = work + "/wrong", player = work + "/player";
  const std::string tool = "exec timeout 120 " + Quote(QUILLCAST_TOOL) + " receive ";
  const pid_t pidRight = StartCommand(tool + "--header " + Quote(input) + " --multicast " + group +
                                      " --iface 10.78.1.2 --seconds 60 --idle 3 --out " + Quote(right) + " >" +
                                      Quote(right + ".stdout") + " 2>" + Quote(right + ".stderr") + " </dev/null");
  const pid_t pidWrong = StartCommand(tool + "--header " + Quote(input) + " --multicast " + group +
                                      " --iface 10.78.2.2 --seconds 8 --strict --out " + Quote(wrong) + " >" +
                                      Quote(wrong + ".stdout") + " 2>" + Quote(wrong + ".stderr") + " </dev/null");
  const pid_t pidPlayer =
      StartCommand(tool + "'udp://" + group + "?iface=10.78.2.2&wait=5' --idle 3 --out " + Quote(player) + " >" +
                   Quote(player + ".stdout") + " 2>" + Quote(player + ".stderr") + " </dev/null");
  ASSERT_GT(pidRight, 0);
  ASSERT_GT(pidWrong, 0);
  ASSERT_GT(pidPlayer, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const std::string& dir : {right, wrong}) {
    while (ReadText(dir + ".stdout").find("listening on UDP port 5030") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << dir << ": " << ReadText(dir + ".stderr");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(0, RunCommand("ip netns exec " + std::string(pszSender) + " timeout 120 " + Quote(QUILLCAST_TOOL) +
                          " send " + Quote(padded) + " --to " + group + " --rate 200 >/dev/null"));
  EXPECT_EQ(0, WaitForCommand(pidRight)) << ReadText(right + ".stderr");
  // Nothing came: an error with --strict, said on standard error, with no datagram counted.
  EXPECT_EQ(3, WaitForCommand(pidWrong)) << ReadText(wrong + ".stderr");
  EXPECT_NE(std::string::npos, ReadText(wrong + ".stderr").find("no datagram arrived")) << ReadText(wrong + ".stderr");
  EXPECT_NE(std::string::npos, ReadText(wrong + ".stdout").find("datagrams received: 0 "))
      << ReadText(wrong + ".stdout");
  // A player on the wrong interface waits in vain for its first bytes.
  EXPECT_EQ(1, WaitForCommand(pidPlayer));
  EXPECT_NE(std::string::npos, ReadText(player + ".stderr").find("nothing arrived")) << ReadText(player + ".stderr");

  const Bytes video = streams::ReadFile(streams::ExtractElementaryStream(input, "v:0", "mpeg2video"));
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video == streams::ReadFile(right + "/0-Video.es"));
  EXPECT_TRUE(LpcmSamples(input) == streams::ReadFile(right + "/1-LPCM.es"));
}

}  // namespace
