// The port scan over the test's own sockets. Each case holds the whole scan range for a
// moment, so this program runs alone (a receiver made elsewhere meanwhile would find no
// free port).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "receiver/ReceiverTestSupport.h"
#include "support/Messages.h"

using namespace receiver_test;

namespace {

// The scan range is the machine's: another program may take or give up one of its ports
// in the middle of a case. Where the rights allow, this program gets a network of its own
// before any case runs, so that the ports are its alone; elsewhere a case skips a port
// another process holds.
const bool g_bOwnNetwork = [] {
  return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up >/dev/null 2>&1") == 0;
}();

std::string Format(const char* pszFormat, int value) {
  char text[256];
  std::snprintf(text, sizeof text, pszFormat, value);
  return text;
}

// Binds every port of the scan range with the test's own sockets, so that a case decides
// which ports are free.
class PortBlocker {
 public:
  PortBlocker() {
    for (int port = 4326; port <= 4366; ++port) {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        m_Sockets[port] = s;
      } else {
        ::close(s);  // held by another process: taken all the same
      }
    }
  }
  // FALSE when the port is held by someone else, so it cannot be made free.
  bool Free(int port) {
    auto entry = m_Sockets.find(port);
    if (entry == m_Sockets.end()) return false;
    ::close(entry->second);
    m_Sockets.erase(entry);
    return true;
  }
  ~PortBlocker() {
    for (auto& entry : m_Sockets) ::close(entry.second);
  }

 private:
  std::map<int, int> m_Sockets;
};

struct PortCase {
  const char* name;
  std::vector<int> freePorts;
  std::vector<int> expectedPorts;  // one receiver per entry, made in this order
};

class ReceiverPortScan : public ::testing::TestWithParam<PortCase> {};

TEST_P(ReceiverPortScan, BindsTheFirstFreePort) {
  const PortCase& c = GetParam();
  PortBlocker blocker;
  for (int port : c.freePorts) {
    if (!blocker.Free(port)) {
      GTEST_SKIP() << "another process holds port " << port;
    }
  }

  LogReader log;
  std::vector<std::unique_ptr<CStreamReceiver>> receivers;
  for (size_t i = 0; i < c.expectedPorts.size(); ++i) {
    receivers.emplace_back(new CStreamReceiver(nullptr));
    EXPECT_EQ(receivers.back()->GetPort(), c.expectedPorts[i]) << "receiver " << i;
    if (i > 0) {
      EXPECT_EQ(receivers[i]->GetInstance(), receivers[i - 1]->GetInstance() + 1);
    }
  }
  EXPECT_GE(receivers.front()->GetInstance(), 1);
  std::vector<std::string> expectedLines;
  for (int port : c.expectedPorts) expectedLines.push_back(Format(MSG_SOCKET_CREATE, port));
  EXPECT_EQ(log.LinesSinceMark(), expectedLines);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ReceiverPortScan,
                         ::testing::Values(PortCase{"FirstFree", {4326, 4327}, {4326, 4327}},
                                           PortCase{"OnlyLaterPortsFree", {4340, 4350}, {4340, 4350}},
                                           PortCase{"LastPortOnly", {4366}, {4366}},
                                           PortCase{"NoneFreeStillReports4366", {}, {4366, 4366}}),
                         [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

TEST(ReceiverPortScan, NothingArrivesWhenNoPortCouldBeBound) {
  PortBlocker blocker;
  FilterHarness harness;
  ASSERT_EQ(harness.Port(), 4366);
  harness.Start();
  if (!blocker.Free(4366)) {
    GTEST_SKIP() << "another process holds port 4366";
  }
  // The port is free now, but the receiver's socket never bound it.
  UdpSender sender;
  ASSERT_TRUE(sender.Send(4366, Pattern(kChunk, 1)));
  // A wrongly bound socket would deliver within a few passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(harness.Parser()->WindowCount(), 0u);
}

}  // namespace
