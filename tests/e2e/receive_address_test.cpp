// quillcast receive udp://... on Linux, as a player opens an address: the library installed
// for the udp protocol in the class registry, a sender at the stream's own rate started once
// the filter holds its port, every pin's payloads one unbroken run of ffmpeg's extraction
// reaching the stream's end; and the registry's protocol record is what the tool follows.
// The address's port lies outside the filter's scan range: Load listens on it from the
// moment it is called, and the sender starts then.
#include <comhost/comhost.h>
#include <comhost/registry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quillcast/quillcast.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/ProcessSupport.h"
#include "common/PortTable.h"
#include "streams/MediaFixtures.h"

namespace {

using namespace test_support;

namespace fs = std::filesystem;

const unsigned short kPort = FreeUdpPort();

// The last chunk never completes; the packet before it may stay unconsumed.
const size_t kUndeliveredTail = 32768 + 2 * 2048;

class ReceiveAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    ASSERT_NE(0, kPort) << "no free port";
    m_work = fs::path(QUILLCAST_TEST_DATA_DIR) / "receive-address";
    fs::remove_all(m_work);
    fs::create_directories(m_work);
    m_registry = (m_work / "registry").string();
    setenv("QUILLCAST_COM_REGISTRY", m_registry.c_str(), 1);
    ASSERT_EQ(S_OK, RegisterServerModule(QUILLCAST_LIBRARY_PATH));
  }
  void TearDown() override { unsetenv("QUILLCAST_COM_REGISTRY"); }

  // The tool on the address, with its output in the work directory; its exit code.
  int Receive(const std::string& address, const fs::path& out) {
    return RunCommand("QUILLCAST_LOG_DIR=" + Quote(m_work.string()) + " timeout 120 " + Quote(QUILLCAST_TOOL) +
                      " receive " + Quote(address) + " --out " + Quote(out.string()) + " --idle 3 >" +
                      Quote((m_work / "stdout").string()) + " 2>&1 </dev/null");
  }

  fs::path m_work;
  std::string m_registry;
};

