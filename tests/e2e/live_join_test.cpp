// quillcast receive udp:// joining a stream that a real-time sender is already sending, as
// a player does: every join, wherever it lands, gets every pin. And the wait for the first
// bytes ends at once on an interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/PortTable.h"
#include "common/ProcessSupport.h"
#include "streams/MediaFixtures.h"

extern char** environ;

namespace {

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Work(const std::string& name) { return std::string(QUILLCAST_TEST_DATA_DIR) + "/live-join/" + name; }

pid_t Start(const std::string& command) {
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

// The exit status, or -1 when killed; a run still going at the deadline (a hang) is killed.
int Finish(pid_t pid, std::chrono::seconds guard) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ffmpeg sends a stream with a sequence header every second at its own rate, one pack per
// datagram; receivers join it one after another, each wherever the stream is by then.
TEST(LiveJoin, EveryJoinOfARealTimeStreamGetsEveryPin) {
  const std::string input = streams::Mpeg2ProgramStreamHeaderEverySecond();
  if (input.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::system(("rm -rf " + Quote(Work("")) + " && mkdir -p " + Quote(Work(""))).c_str());
  // One the system has just found free: a fixed one may be held by this test in another
  // build tree running at the same time.
  const unsigned kPort = test_support::FreeUdpPort();
  ASSERT_NE(0u, kPort);
  const pid_t sender = Start("exec timeout 60 /usr/bin/ffmpeg -nostdin -v error -re -i " + Quote(input) +
                             " -c copy -f dvd 'udp://127.0.0.1:" + std::to_string(kPort) + "?pkt_size=32768'");
  ASSERT_GT(sender, 0);
  const int kJoins = 6;
  for (int i = 0; i < kJoins; ++i) {
    SCOPED_TRACE(testing::Message() << "join " << i);
    const std::string dir = Work("join" + std::to_string(i));
    const pid_t receiver =
        Start("exec " + Quote(QUILLCAST_TOOL) + " receive udp://@:" + std::to_string(kPort) + " --out " + Quote(dir) +
              " --seconds 2.5 >" + Quote(dir + ".stdout") + " 2>" + Quote(dir + ".stderr") + " </dev/null");
    ASSERT_GT(receiver, 0);
    EXPECT_EQ(0, Finish(receiver, std::chrono::seconds(60))) << ReadText(dir + ".stderr");
    const std::string pins = ReadText(dir + "/pins.tsv");
    EXPECT_NE(std::string::npos, pins.find("\tVideo\t")) << pins << ReadText(dir + ".stderr");
    EXPECT_NE(std::string::npos, pins.find("\tAudio\t")) << pins << ReadText(dir + ".stderr");
    EXPECT_EQ(std::string::npos, ReadText(dir + ".stderr").find("no header")) << ReadText(dir + ".stderr");
    EXPECT_NE(std::string::npos, ReadText(dir + ".stdout").find("streams without a header: 0"));
  }
  ::kill(sender, SIGTERM);
  Finish(sender, std::chrono::seconds(30));
}

// Interrupted while the filter waits for the first bytes, the tool ends then, not when the
// wait is over.
TEST(LiveJoin, AnInterruptWhileWaitingForTheFirstBytesEndsTheToolAtOnce) {
  std::system(("mkdir -p " + Quote(Work(""))).c_str());
  // One the system has just found free: a fixed one may be held by this test in another
  // build tree running at the same time.
  const unsigned kPort = test_support::FreeUdpPort();
  ASSERT_NE(0u, kPort);
  for (int nSignal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(nSignal == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string dir = Work(nSignal == SIGINT ? "interrupt" : "terminate");
    const auto start = std::chrono::steady_clock::now();
    const pid_t receiver =
        Start("exec " + Quote(QUILLCAST_TOOL) + " receive 'udp://@:" + std::to_string(kPort) + "?wait=60' --out " +
              Quote(dir) + " >/dev/null 2>" + Quote(dir + ".stderr") + " </dev/null");
    ASSERT_GT(receiver, 0);
    // Waiting: the address's port is bound.
    while (!IsUdpPortHeld(kPort)) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the tool never waited";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(receiver, nSignal);
    // The guard is well inside the 60 s wait.
    EXPECT_EQ(1, Finish(receiver, std::chrono::seconds(20))) << "still waiting after the signal";
    EXPECT_NE(std::string::npos, ReadText(dir + ".stderr").find("interrupted while waiting for the first bytes"));
  }
}

}  // namespace
