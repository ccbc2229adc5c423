// IStreamStatistics of the Windows library in the system's filter graph manager: each count
// made to happen over loopback WinSock and read back; the kernel's drop count, which
// WinSock does not keep, is "unknown". The library is loaded through its class factory.
#include <control.h>
#include <gtest/gtest.h>
#include <quillcast/quillcast.h>
#include <winsock2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "WindowsTestSupport.h"
#include "common/StatisticsSupport.h"
#include "common/TestSinkFilter.h"
#include "streams/StreamWriter.h"

using namespace windows_test;

namespace {

const ULONG kLiveAudioLength = 99;  // Vod_Init without data: the live audio mode
const size_t kChunk = 32768;
using streams::Bytes;

bool WaitFor(const std::function<bool()>& condition, DWORD dwMilliseconds = 10000) {
  const DWORD dwStart = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - dwStart > dwMilliseconds) return false;
    Sleep(2);
  }
  return true;
}

class Sender {
 public:
  explicit Sender(WORD wPort) {
    WSADATA data;
    m_bStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    m_Socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    m_Address.sin_family = AF_INET;
    m_Address.sin_port = htons(wPort);
    m_Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() {
    if (m_Socket != INVALID_SOCKET) closesocket(m_Socket);
    if (m_bStarted) WSACleanup();
  }
  bool Send(const std::vector<uint8_t>& datagram) {
    return sendto(m_Socket, reinterpret_cast<const char*>(datagram.data()), int(datagram.size()), 0,
                  reinterpret_cast<const sockaddr*>(&m_Address), sizeof(m_Address)) == int(datagram.size());
  }

 private:
  bool m_bStarted = false;
  SOCKET m_Socket = INVALID_SOCKET;
  sockaddr_in m_Address = {};
};

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(m_com.Result()));
    m_hLibrary = LoadLibraryW(LibraryPath().c_str());
    ASSERT_NE(nullptr, m_hLibrary);
    typedef HRESULT(STDAPICALLTYPE * GetClassObjectFunction)(REFCLSID, REFIID, void**);
    GetClassObjectFunction pGetClassObject = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void*>(GetProcAddress(m_hLibrary, "DllGetClassObject")));
    ASSERT_NE(nullptr, pGetClassObject);
    IClassFactory* pFactory = nullptr;
    ASSERT_EQ(S_OK, pGetClassObject(CLSID_Quillcast, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
    ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&m_pFilter)));
    pFactory->Release();
    ASSERT_EQ(S_OK, m_pFilter->QueryInterface(IID_IVodControl, reinterpret_cast<void**>(&m_pVod)));
    ASSERT_EQ(S_OK, m_pFilter->QueryInterface(IID_IStreamStatistics, reinterpret_cast<void**>(&m_pStatistics)));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void**>(&m_pGraph)));
    ASSERT_EQ(S_OK, m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pControl)));
    ASSERT_EQ(S_OK, m_pGraph->AddFilter(m_pFilter, L"Quillcast"));
  }

  void TearDown() override {
    if (m_pControl) m_pControl->Stop();
    if (m_pSink) m_pSink->ReleaseHeldSamples();
    if (m_pVod) m_pVod->Vod_Close();
    if (m_pStatistics) m_pStatistics->Release();
    if (m_pVod) m_pVod->Release();
    if (m_pControl) m_pControl->Release();
    if (m_pGraph) m_pGraph->Release();
    if (m_pSink) m_pSink->Release();
    if (m_pFilter) {
      EXPECT_EQ(0u, m_pFilter->Release());
    }
    if (m_hLibrary) FreeLibrary(m_hLibrary);
  }

  // The filter's first pin to a test sink in the graph.
  void ConnectFirstPin() {
    IEnumPins* pEnum = nullptr;
    ASSERT_EQ(S_OK, m_pFilter->EnumPins(&pEnum));
    IPin* pOut = nullptr;
    ASSERT_EQ(S_OK, pEnum->Next(1, &pOut, nullptr));
    pEnum->Release();
    m_pSink = CTestSinkFilter::Create();
    ASSERT_TRUE(m_pSink != nullptr);
    ASSERT_EQ(S_OK, m_pGraph->AddFilter(m_pSink, L"sink"));
    HRESULT hr = m_pGraph->ConnectDirect(pOut, m_pSink->GetInputPin(), nullptr);
    pOut->Release();
    ASSERT_EQ(S_OK, hr);
  }

  void Run() {
    HRESULT hr = m_pControl->Run();
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    // Both starts of the receive mode (pause, then run) throw away what is queued.
    Sleep(300);
  }

  STREAM_STATISTICS Statistics() { return test_support::ReadStatistics(m_pStatistics); }

  WORD Port() {
    WORD wPort = 0;
    m_pVod->GetPort(&wPort);
    return wPort;
  }

  ComScope m_com;
  HMODULE m_hLibrary = nullptr;
  IBaseFilter* m_pFilter = nullptr;
  IVodControl* m_pVod = nullptr;
  IStreamStatistics* m_pStatistics = nullptr;
  IGraphBuilder* m_pGraph = nullptr;
  IMediaControl* m_pControl = nullptr;
  CTestSinkFilter* m_pSink = nullptr;
};

