// RTP through the real receiver: ffmpeg sends a transport stream in real time as RTP to a
// relay of the test's own, which reorders, repeats and drops datagrams and slips in some
// that are not RTP on the way to the filter. The chunks the filter hands on are the
// payloads in sequence order without the dropped ones, and every count says what the
// relay did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "receiver/ReceiverTestSupport.h"
#include "streams/MediaFixtures.h"

using namespace receiver_test;

namespace {

// A UDP socket on 127.0.0.1 and an ephemeral port.
class LocalSocket {
 public:
  LocalSocket() : m_Socket(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t cb = sizeof address;
    ::getsockname(m_Socket, reinterpret_cast<sockaddr*>(&address), &cb);
    m_wPort = ntohs(address.sin_port);
    timeval timeout{0, 100000};
    ::setsockopt(m_Socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~LocalSocket() { ::close(m_Socket); }
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;
  WORD Port() const { return m_wPort; }
  // One datagram, or empty after the time-out.
  Bytes Receive() {
    Bytes buffer(65536);
    const ssize_t cb = ::recv(m_Socket, buffer.data(), buffer.size(), 0);
    buffer.resize(cb > 0 ? size_t(cb) : 0);
    return buffer;
  }

 private:
  int m_Socket;
  WORD m_wPort = 0;
};

// What the relay did to the stream.
struct RelayReport {
  std::map<WORD, Bytes> forwardedPayloads;  // by sequence number, the dropped ones left out
  size_t nSent = 0;                         // datagrams that went to the filter
  size_t nDropped = 0, nDropsAtTheEnd = 0, nRepeated = 0, nSwapped = 0, nJunk = 0;
};

// Of every 30 datagrams from the sender: the 6th goes after the 7th, the 16th twice, the
// 26th nowhere; before every 100th a datagram that is not RTP.
void Relay(LocalSocket& in, WORD wFilterPort, const std::atomic<bool>& bSenderDone, UdpSender& out,
           RelayReport* pReport) {
  Bytes held;
  size_t i = 0;
  bool bLastDropped = false;
  for (;;) {
    Bytes d = in.Receive();
    if (d.empty()) {
      if (bSenderDone) break;
      continue;
    }
    ASSERT_GE(d.size(), 12u);
    ASSERT_EQ(0x80, d[0] & 0xF0) << "ffmpeg sends version 2 without padding or extension";
    const size_t cbHeader = 12 + 4 * (d[0] & 0x0F);
    const WORD wSequence = WORD((d[2] << 8) | d[3]);
    const size_t k = i++ % 30;
    if (i % 100 == 0) {
      Bytes junk(188, 0xFF);
      junk[0] = 0x47;
      out.Send(wFilterPort, junk);
      ++pReport->nJunk;
      ++pReport->nSent;
    }
    if (k == 25) {
      ++pReport->nDropped;
      bLastDropped = true;
      continue;
    }
    bLastDropped = false;
    pReport->forwardedPayloads[wSequence] = Bytes(d.begin() + ptrdiff_t(cbHeader), d.end());
    if (k == 5) {
      held = d;
      continue;
    }
    out.Send(wFilterPort, d);
    ++pReport->nSent;
    if (!held.empty()) {
      out.Send(wFilterPort, held);
      ++pReport->nSent;
      ++pReport->nSwapped;
      held.clear();
    }
    if (k == 15) {
      out.Send(wFilterPort, d);
      ++pReport->nSent;
      ++pReport->nRepeated;
    }
  }
  if (!held.empty()) {
    out.Send(wFilterPort, held);
    ++pReport->nSent;
  }
  // A drop with nothing after it leaves no gap to see.
  if (bLastDropped) pReport->nDropsAtTheEnd = 1;
}

Bytes Concatenated(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(RtpReceive, FfmpegThroughARelayThatReordersRepeatsAndDrops) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string input = streams::Mpeg2ProgramStreamLive();
  ASSERT_FALSE(input.empty());

  FilterHarness harness;
  ASSERT_EQ(S_OK, harness.InitResult());
  ASSERT_EQ(S_OK, harness.Filter()->SetRtp(TRUE));
  harness.Start();

  LocalSocket relayIn, rtcp;
  UdpSender relayOut;
  std::atomic<bool> bSenderDone{false};
  RelayReport report;
  std::thread relay([&] { Relay(relayIn, harness.Port(), bSenderDone, relayOut, &report); });
  const std::string command = "ffmpeg -nostdin -loglevel error -re -t 3 -i '" + input +
                              "' -map 0 -c copy -f rtp_mpegts 'rtp://127.0.0.1:" + std::to_string(relayIn.Port()) +
                              "?rtcpport=" + std::to_string(rtcp.Port()) + "' >/dev/null 2>&1";
  const int nFfmpeg = std::system(command.c_str());
  bSenderDone = true;
  relay.join();
  ASSERT_EQ(0, nFfmpeg) << command;
  ASSERT_GT(report.forwardedPayloads.size(), 200u) << "too short a stream to disturb";

  std::vector<Bytes> payloads;
  for (const auto& entry : report.forwardedPayloads) payloads.push_back(entry.second);
  // Sequence numbers start at random: in arrival order, should they wrap.
  const WORD wFirst = report.forwardedPayloads.begin()->first;
  if (report.forwardedPayloads.rbegin()->first - wFirst > 40000) {
    std::vector<std::pair<WORD, Bytes>> ordered(report.forwardedPayloads.begin(), report.forwardedPayloads.end());
    std::stable_partition(ordered.begin(), ordered.end(), [](const auto& e) { return e.first >= 32768; });
    payloads.clear();
    for (const auto& e : ordered) payloads.push_back(e.second);
  }
  const Bytes expected = Concatenated(payloads);
  // The end of the stream follows as a part chunk once the loop has been quiet a while.
  ASSERT_TRUE(WaitFor([&] { return Concatenated(harness.Parser()->Windows()).size() >= expected.size(); }, 10000))
      << Concatenated(harness.Parser()->Windows()).size() << " of " << expected.size() << " bytes";
  const Bytes received = Concatenated(harness.Parser()->Windows());
  EXPECT_TRUE(received == expected) << "the chunks are not the payloads in order";

  const STREAM_STATISTICS stats = harness.Statistics();
  EXPECT_EQ(report.nSent, stats.ullDatagrams);
  EXPECT_EQ(report.nDropped - report.nDropsAtTheEnd, stats.ullRtpLost);
  EXPECT_EQ(report.nRepeated, stats.ullRtpDuplicates);
  EXPECT_EQ(report.nSwapped, stats.ullRtpReordered);
  EXPECT_EQ(report.nJunk, stats.ullRtpNotRtp);
  EXPECT_EQ(0u, stats.ullRtpNewRuns);
  EXPECT_EQ(harness.Parser()->WindowCount(), stats.ullChunks);
}

// Hand-made RTP: a sender that restarts (a new SSRC) starts a new run, counted, and the
// stream goes on with its bytes; without RTP set, the same datagrams pass whole.
Bytes RtpDatagram(WORD wSequence, DWORD dwSsrc, const Bytes& payload) {
  Bytes d = {0x80,
             96,
             BYTE(wSequence >> 8),
             BYTE(wSequence),
             0,
             0,
             0,
             0,
             BYTE(dwSsrc >> 24),
             BYTE(dwSsrc >> 16),
             BYTE(dwSsrc >> 8),
             BYTE(dwSsrc)};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

TEST(RtpReceive, ARestartedSenderIsANewRunAndPlainUdpIsUntouched) {
  const Bytes stream = Pattern(size_t(kChunk) * 3, 5);
  for (bool bRtp : {true, false}) {
    SCOPED_TRACE(bRtp ? "RTP" : "UDP");
    FilterHarness harness;
    ASSERT_EQ(S_OK, harness.Filter()->SetRtp(bRtp ? TRUE : FALSE));
    harness.Start();
    std::vector<Bytes> datagrams;
    const size_t cbPart = 1000;
    for (size_t offset = 0; offset < stream.size(); offset += cbPart) {
      const size_t n = offset / cbPart;
      // The second half comes from a sender that started again.
      const bool bRestarted = offset >= stream.size() / 2;
      datagrams.push_back(RtpDatagram(WORD(bRestarted ? 9000 + n : 100 + n), bRestarted ? 0xBEEF : 0xCAFE,
                                      Bytes(stream.begin() + ptrdiff_t(offset),
                                            stream.begin() + ptrdiff_t(std::min(offset + cbPart, stream.size())))));
    }
    for (const Bytes& d : datagrams) ASSERT_TRUE(harness.Sender().Send(harness.Port(), d));
    const Bytes sent = Concatenated(datagrams);
    const size_t nChunks = bRtp ? 3 : sent.size() / size_t(kChunk);
    ASSERT_TRUE(WaitFor([&] { return harness.Parser()->WindowCount() >= nChunks; }));
    const Bytes received = Concatenated(harness.Parser()->Windows());
    const Bytes& expected = bRtp ? stream : sent;
    // A part chunk of the rest may follow after the quiet time.
    ASSERT_GE(received.size(), nChunks * size_t(kChunk));
    ASSERT_LE(received.size(), expected.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), expected.begin()));
    const STREAM_STATISTICS stats = harness.Statistics();
    EXPECT_EQ(bRtp ? 1u : 0u, stats.ullRtpNewRuns);
    EXPECT_EQ(0u, stats.ullRtpLost + stats.ullRtpDuplicates + stats.ullRtpReordered + stats.ullRtpNotRtp);
  }
}

// The buffer the system granted is what the statistics show; the old size stays reachable
// and the default asks for more where the system allows more.
TEST(RtpReceive, TheGrantedReceiveBufferIsReported) {
  auto granted = [](ULONG cbAsk) {
    FilterHarness harness;
    EXPECT_EQ(S_OK, harness.Filter()->SetReceiveBuffer(cbAsk));
    harness.Start();
    return harness.Statistics().ulSocketBuffer;
  };
  const ULONG cbOld = granted(524288);
  const ULONG cbDefault = granted(0);
  EXPECT_GT(cbOld, 0u);
  unsigned long cbSystemMaximum = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cbSystemMaximum;
  if (cbSystemMaximum > 524288)
    EXPECT_GT(cbDefault, cbOld);
  else
    EXPECT_EQ(cbDefault, cbOld);
}

}  // namespace