TEST_F(ReceiveAddressTest, TheInstalledProtocolOpensTheWholeStreamFromAnAddress) {
  const std::string stream = streams::Mpeg2ProgramStreamLive();
  ASSERT_FALSE(stream.empty());
  const std::vector<uint8_t> video = streams::ReadFile(streams::ExtractElementaryStream(stream, "v:0", "mpeg2video"));
  const std::vector<uint8_t> audio = streams::ReadFile(streams::ExtractElementaryStream(stream, "a:0", "mp2"));
  const size_t cbStream = streams::ReadFile(stream).size();
  const std::string head = streams::TruncatedCopy(stream, cbStream - kUndeliveredTail);
  const size_t cbVideoAtLeast = streams::ReadFile(streams::ExtractElementaryStream(head, "v:0", "mpeg2video")).size();
  const size_t cbAudioAtLeast = streams::ReadFile(streams::ExtractElementaryStream(head, "a:0", "mp2")).size();

  ASSERT_EQ(S_OK, InstallServerModule(QUILLCAST_LIBRARY_PATH, TRUE, L"udp"));
  const fs::path out = m_work / "out";
  int nResult = -1;
  std::thread tool([&] { nResult = Receive("udp://@:" + std::to_string(kPort) + "?wait=30", out); });
  const auto start = std::chrono::steady_clock::now();
  while (!IsUdpPortHeld(kPort) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double dRate = double(cbStream) / 2048.0 / 8.0;
  const int nSender =
      RunCommand(Quote(QUILLCAST_TOOL) + " send " + Quote(stream) + " --to 127.0.0.1:" + std::to_string(kPort) +
                 " --datagram 2048 --rate " + std::to_string(dRate) + " >/dev/null 2>&1");
  tool.join();
  const std::string report = ReadText(m_work / "stdout");
  EXPECT_EQ(0, nSender);
  ASSERT_EQ(0, nResult) << report;
  EXPECT_NE(std::string::npos, report.find("through the source filter registered for udp")) << report;
  EXPECT_NE(std::string::npos, report.find("stream: MPEG-2 program stream")) << report;
  EXPECT_NE(std::string::npos, report.find("pause requests: 0, continue requests: 0")) << report;

  struct Pin {
    const char* pszName;
    const std::vector<uint8_t>& whole;
    size_t cbEndAtLeast;
  };
  const Pin pins[] = {{"Video", video, cbVideoAtLeast}, {"Audio", audio, cbAudioAtLeast}};
  for (const Pin& pin : pins) {
    SCOPED_TRACE(pin.pszName);
    std::vector<uint8_t> payload;
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
      if (entry.path().extension() == ".es" && entry.path().filename().string().find(pin.pszName) != std::string::npos)
        payload = streams::ReadFile(entry.path().string());
    ASSERT_FALSE(payload.empty()) << report;
    EXPECT_NE(SIZE_MAX, streams::FindRunEndingAfter(pin.whole, payload, pin.cbEndAtLeast))
        << payload.size() << " bytes that are no unbroken run of ffmpeg's " << pin.whole.size() << " reaching past "
        << pin.cbEndAtLeast;
  }

  ASSERT_EQ(S_OK, InstallServerModule(QUILLCAST_LIBRARY_PATH, FALSE, L"udp"));
  EXPECT_FALSE(FindProtocolSourceFilter("udp", nullptr));
}

// A group address: the tool joins the group and takes the stream from it. Joining sends to
// the group, so this runs in a network namespace of its own with the group route on lo.
TEST_F(ReceiveAddressTest, AGroupAddressTakesTheStreamFromTheGroup) {
  const std::string name = "qc-address-" + std::to_string(::getpid());
  if (RunCommand("ip netns add " + name + " 2>/dev/null") != 0)
    GTEST_SKIP() << "no rights to make a network namespace (ip netns add failed)";
  const std::string stream = streams::Mpeg2ProgramStreamLive();
  ASSERT_FALSE(stream.empty());
  const std::vector<uint8_t> video = streams::ReadFile(streams::ExtractElementaryStream(stream, "v:0", "mpeg2video"));
  const fs::path out = m_work / "out";
  const std::string port = std::to_string(kPort + 1);
  // The stream's own rate: the receive loop takes at most one datagram per 5 ms pass.
  const std::string rate = std::to_string(double(streams::ReadFile(stream).size()) / 2048.0 / 8.0);
  // The sender starts once Load listens on the group's port.
  const std::string script =
      "ip link set lo up && ip route add 224.0.0.0/4 dev lo || exit 3\n"
      "(for i in $(seq 2000); do ss -uln | grep -q ':" +
      port + " ' && break; sleep 0.01; done; " + Quote(QUILLCAST_TOOL) + " send " + Quote(stream) +
      " --to 239.7.8.9:" + port + " --datagram 2048 --rate " + rate +
      " >/dev/null 2>&1) & "
      "QUILLCAST_COM_REGISTRY=" +
      Quote(m_registry) + " QUILLCAST_LOG_DIR=" + Quote(m_work.string()) + " timeout 120 " + Quote(QUILLCAST_TOOL) +
      " receive 'udp://239.7.8.9:" + port + "?wait=30' --out " + Quote(out.string()) + " --idle 3 >" +
      Quote((m_work / "stdout").string()) + " 2>&1 </dev/null; r=$?; wait; exit $r";
  const fs::path scriptPath = m_work / "group.sh";
  std::ofstream(scriptPath) << script << "\n";
  const int nResult = RunCommand("ip netns exec " + name + " sh " + Quote(scriptPath.string()));
  RunCommand("ip netns delete " + name);
  const std::string report = ReadText(m_work / "stdout");
  ASSERT_EQ(0, nResult) << report;
  std::vector<uint8_t> payload;
  for (const fs::directory_entry& entry : fs::directory_iterator(out))
    if (entry.path().filename().string().find("Video.es") != std::string::npos)
      payload = streams::ReadFile(entry.path().string());
  ASSERT_FALSE(payload.empty()) << report;
  EXPECT_NE(SIZE_MAX, streams::FindRunEndingAfter(video, payload, 0)) << "the group's stream came out broken";
}

// The tool takes the class the protocol record names: one that is not registered fails.
TEST_F(ReceiveAddressTest, TheToolFollowsTheProtocolRecord) {
  const CLSID kNowhere = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  ASSERT_EQ(S_OK, RegisterProtocolEntry("udp", kNowhere));
  EXPECT_NE(0, Receive("udp://@:" + std::to_string(kPort) + "?wait=0.2", m_work / "out"));
  EXPECT_NE(std::string::npos, ReadText(m_work / "stdout").find("0x80040154")) << ReadText(m_work / "stdout");
  // Without the record the Quillcast class opens it; nothing arrives in the wait.
  ASSERT_EQ(S_OK, UnregisterProtocolEntry("udp", kNowhere));
  EXPECT_NE(0, Receive("udp://@:" + std::to_string(kPort) + "?wait=0.2", m_work / "out"));
  const std::string report = ReadText(m_work / "stdout");
  EXPECT_NE(std::string::npos, report.find("nothing arrived on the address in the wait")) << report;
}

// A join the system refuses (an interface address no device of this host has) is an error
// exit, by address and by option, and nothing is left running.
TEST_F(ReceiveAddressTest, ARefusedJoinIsAnErrorExit) {
  const std::string stream = streams::Mpeg2ProgramStreamLive();
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(1, Receive("udp://10.1.2.3@232.1.2.3:" + std::to_string(kPort + 2) + "?iface=192.0.2.77&wait=0.2",
                       m_work / "out"));
  std::string report = ReadText(m_work / "stdout");
  EXPECT_NE(std::string::npos, report.find("0x80072741")) << report;
  EXPECT_EQ(1, RunCommand("QUILLCAST_LOG_DIR=" + Quote(m_work.string()) + " timeout 120 " + Quote(QUILLCAST_TOOL) +
                          " receive --header " + Quote(stream) +
                          " --multicast 10.1.2.3@232.1.2.3:" + std::to_string(kPort + 2) +
                          " --iface 192.0.2.77 --seconds 1 --out " + Quote((m_work / "out2").string()) + " >" +
                          Quote((m_work / "stdout").string()) + " 2>&1 </dev/null"));
  report = ReadText(m_work / "stdout");
  EXPECT_NE(std::string::npos, report.find("the system refused to join 10.1.2.3@232.1.2.3")) << report;
}

// ffmpeg sends a transport stream as RTP in real time; the tool opens rtp://@:PORT as a player
// does: the video pin writes an unbroken run of ffmpeg's own extraction, most of it, with no
// transport continuity error on the way.
TEST_F(ReceiveAddressTest, AnRtpAddressTakesFfmpegsRtpStream) {
  const std::string stream = streams::Mpeg2ProgramStreamMp2();
  ASSERT_FALSE(stream.empty());
  const std::vector<uint8_t> video = streams::ReadFile(streams::ExtractElementaryStream(stream, "v:0", "mpeg2video"));
  ASSERT_FALSE(video.empty());
  // ffmpeg's control packets go to a socket of the test's own rather than nowhere; the
  // stream's port is one the system finds free (another build tree may run this test too).
  auto boundSocket = [](sockaddr_in* pLocal) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    *pLocal = {};
    pLocal->sin_family = AF_INET;
    pLocal->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t cb = sizeof *pLocal;
    if (::bind(s, reinterpret_cast<sockaddr*>(pLocal), sizeof *pLocal) != 0) return -1;
    ::getsockname(s, reinterpret_cast<sockaddr*>(pLocal), &cb);
    return s;
  };
  sockaddr_in local, spare;
  const int rtcp = boundSocket(&local);
  ASSERT_GE(rtcp, 0);
  const int probe = boundSocket(&spare);
  ASSERT_GE(probe, 0);
  const unsigned short port = ntohs(spare.sin_port);
  ::close(probe);
  const fs::path out = m_work / "out";
  int nResult = -1;
  std::thread tool([&] { nResult = Receive("rtp://@:" + std::to_string(port) + "?wait=30", out); });
  const auto start = std::chrono::steady_clock::now();
  while (!IsUdpPortHeld(port) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int nSender = RunCommand("ffmpeg -nostdin -loglevel error -re -i " + Quote(stream) +
                                 " -map 0 -c copy -f rtp_mpegts 'rtp://127.0.0.1:" + std::to_string(port) +
                                 "?rtcpport=" + std::to_string(ntohs(local.sin_port)) + "' >/dev/null 2>&1");
  tool.join();
  ::close(rtcp);
  const std::string report = ReadText(m_work / "stdout");
  EXPECT_EQ(0, nSender);
  ASSERT_EQ(0, nResult) << report;
  EXPECT_NE(std::string::npos, report.find("rtp://@:" + std::to_string(port))) << report;
  std::vector<uint8_t> payload;
  for (const fs::directory_entry& entry : fs::directory_iterator(out))
    if (entry.path().filename().string().find("Video.es") != std::string::npos)
      payload = streams::ReadFile(entry.path().string());
  ASSERT_GT(payload.size(), video.size() / 2) << report;
  EXPECT_NE(SIZE_MAX, streams::FindRunEndingAfter(video, payload, 0)) << "the stream came out broken: " << report;
  EXPECT_NE(std::string::npos, report.find(" 0 continuity errors, 0 error packets")) << report;
}

}  // namespace