// Live audio into a sink that holds every sample: datagrams become chunks until fewer than
// 4 are free, the sender is asked to pause on the way, then datagrams are dropped and
// counted; a datagram longer than the mode's limit is lost and counted too.
TEST_F(StatisticsTest, LiveAudioDatagramsChunksDropsAndTooLong) {
  ASSERT_EQ(S_OK, m_pVod->Vod_Init(nullptr, kLiveAudioLength));
  ConnectFirstPin();
  m_pSink->SetHoldSamples(true);
  Run();
  Sender sender(Port());
  STREAM_STATISTICS s = Statistics();
  EXPECT_EQ(ULONG(STATS_SOCKET_BOUND), s.ulSocketState);
  EXPECT_EQ(Port(), s.wPort);
  EXPECT_EQ(STATS_UNKNOWN, s.ullKernelDrops);

  std::vector<uint8_t> datagram(8 + 2048, 0x5A);
  const std::vector<uint8_t> tooLong(32784 + 1, 0x11);
  ASSERT_TRUE(sender.Send(tooLong));
  ASSERT_TRUE(WaitFor([&] { return Statistics().ullTooLong == 1; }));
  // 36 chunks of 4 datagrams each, and one datagram into the chunk the receiver takes next,
  // leave 3 free.
  const int nTaken = 36 * 4 + 1;
  for (int i = 0; i < nTaken; ++i) {
    ASSERT_TRUE(sender.Send(datagram));
    ASSERT_TRUE(WaitFor([&] { return Statistics().ullDatagrams == ULONGLONG(i + 1); })) << "datagram " << i;
  }
  ASSERT_TRUE(WaitFor([&] { return Statistics().ullChunks == 36; }));
  ASSERT_TRUE(sender.Send(datagram));
  ASSERT_TRUE(WaitFor([&] { return Statistics().ullFlowDropped == 1; }));
  s = Statistics();
  EXPECT_EQ(ULONGLONG(nTaken), s.ullDatagrams);
  EXPECT_EQ(ULONGLONG(nTaken * 2056), s.ullBytes);
  EXPECT_EQ(1u, s.ullTooLong);
  EXPECT_EQ(1u, s.ullPauseRequests);
  EXPECT_EQ(0u, s.ullContinueRequests);
  ASSERT_EQ(1u, s.cPins);
  EXPECT_EQ(36u, s.Pins[0].ullPackets);
  EXPECT_EQ(ULONGLONG(36 * kChunk), s.Pins[0].ullBytes);
  EXPECT_EQ(STATS_UNKNOWN, s.ullKernelDrops);

  // Free again: the sender is asked to continue; the reset starts every count from 0.
  m_pSink->ReleaseHeldSamples();
  m_pSink->SetHoldSamples(false);
  ASSERT_TRUE(sender.Send(datagram));
  ASSERT_TRUE(WaitFor([&] { return Statistics().ullContinueRequests == 1; }));
  EXPECT_EQ(S_OK, m_pStatistics->ResetStatistics());
  s = Statistics();
  EXPECT_EQ(0u, s.ullDatagrams + s.ullTooLong + s.ullFlowDropped + s.ullPauseRequests + s.Pins[0].ullPackets);
  EXPECT_EQ(STATS_UNKNOWN, s.ullKernelDrops);
}

// A program stream of two chunks with garbage between two packets; cbPackets, the bytes of
// the packets and the garbage before the padding.
Bytes GarbageStream(size_t cbGarbage, size_t* pcbPackets) {
  using namespace streams;
  streams::PesOptions options;
  options.pts = 90000;
  Bytes stream = Concat(
      {PackHeader(0, 0),
       PesPacket(0xE0, Concat({SequenceHeader(), SequenceExtension(), PictureStart(), Filler(300, 0x33)}), options),
       PesPacket(0xC0, Concat({AudioFrameHeader(), Filler(400, 0x44)}), options)});
  Append(stream, Filler(cbGarbage, 0x42));
  Append(stream, PackHeader(0, 3600));
  Append(stream, PesPacket(0xE0, Filler(2000, 0x66), options));
  *pcbPackets = stream.size();
  stream.resize(2 * kChunk, 0x55);
  return stream;
}

// A program stream with garbage between two packets, into pins that are not connected: the
// parser's stepped-over bytes and each pin's payloads without a queue are counted.
TEST_F(StatisticsTest, GarbageBetweenPacketsAndPinsWithoutQueue) {
  const size_t cbGarbage = 1000;
  size_t cbPackets = 0;
  const Bytes stream = GarbageStream(cbGarbage, &cbPackets);

  Bytes first(stream.begin(), stream.begin() + 4096);
  ASSERT_EQ(S_OK, m_pVod->Vod_Init(first.data(), ULONG(first.size())));
  Run();
  Sender sender(Port());
  ASSERT_TRUE(sender.Send(Bytes(stream.begin(), stream.begin() + kChunk)));
  ASSERT_TRUE(sender.Send(Bytes(stream.begin() + kChunk, stream.end())));
  ASSERT_TRUE(WaitFor([&] { return Statistics().ullChunks == 2; }));
  const STREAM_STATISTICS s = Statistics();
  // The garbage and the filler after the last packet, but for the last 4 bytes; the two
  // pack headers are framing, not stepped-over bytes.
  EXPECT_EQ(ULONGLONG(cbGarbage + (2 * kChunk - cbPackets) - 4), s.ullSkippedBytes);
  ASSERT_EQ(2u, s.cPins);
  EXPECT_EQ(3u, s.Pins[0].ullNoQueue + s.Pins[1].ullNoQueue);
  EXPECT_EQ(0u, s.Pins[0].ullPackets + s.Pins[1].ullPackets);
  EXPECT_EQ(0u, s.ullTooLong + s.ullFlowDropped + s.ullDrained);
}

Bytes RtpDatagram(WORD wSequence, const Bytes& payload) {
  const BYTE header[12] = {0x80, 33, BYTE(wSequence >> 8), BYTE(wSequence), 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};
  Bytes d(sizeof header + payload.size());
  std::copy(header, header + sizeof header, d.begin());
  std::copy(payload.begin(), payload.end(), d.begin() + sizeof header);
  return d;
}

// The same stream as RTP through Wine's WinSock, out of order, with a repeat and a datagram
// that is no RTP: the parser sees exactly the stream (the same bytes stepped over), and the
// RTP counts say what happened on the way.
TEST_F(StatisticsTest, RtpComesOffBeforeTheParser) {
  size_t cbPackets = 0;
  const Bytes stream = GarbageStream(1000, &cbPackets);
  IReceiveOptions* pOptions = nullptr;
  ASSERT_EQ(S_OK, m_pFilter->QueryInterface(IID_IReceiveOptions, reinterpret_cast<void**>(&pOptions)));
  EXPECT_EQ(S_OK, pOptions->SetRtp(TRUE));
  pOptions->Release();
  Bytes first(stream.begin(), stream.begin() + 4096);
  ASSERT_EQ(S_OK, m_pVod->Vod_Init(first.data(), ULONG(first.size())));
  Run();

  std::vector<Bytes> datagrams;
  for (size_t offset = 0; offset < stream.size(); offset += 1000) {
    const size_t cb = std::min<size_t>(1000, stream.size() - offset);
    // The sequence numbers wrap on the way.
    datagrams.push_back(RtpDatagram(WORD(65500 + datagrams.size()), Bytes(stream.begin() + ptrdiff_t(offset),
                                                                          stream.begin() + ptrdiff_t(offset + cb))));
  }
  std::swap(datagrams[3], datagrams[4]);
  datagrams.insert(datagrams.begin() + 40, datagrams[39]);
  datagrams.insert(datagrams.begin() + 20, Bytes(188, 0x47));
  Sender sender(Port());
  for (const Bytes& d : datagrams) ASSERT_TRUE(sender.Send(d));
  ASSERT_TRUE(WaitFor([&] { return Statistics().ullChunks == 2; }));
  const STREAM_STATISTICS s = Statistics();
  EXPECT_EQ(ULONGLONG(1000 + (2 * kChunk - cbPackets) - 4), s.ullSkippedBytes);
  EXPECT_EQ(ULONGLONG(datagrams.size()), s.ullDatagrams);
  EXPECT_EQ(1u, s.ullRtpReordered);
  EXPECT_EQ(1u, s.ullRtpDuplicates);
  EXPECT_EQ(1u, s.ullRtpNotRtp);
  EXPECT_EQ(0u, s.ullRtpLost + s.ullRtpNewRuns);
  // Whatever the system granted for the 2 MiB asked; Wine passes the host's figure on.
  EXPECT_GT(s.ulSocketBuffer, 0u);
  std::printf("receive buffer granted: %lu bytes\n", static_cast<unsigned long>(s.ulSocketBuffer));
}

// Sends from one local address to a group on the loopback interface (so that nothing leaves
// the machine).
bool SendToGroupFrom(const char* pszFrom, ULONG ulGroup, WORD wPort, const Bytes& datagram) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(pszFrom);
  in_addr loopback;
  loopback.s_addr = inet_addr("127.0.0.1");
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(wPort);
  to.sin_addr.s_addr = ulGroup;
  const bool bSent =
      bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&loopback), sizeof loopback) == 0 &&
      sendto(s, reinterpret_cast<const char*>(datagram.data()), int(datagram.size()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to) == int(datagram.size());
  closesocket(s);
  return bSent;
}

// A source-specific join through Wine's WinSock, on the loopback interface: the joined
// source's datagrams are received. The source (127.0.0.2) differs
// from the interface (127.0.0.1), so that a membership record whose two addresses were swapped
// on the way would show. (Wine 8 takes IP_BLOCK_SOURCE without an error, but then its socket
// receives no sender at all; blocking joins are tested on Linux.)
TEST_F(StatisticsTest, SourceSpecificJoin) {
  size_t cbPackets = 0;
  const Bytes stream = GarbageStream(1000, &cbPackets);
  IReceiveOptions* pOptions = nullptr;
  ASSERT_EQ(S_OK, m_pFilter->QueryInterface(IID_IReceiveOptions, reinterpret_cast<void**>(&pOptions)));
  const ULONG ulSource = inet_addr("127.0.0.2");
  EXPECT_EQ(S_OK, pOptions->SetSources(&ulSource, 1, FALSE));
  EXPECT_EQ(S_OK, pOptions->SetInterface(inet_addr("127.0.0.1")));
  pOptions->Release();
  IStreamConfig* pConfig = nullptr;
  ASSERT_EQ(S_OK, m_pFilter->QueryInterface(IID_IStreamConfig, reinterpret_cast<void**>(&pConfig)));
  Bytes first(stream.begin(), stream.begin() + 4096);
  ASSERT_EQ(S_OK, m_pVod->Vod_Init(first.data(), ULONG(first.size())));
  Run();
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  const ULONG ulGroup = inet_addr("232.31.32.33");
  const WORD wPort = WORD(46000 + GetCurrentProcessId() % 1000);
  const Bytes datagram(1000, 0x11);
  pConfig->SetMultiCast(ulGroup, wPort);
  pConfig->Release();
  // The receive loop starts again and throws away what it finds queued: the source sends
  // until one of its datagrams is counted.
  EXPECT_EQ(S_OK, m_pStatistics->ResetStatistics());
  EXPECT_TRUE(WaitFor([&] {
    return SendToGroupFrom("127.0.0.2", ulGroup, wPort, datagram) &&
           WaitFor([&] { return Statistics().ullDatagrams > 0; }, 20);
  })) << "nothing from the source joined";
  // That another source's datagrams stay out is not asserted here: Wine 8's socket lets one
  // through now and then (seen in about two runs of three), where Linux's filter holds (the
  // namespace tests of the Linux suite assert it).
  WSACleanup();
}

}  // namespace
