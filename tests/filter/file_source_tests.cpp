// IFileSourceFilter: reading udp:// addresses, Load on a real filter over loopback (what it
// makes, what it refuses and that a refusal changes nothing), and the live source that a
// filter opened this way without a callback becomes.
#include <common/PortTable.h>
#include <common/TestSinkFilter.h>
#include <graph/FilterGraph.h>
#include <gtest/gtest.h>
#include <streams/StreamWriter.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FilterTestSupport.h"
#include "filter/UdpAddress.h"
#include "transport/TsWriter.h"

using namespace filter_test;
using streams::Bytes;

namespace {

const GUID kSubtypeMpeg2Program = {0xe06d8022, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};
const GUID kSubtypeMpeg2Transport = {0xe06d8023, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};

// A file name in the temporary directory that no other test process uses at the same time:
// several build trees (and developers) run this program at once on one machine.
std::string TempPath(const std::string& name) {
#ifdef _WIN32
  const unsigned long ulProcess = GetCurrentProcessId();
#else
  const unsigned long ulProcess = static_cast<unsigned long>(::getpid());
#endif
  return ::testing::TempDir() + "quillcast-" + std::to_string(ulProcess) + "-" + name;
}

// Polls about every 5 ms. The condition is tested before the clock, so it runs at least once even
// with a limit of 0, and it may run many times. A condition that blocks is not interrupted by the
// deadline.
bool WaitFor(const std::function<bool()>& condition, int nMilliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Builds the address in network byte order by laying the four bytes down in memory order, whatever
// the host's byte order. Group(239, 1, 2, 3) therefore reads as 0x030201EF on a little-endian
// machine.
ULONG Group(BYTE a, BYTE b, BYTE c, BYTE d) {
  const BYTE bytes[4] = {a, b, c, d};
  ULONG ul = 0;
  std::memcpy(&ul, bytes, 4);
  return ul;
}

TEST(UdpAddressTest, ReadsEveryFormAndParameter) {
  struct Case {
    const wchar_t* pszAddress;
    bool bBoundPort;
    WORD wPort;
    ULONG ulGroup;
    ULONG cbFirst;
    DWORD dwWait;
    bool bPull;
    const char* pszRecord;
  };
  // A parameter left out gives the default: 65536 first bytes, 5000 ms, no pull, no recording.
  // wait is given in seconds and stored in milliseconds, so 0.25 becomes 250 and .5 becomes 500.
  // bBoundPort is true only where the address names no port, and wPort is then 0. Percent escapes
  // in the record path are decoded: %20 is a space, %5C a backslash.
  const Case cases[] = {
      {L"udp://@", true, 0, 0, 65536, 5000, false, ""},
      {L"UDP://@:4326", false, 4326, 0, 65536, 5000, false, ""},
      {L"udp://@:1", false, 1, 0, 65536, 5000, false, ""},
      {L"udp://@:65535", false, 65535, 0, 65536, 5000, false, ""},
      {L"udp://239.1.2.3:5000", false, 5000, Group(239, 1, 2, 3), 65536, 5000, false, ""},
      {L"udp://224.0.0.1:4326", false, 4326, Group(224, 0, 0, 1), 65536, 5000, false, ""},
      {L"udp://@?bytes=1&wait=0.25", true, 0, 0, 1, 250, false, ""},
      {L"udp://@:4400?wait=60&bytes=1048576&pull=1", false, 4400, 0, 1048576, 60000, true, ""},
      {L"udp://@:4400?pull=0&record=/tmp/a%20b.mpg", false, 4400, 0, 65536, 5000, false, "/tmp/a b.mpg"},
      {L"udp://@?wait=.5&record=c:%5Crec.mpg", true, 0, 0, 65536, 500, false, "c:\\rec.mpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pszAddress, c.pszAddress + std::wcslen(c.pszAddress)));
    UdpAddress a;
    // The cast reinterprets the characters without converting them, so it relies on wchar_t and
    // the interface's character type having the same width.
    ASSERT_EQ(S_OK, ParseUdpAddress(reinterpret_cast<LPCWSTR>(c.pszAddress), &a));
    EXPECT_EQ(c.bBoundPort, a.bBoundPort);
    EXPECT_EQ(c.wPort, a.wPort);
    EXPECT_EQ(c.ulGroup, a.ulGroup);
    EXPECT_EQ(c.cbFirst, a.cbFirstBytes);
    EXPECT_EQ(c.dwWait, a.dwWaitMilliseconds);
    EXPECT_EQ(c.bPull, a.bPull);
    EXPECT_EQ(std::string(c.pszRecord), a.recordPath);
  }
}

TEST(UdpAddressTest, ReadsRtpSourcesInterfaceAndBuffer) {
  struct Case {
    const wchar_t* pszAddress;
    bool bRtp;
    WORD wPort;
    ULONG ulGroup;
    std::vector<ULONG> sources;
    bool bBlock;
    ULONG ulInterface;
    ULONG cbBuffer;
  };
  const ULONG a = Group(10, 0, 0, 1), b = Group(192, 168, 1, 20), c = Group(172, 16, 0, 9);
  const Case cases[] = {
      {L"rtp://@:5004", true, 5004, 0, {}, false, 0, 0},
      {L"RTP://239.1.2.3:5004", true, 5004, Group(239, 1, 2, 3), {}, false, 0, 0},
      {L"rtp://@", true, 0, 0, {}, false, 0, 0},
      {L"udp://10.0.0.1@232.1.1.1:5000", false, 5000, Group(232, 1, 1, 1), {a}, false, 0, 0},
      {L"rtp://10.0.0.1@232.1.1.1:5000?sources=192.168.1.20,172.16.0.9",
       true,
       5000,
       Group(232, 1, 1, 1),
       {a, b, c},
       false,
       0,
       0},
      {L"udp://232.1.1.1:5000?sources=192.168.1.20", false, 5000, Group(232, 1, 1, 1), {b}, false, 0, 0},
      {L"udp://239.9.9.9:5000?block=10.0.0.1,192.168.1.20", false, 5000, Group(239, 9, 9, 9), {a, b}, true, 0, 0},
      {L"udp://239.9.9.9:5000?iface=192.168.1.20&buffer=524288",
       false,
       5000,
       Group(239, 9, 9, 9),
       {},
       false,
       b,
       524288},
      {L"udp://@:4400?iface=10.0.0.1&buffer=4096", false, 4400, 0, {}, false, a, 4096},
      {L"udp://@?buffer=268435456", false, 0, 0, {}, false, 0, 268435456},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.pszAddress, k.pszAddress + std::wcslen(k.pszAddress)));
    UdpAddress u;
    ASSERT_EQ(S_OK, ParseUdpAddress(reinterpret_cast<LPCWSTR>(k.pszAddress), &u));
    EXPECT_EQ(k.bRtp, u.bRtp);
    EXPECT_EQ(k.wPort, u.wPort);
    EXPECT_EQ(k.ulGroup, u.ulGroup);
    EXPECT_EQ(k.sources, u.sources);
    EXPECT_EQ(k.bBlock, u.bBlockSources);
    EXPECT_EQ(k.ulInterface, u.ulInterface);
    EXPECT_EQ(k.cbBuffer, u.cbReceiveBuffer);
  }
}

TEST(UdpAddressTest, ReadsTheProgram) {
  const struct {
    const wchar_t* pszAddress;
    HRESULT hr;
    ULONG ulProgram;
  } cases[] = {
      {L"udp://@", S_OK, 0},
      {L"udp://@?program=1", S_OK, 1},
      {L"udp://@:4400?bytes=100&program=65535", S_OK, 65535},
      {L"udp://@?program=0", E_INVALIDARG, 0},
      {L"udp://@?program=65536", E_INVALIDARG, 0},
      {L"udp://@?program=1&program=2", E_INVALIDARG, 0},
      {L"udp://@?program=x", E_INVALIDARG, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pszAddress, c.pszAddress + std::wcslen(c.pszAddress)));
    UdpAddress a;
    EXPECT_EQ(c.hr, ParseUdpAddress(reinterpret_cast<LPCWSTR>(c.pszAddress), &a));
    EXPECT_EQ(c.ulProgram, a.ulProgram);
  }
}

// The malformed addresses; the Load table below sends each to a real filter too.
const wchar_t* const kMalformed[] = {
    L"",
    L"udp:/@:4326",
    L"http://@:4326",
    L"udp://",
    L"udp://@:",
    L"udp://@:0",
    L"udp://@:65536",
    L"udp://@:99999999999",
    L"udp://@:-1",
    L"udp://@:+4326",
    L"udp://@:43x6",
    L"udp://@4326",
    L"udp://127.0.0.1:4326",
    L"udp://240.0.0.1:4326",
    L"udp://239.1.1:4326",
    L"udp://239.1.1.1.1:4326",
    L"udp://239.256.1.1:4326",
    L"udp://239.1.1.1",
    L"udp://239.1.1.1:",
    L"udp://@:4326?",
    L"udp://@:4326?&",
    L"udp://@:4326?bytes",
    L"udp://@:4326?bytes=0",
    L"udp://@:4326?bytes=1048577",
    L"udp://@:4326?bytes=abc",
    L"udp://@:4326?bytes=100&bytes=200",
    L"udp://@:4326?wait=0",
    L"udp://@:4326?wait=61",
    L"udp://@:4326?wait=-1",
    L"udp://@:4326?wait=1e3",
    L"udp://@:4326?wait=1.2345",
    L"udp://@:4326?wait=.",
    L"udp://@:4326?pull=2",
    L"udp://@:4326?pull=yes",
    L"udp://@:4326?record=",
    L"udp://@:4326?record=%zz",
    L"udp://@:4326?record=a%00b",
    L"udp://@:4326?record=a%4",
    L"udp://@:4326?colour=red",
    L"rtp:/@:4326",
    L"rtps://@:4326",
    L"udp://@10.0.0.1:4326",
    L"udp://10.0.0.1@:4326",
    L"udp://0.0.0.0@232.1.1.1:4326",
    L"udp://239.1.1.1@232.1.1.1:4326",
    L"udp://255.255.255.255@232.1.1.1:4326",
    L"udp://10.0.0.1@10.0.0.2:4326",
    L"udp://10.0.0.1@10.0.0.2@232.1.1.1:4326",
    L"udp://@:4326?sources=10.0.0.1",
    L"udp://@:4326?block=10.0.0.1",
    L"udp://232.1.1.1:4326?sources=",
    L"udp://232.1.1.1:4326?sources=10.0.0.1,",
    L"udp://232.1.1.1:4326?sources=10.0.0.1,10.0.0.1",
    L"udp://10.0.0.1@232.1.1.1:4326?sources=10.0.0.1",
    L"udp://232.1.1.1:4326?sources=10.0.0.1&sources=10.0.0.2",
    L"udp://232.1.1.1:4326?sources=10.0.0.1&block=10.0.0.2",
    L"udp://10.0.0.1@232.1.1.1:4326?block=10.0.0.2",
    L"udp://@:4326?iface=",
    L"udp://@:4326?iface=239.1.1.1",
    L"udp://@:4326?iface=0.0.0.0",
    L"udp://@:4326?iface=10.0.0.1&iface=10.0.0.2",
    L"udp://@:4326?buffer=4095",
    L"udp://@:4326?buffer=268435457",
    L"udp://@:4326?buffer=1k",
    L"udp://@:4326?buffer=4096&buffer=8192",
};

TEST(UdpAddressTest, RefusesMalformedAddressesAndLeavesTheResultAlone) {
  for (const wchar_t* pszAddress : kMalformed) {
    SCOPED_TRACE(std::string(pszAddress, pszAddress + std::wcslen(pszAddress)));
    UdpAddress a;
    // A marker value: if it is still there after the call, the refused parse did not write the
    // port into the caller's structure.
    a.wPort = 1234;
    EXPECT_EQ(E_INVALIDARG, ParseUdpAddress(reinterpret_cast<LPCWSTR>(pszAddress), &a));
    EXPECT_EQ(1234, a.wPort);
  }
  UdpAddress a;
  // A null address is a pointer error, kept apart from the E_INVALIDARG that malformed text gets.
  EXPECT_EQ(E_POINTER, ParseUdpAddress(nullptr, &a));
  // Longer than any address: refused without being read to its end.
  std::wstring longAddress = L"udp://@:4326?record=" + std::wstring(10000, L'x');
  EXPECT_EQ(E_INVALIDARG, ParseUdpAddress(reinterpret_cast<LPCWSTR>(longAddress.c_str()), &a));
}

// An MPEG-2 program stream of one video and one audio stream, in 2048-byte datagrams; with
// announced, a system header naming those streams opens it.
std::vector<Bytes> ProgramStreamDatagrams(size_t nUnits, const std::vector<uint8_t>& announced = {}) {
  Bytes stream;
  if (!announced.empty()) stream = streams::Concat({streams::PackHeader(), streams::SystemHeader(announced)});
  for (size_t i = 0; i < nUnits; i++) {
    const uint64_t pts = 90000 + i * 3600;
    streams::Append(stream, streams::PackHeader());
    streams::Append(stream,
                    streams::PesPacket(0xE0,
                                       streams::Concat({streams::SequenceHeader(), streams::SequenceExtension(),
                                                        streams::PictureStart(), streams::Counting(1500, BYTE(i))}),
                                       streams::PesOptions(pts)));
    streams::Append(stream, streams::PesPacket(
                                0xC0, streams::Concat({streams::AudioFrameHeader(), streams::Counting(400, BYTE(i))}),
                                streams::PesOptions(pts)));
  }
  std::vector<Bytes> datagrams;
  for (size_t at = 0; at < stream.size(); at += 2048)
    datagrams.emplace_back(stream.begin() + std::ptrdiff_t(at),
                           stream.begin() + std::ptrdiff_t(std::min(stream.size(), at + 2048)));
  return datagrams;
}

void CloseSocket(SOCKET s) {
#ifdef _WIN32
  closesocket(s);
#else
  ::close(s);
#endif
}

// A socket bound to the port, as another program would hold it; INVALID_SOCKET if the
// port is taken.
SOCKET BoundSocket(WORD wPort) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address field means any local interface, so the bind competes with every holder of
  // that port on this machine.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(wPort);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    CloseSocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// The port a bound socket holds; 0 if it cannot be read.
WORD BoundPort(SOCKET s) {
  sockaddr_in address = {};
#ifdef _WIN32
  int cbAddress = sizeof address;
#else
  socklen_t cbAddress = sizeof address;
#endif
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &cbAddress) != 0) return 0;
  return ntohs(address.sin_port);
}

// Opened at the first send: on Windows the filter has started the socket library by then.
class Sender {
 public:
  ~Sender() {
    if (m_Socket != INVALID_SOCKET) CloseSocket(m_Socket);
  }
  bool Send(WORD wPort, const Bytes& data) {
    if (m_Socket == INVALID_SOCKET) m_Socket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(wPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a datagram sent whole counts as success; an error returns -1, which never equals the
    // size.
    return sendto(m_Socket, reinterpret_cast<const char*>(data.data()), int(data.size()), 0,
                  reinterpret_cast<sockaddr*>(&to), sizeof to) == int(data.size());
  }
  // Stops at the first failed send. Tests call this before Load: the filter already holds its
  // port, so the datagrams queue in its socket until Load reads them.
  bool SendAll(WORD wPort, const std::vector<Bytes>& datagrams) {
    for (const Bytes& d : datagrams)
      if (!Send(wPort, d)) return false;
    return true;
  }

 private:
  SOCKET m_Socket = INVALID_SOCKET;
};

// A real filter (with the real parser) in a graph of its own.
class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    m_pFilter = static_cast<CStreamFilter*>(CStreamFilter::CreateInstance(nullptr, &hr));
    ASSERT_NE(nullptr, m_pFilter);
    // The fixture's own reference, taken on the filter itself rather than through an interface.
    // TearDown gives it back last with NonDelegatingRelease.
    m_pFilter->NonDelegatingAddRef();
    ASSERT_EQ(S_OK, m_pFilter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&m_pSource)));
    ASSERT_EQ(S_OK, CFilterGraph::Create(&m_pGraph));
    ASSERT_EQ(S_OK, m_pGraph->AddFilter(static_cast<IBaseFilter*>(m_pFilter), L"source"));
    // The port serves twice: as the destination for the test's datagrams and as the value
    // ExpectUnchanged compares with after a refusal.
    m_pFilter->GetPort(&m_wPort);
    ASSERT_NE(0, m_wPort);
  }
  // The graph stops first so that nothing is streaming when the filter is closed, and the filter's
  // own reference goes last because the calls before it still use the filter. The null checks
  // matter when an assertion in SetUp returned early and left later members unset.
  void TearDown() override {
    if (m_pGraph) m_pGraph->Stop();
    if (m_pSource) m_pSource->Release();
    if (m_pFilter) m_pFilter->Vod_Close();
    for (CTestSinkFilter* pSink : m_sinks) pSink->Release();
    if (m_pGraph) m_pGraph->Release();
    if (m_pFilter) m_pFilter->NonDelegatingRelease();
  }

  HRESULT Load(const std::wstring& address) {
    return m_pSource->Load(reinterpret_cast<LPCOLESTR>(address.c_str()), nullptr);
  }

  // Every pin to a sink of its own.
  void ConnectSinks() {
    for (int i = 0; i < m_pFilter->GetPinCount(); i++) {
      CTestSinkFilter* pSink = CTestSinkFilter::Create();
      // Stored before the assertions below, so TearDown releases the sink even if adding or
      // connecting it fails. Index i in m_sinks belongs to pin i.
      m_sinks.push_back(pSink);
      ASSERT_EQ(S_OK, m_pGraph->AddFilter(pSink, (L"sink" + std::to_wstring(i)).c_str()));
      ASSERT_EQ(S_OK, m_pGraph->ConnectDirect(m_pFilter->GetPin(i), pSink->GetInputPin(), nullptr));
    }
  }

  // A live start on the filter's port: nEarly datagrams sent before Load of the address, the
  // rest once the graph runs; each pin must deliver its nUnits payloads, video and audio.
  // The statistics once every datagram is accounted for (or the wait is over).
  void RunLiveStart(const std::vector<Bytes>& datagrams, size_t nEarly, const std::wstring& address, size_t nUnits,
                    const Bytes& video, const Bytes& audio, STREAM_STATISTICS* pStats);

  // What a refused Load must not have changed.
  void ExpectUnchanged() {
    WORD wPort = 0;
    m_pFilter->GetPort(&wPort);
    EXPECT_EQ(m_wPort, wPort);
    EXPECT_EQ(0, m_pFilter->GetPinCount());
    EXPECT_EQ(nullptr, m_pFilter->GetParser());
    EXPECT_FALSE(m_pFilter->IsRecording());
    EXPECT_EQ(nullptr, m_pFilter->GetRecordPath());
    EXPECT_FALSE(m_pFilter->IsLiveSource());
    LPOLESTR pszName = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(E_FAIL, m_pSource->GetCurFile(&pszName, nullptr));
    EXPECT_EQ(nullptr, pszName);
  }

  CStreamFilter* m_pFilter = nullptr;
  IFileSourceFilter* m_pSource = nullptr;
  CFilterGraph* m_pGraph = nullptr;
  std::vector<CTestSinkFilter*> m_sinks;
  WORD m_wPort = 0;
  Sender m_sender;
};

TEST_F(FileSourceTest, RefusedLoadsLeaveTheFilterAsItWas) {
  // Each refusal in turn on the same filter, which must stay as it was after each.
  for (const wchar_t* pszAddress : kMalformed) {
    SCOPED_TRACE(std::string(pszAddress, pszAddress + std::wcslen(pszAddress)));
    EXPECT_EQ(E_INVALIDARG, Load(reinterpret_cast<const WCHAR*>(pszAddress)));
    ExpectUnchanged();
  }
  EXPECT_EQ(E_POINTER, m_pSource->Load(nullptr, nullptr));
  ExpectUnchanged();

  {
    SCOPED_TRACE("nothing arrives");
    EXPECT_EQ(VFW_E_TIMEOUT, Load(L"udp://@?wait=0.2"));
    ExpectUnchanged();
  }
  {
    SCOPED_TRACE("nothing arrives on another port, which is given back");
    // One the system has just found free, outside the filters' scan range: a fixed port
    // may be held by this program running in another build tree at the same time.
    SOCKET probe = BoundSocket(0);
    ASSERT_NE(INVALID_SOCKET, probe);
    const WORD wOther = BoundPort(probe);
    CloseSocket(probe);
    ASSERT_NE(0, wOther);
    EXPECT_EQ(VFW_E_TIMEOUT, Load(L"udp://@:" + std::to_wstring(wOther) + L"?wait=0.2"));
    ExpectUnchanged();
    SOCKET s = BoundSocket(wOther);
    EXPECT_NE(INVALID_SOCKET, s) << "the port is still held";
    if (s != INVALID_SOCKET) CloseSocket(s);
  }
  {
    SCOPED_TRACE("the port is someone else's");
    SOCKET s = BoundSocket(0);
    ASSERT_NE(INVALID_SOCKET, s);
    const WORD wTaken = BoundPort(s);
    ASSERT_NE(0, wTaken);
    EXPECT_EQ(HRESULT(0x80072740u), Load(L"udp://@:" + std::to_wstring(wTaken) + L"?wait=0.2"));
    CloseSocket(s);
    ExpectUnchanged();
  }
  {
    SCOPED_TRACE("the first bytes are no stream");
    ASSERT_TRUE(m_sender.Send(m_wPort, Bytes(3000, 0x47)));
    const HRESULT hr = Load(L"udp://@?wait=1&bytes=3000");
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    ExpectUnchanged();
  }
  {
    SCOPED_TRACE("the recording cannot be opened");
    ASSERT_TRUE(m_sender.SendAll(m_wPort, ProgramStreamDatagrams(4)));
    EXPECT_EQ(E_FAIL, Load(L"udp://@?wait=1&bytes=4096&record=/nonexistent-directory/x.mpg"));
    ExpectUnchanged();
  }
  {
    // 192.0.2.0/24 is for documentation: no interface of this host has such an address.
    SCOPED_TRACE("a join the system refuses");
    EXPECT_EQ(HRESULT(0x80072741u), Load(L"udp://10.1.2.3@232.1.2.3:45329?iface=192.0.2.77&wait=0.2"));
    ExpectUnchanged();
    EXPECT_EQ(HRESULT(0x80072741u), Load(L"rtp://239.1.2.3:45329?iface=192.0.2.77&wait=0.2"));
    ExpectUnchanged();
    EXPECT_FALSE(m_pFilter->GetReceiveOptions().bRtp) << "the address's settings stayed";
  }
  {
    SCOPED_TRACE("not stopped");
    ASSERT_EQ(S_OK, m_pGraph->Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, Load(L"udp://@?wait=0.2"));
    ASSERT_EQ(S_OK, m_pGraph->Stop());
    ExpectUnchanged();
  }

  // After all that, the filter opens a stream as a fresh one would.
  ASSERT_TRUE(m_sender.SendAll(m_wPort, ProgramStreamDatagrams(40)));
  EXPECT_EQ(S_OK, Load(L"udp://@?wait=2"));
  EXPECT_EQ(2, m_pFilter->GetPinCount());
}

TEST_F(FileSourceTest, LoadMakesThePinsAndReportsTheAddressOnce) {
  // Like the control interfaces: on IBaseFilter, not on the non-delegating IUnknown; its
  // references are the filter's.
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, m_pFilter->NonDelegatingQueryInterface(IID_IFileSourceFilter, &pv));
  const ULONG nBefore = m_pFilter->AddRef();
  m_pSource->AddRef();
  // AddRef returns the new count: if nBefore is 5, the reference through m_pSource makes 6 and
  // this one 7. The three releases below balance the three references.
  EXPECT_EQ(nBefore + 2, m_pFilter->AddRef());
  m_pFilter->Release();
  m_pSource->Release();
  m_pFilter->Release();

  // Names the port the filter already holds, so the datagrams sent before Load are the ones it
  // reads. The port and both parameters must come back unchanged in GetCurFile's text.
  const std::wstring address = L"udp://@:" + std::to_wstring(m_wPort) + L"?wait=2&bytes=16384";
  ASSERT_TRUE(m_sender.SendAll(m_wPort, ProgramStreamDatagrams(40)));
  ASSERT_EQ(S_OK, Load(address));
  ASSERT_EQ(2, m_pFilter->GetPinCount());
  EXPECT_TRUE(m_pFilter->IsLiveSource());

  LPOLESTR pszName = nullptr;
  AM_MEDIA_TYPE mt;
  // Filled with junk so that the zero cbFormat and null pbFormat checked below can only have been
  // written by GetCurFile.
  std::memset(&mt, 0xCD, sizeof mt);
  ASSERT_EQ(S_OK, m_pSource->GetCurFile(&pszName, &mt));
  ASSERT_NE(nullptr, pszName);
  EXPECT_EQ(address, std::wstring(reinterpret_cast<const wchar_t*>(pszName)));
  // The name is allocated for the caller, who frees it. The media type needs no freeing here
  // because it carries no format block.
  CoTaskMemFree(pszName);
  EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Stream, mt.majortype));
  EXPECT_TRUE(IsEqualGUID(kSubtypeMpeg2Program, mt.subtype));
  EXPECT_EQ(0u, mt.cbFormat);
  EXPECT_EQ(nullptr, mt.pbFormat);
  EXPECT_EQ(E_POINTER, m_pSource->GetCurFile(nullptr, &mt));

  // One stream per filter: another Load, through this interface or after the stream's end.
  EXPECT_EQ(E_UNEXPECTED, Load(L"udp://@?wait=0.2"));
  EXPECT_EQ(2, m_pFilter->GetPinCount());
}

// Each payload in an RTP datagram of a dynamic payload type, numbered on from wFirst.
std::vector<Bytes> RtpDatagrams(const std::vector<Bytes>& payloads, WORD wFirst) {
  std::vector<Bytes> datagrams;
  WORD wSequence = wFirst;
  for (const Bytes& payload : payloads) {
    Bytes d = {0x80, 96, BYTE(wSequence >> 8), BYTE(wSequence & 0xFF), 0, 0, 0, 0, 1, 2, 3, 4};
    wSequence = WORD(wSequence + 1);
    d.insert(d.end(), payload.begin(), payload.end());
    datagrams.push_back(d);
  }
  return datagrams;
}

// The same stream as RTP, two datagrams the wrong way round and one twice: the first bytes are
// the payloads in order, the stream loop is to read RTP too, and the address comes back as it
// was given. (The first datagram of a run sets where its sequence starts.)
TEST_F(FileSourceTest, AnRtpAddressTakesTheHeadersOffTheFirstBytes) {
  std::vector<Bytes> datagrams = RtpDatagrams(ProgramStreamDatagrams(40), 65534);
  std::swap(datagrams[1], datagrams[2]);
  datagrams.insert(datagrams.begin() + 5, datagrams[4]);
  ASSERT_TRUE(m_sender.SendAll(m_wPort, datagrams));
  const std::wstring address = L"rtp://@?wait=2&bytes=16384";
  ASSERT_EQ(S_OK, Load(address));
  EXPECT_EQ(2, m_pFilter->GetPinCount());
  EXPECT_TRUE(m_pFilter->GetReceiveOptions().bRtp);
  LPOLESTR pszName = nullptr;
  ASSERT_EQ(S_OK, m_pSource->GetCurFile(&pszName, nullptr));
  EXPECT_EQ(address, std::wstring(reinterpret_cast<const wchar_t*>(pszName)));
  CoTaskMemFree(pszName);
}

// A transport stream in 1316-byte datagrams: program 1 with MPEG-2 video and MPEG audio.
std::vector<Bytes> TransportStreamDatagrams(size_t nUnits) {
  ts::Mux mux;
  Bytes stream;
  for (size_t i = 0; i < nUnits; i++) {
    if (i % 4 == 0) {
      streams::Append(stream, mux.Table(0, ts::Pat({{1, 0x1000}})));
      streams::Append(stream, mux.Table(0x1000, ts::Pmt(1, 0x100, {{0x02, 0x100}, {0x03, 0x101}})));
    }
    Bytes video = streams::PesPacket(0xE0, ts::VideoPayload(1500), streams::PesOptions(90000 + i * 3600));
    video[4] = video[5] = 0;
    streams::Append(stream, mux.Pes(0x100, video));
    streams::Append(
        stream, mux.Pes(0x101, streams::PesPacket(0xC0, ts::AudioFrames(2), streams::PesOptions(90000 + i * 3600))));
  }
  std::vector<Bytes> datagrams;
  for (size_t at = 0; at < stream.size(); at += 1316)
    datagrams.emplace_back(stream.begin() + ptrdiff_t(at),
                           stream.begin() + ptrdiff_t(std::min(stream.size(), at + 1316)));
  return datagrams;
}

// The address's program: one the PAT does not hold is refused and leaves nothing made; the
// one it holds opens the stream, reported as a transport stream.
TEST_F(FileSourceTest, ATransportStreamOpensWithTheProgramTheAddressNames) {
  ASSERT_TRUE(m_sender.SendAll(m_wPort, TransportStreamDatagrams(16)));
  EXPECT_EQ(VFW_E_NOT_FOUND, Load(L"udp://@?wait=2&bytes=16384&program=7"));
  ExpectUnchanged();

  ASSERT_TRUE(m_sender.SendAll(m_wPort, TransportStreamDatagrams(16)));
  ASSERT_EQ(S_OK, Load(L"udp://@?wait=2&bytes=16384&program=1"));
  ASSERT_EQ(2, m_pFilter->GetPinCount());
  LPOLESTR pszName = nullptr;
  AM_MEDIA_TYPE mt;
  std::memset(&mt, 0, sizeof mt);
  ASSERT_EQ(S_OK, m_pSource->GetCurFile(&pszName, &mt));
  CoTaskMemFree(pszName);
  EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Stream, mt.majortype));
  EXPECT_TRUE(IsEqualGUID(kSubtypeMpeg2Transport, mt.subtype));
}

TEST_F(FileSourceTest, TheOtherWaysToAStreamShutLoadOut) {
  ASSERT_EQ(S_OK, m_pFilter->Vod_Init(nullptr, 0));
  EXPECT_EQ(E_UNEXPECTED, Load(L"udp://@?wait=0.2"));
  // Closing does not make the filter fresh again: Load stays refused after Vod_Close as well.
  m_pFilter->Vod_Close();
  EXPECT_EQ(E_UNEXPECTED, Load(L"udp://@?wait=0.2"));
}

TEST_F(FileSourceTest, ALiveSourceCannotCueAndDeliversOnlyWhileRunning) {
  ASSERT_TRUE(m_sender.SendAll(m_wPort, ProgramStreamDatagrams(40)));
  ASSERT_EQ(S_OK, Load(L"udp://@?wait=2&bytes=16384"));
  ConnectSinks();
  FILTER_STATE state = State_Stopped;

  ASSERT_EQ(S_OK, m_pGraph->Pause());
  // VFW_S_CANT_CUE is a success code telling the caller not to wait for a first sample while
  // paused; the state is still filled in.
  EXPECT_EQ(VFW_S_CANT_CUE, m_pFilter->GetState(0, &state));
  EXPECT_EQ(State_Paused, state);
  // A chunk while paused goes nowhere.
  EXPECT_EQ(S_FALSE, FeedChunk(m_pFilter, 1));

  // With a callback the application can pause the sender, so the filter cues again.
  CountingCallback callback;
  m_pFilter->SetCallback(&callback);
  EXPECT_FALSE(m_pFilter->IsLiveSource());
  EXPECT_EQ(S_OK, m_pFilter->GetState(0, &state));
  // Removed before Run so the filter is a live source again. The callback is also a local that is
  // gone before TearDown runs, so the filter must not keep it.
  m_pFilter->SetCallback(nullptr);

  ASSERT_EQ(S_OK, m_pGraph->Run());
  EXPECT_EQ(S_OK, m_pFilter->GetState(0, &state));
  EXPECT_EQ(State_Running, state);
  ASSERT_TRUE(m_sender.SendAll(m_wPort, ProgramStreamDatagrams(80)));
  for (CTestSinkFilter* pSink : m_sinks) EXPECT_TRUE(pSink->WaitForSamples(1)) << "nothing delivered while running";
  EXPECT_EQ(0, callback.tempPause + callback.continues);
}

// Nobody to ask: a consumer that keeps everything makes the filter drop datagrams, and
// once it lets go the stream flows again.
TEST_F(FileSourceTest, WithoutACallbackFlowControlDropsAndAsksNobody) {
  ASSERT_TRUE(m_sender.SendAll(m_wPort, ProgramStreamDatagrams(40)));
  ASSERT_EQ(S_OK, Load(L"udp://@?wait=2&bytes=16384"));
  CountingCallback callback;
  m_pFilter->SetCallback(&callback);
  m_pFilter->SetCallback(nullptr);
  ConnectSinks();
  // A held sample does not return its buffer, which is what drains the pool once the graph runs.
  for (CTestSinkFilter* pSink : m_sinks) pSink->SetHoldSamples(true);
  CStreamReceiver* pReceiver = m_pFilter->GetReceiver();
  ASSERT_EQ(S_OK, m_pGraph->Run());

  LogTail log;
  const LONG nDiscardedBefore = pReceiver->GetDiscardedDatagrams();
  // Every chunk's payloads stay held, so the pool runs dry and the loop starts dropping.
  const std::vector<Bytes> datagrams = ProgramStreamDatagrams(400);
  std::atomic<bool> bStop(false);
  // The feeder uses a Sender of its own, so no socket is shared with the test's thread. The pause
  // caps it at 5000 datagrams a second, about 10 MB, and the inner check of bStop ends it without
  // finishing a pass.
  std::thread feeder([&] {
    Sender sender;
    while (!bStop) {
      for (const Bytes& d : datagrams) {
        if (bStop) break;
        sender.Send(m_wPort, d);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  // The outcome is kept and checked only after the join: an assertion returning from here would
  // destroy a running std::thread, which ends the process. Both the discard counter and the log
  // line must show the drop.
  const bool bDropped = WaitFor(
      [&] { return pReceiver->GetDiscardedDatagrams() > nDiscardedBefore && !log.Lines({"lFreeBuf < 4"}).empty(); },
      20000);
  const size_t nHeld = m_sinks[0]->SampleCount();
  for (CTestSinkFilter* pSink : m_sinks) {
    // Holding is switched off before the held samples are released; in the other order, samples
    // arriving in between would be held again.
    pSink->SetHoldSamples(false);
    pSink->ReleaseHeldSamples();
  }
  // Waits for the total count, not for new samples alone: with 30 held it needs 40, so ten must
  // arrive after the release.
  const bool bFlowsAgain = m_sinks[0]->WaitForSamples(nHeld + 10, 20000);
  bStop = true;
  feeder.join();
  EXPECT_TRUE(bDropped) << "the loop never dropped";
  EXPECT_TRUE(bFlowsAgain) << "nothing came after the consumer let go";
  EXPECT_FALSE(log.Lines({"m_pFilter->Vod_TempPause();"}).empty()) << "the loop saw the pool run low";
  EXPECT_EQ(0, callback.tempPause + callback.continues) << "a callback no longer registered was asked";
}

// A live source drops what arrives while the graph is paused. A sender whose stamps follow
// the wall clock goes on meanwhile; after the next Run the times go on from where they were
// (not a pause later), and the first sample of each pin marks the gap.
TEST_F(FileSourceTest, APauseOfALiveSourceLeavesAMarkedGapAndNoJumpInTheTimes) {
  // Units of about 16 KB, one each 40 ms of the stamps and of the wall clock: two to a chunk.
  auto unit = [](size_t i) {
    const uint64_t pts = 90000 + i * 3600;
    return streams::Concat(
        {streams::PackHeader(),
         streams::PesPacket(0xE0,
                            streams::Concat({streams::SequenceHeader(), streams::SequenceExtension(),
                                             streams::PictureStart(), streams::Counting(15000, BYTE(i))}),
                            streams::PesOptions(pts)),
         streams::PesPacket(0xC0, streams::Concat({streams::AudioFrameHeader(), streams::Counting(400, BYTE(i))}),
                            streams::PesOptions(pts))});
  };
  auto send = [this, &unit](Sender& sender, size_t i) {
    const Bytes bytes = unit(i);
    for (size_t at = 0; at < bytes.size(); at += 2048)
      sender.Send(m_wPort, Bytes(bytes.begin() + std::ptrdiff_t(at),
                                 bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), at + 2048))));
  };
  for (size_t i = 0; i < 4; ++i) send(m_sender, i);
  ASSERT_EQ(S_OK, Load(L"udp://@?wait=2&bytes=16384"));
  ConnectSinks();
  CTestSinkFilter* pVideo = m_sinks[0];

  std::atomic<bool> bStop(false);
  std::atomic<size_t> nSent(4);
  std::thread feeder([&] {
    Sender sender;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 4; !bStop; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i - 4)));
      send(sender, i);
      nSent = i + 1;
    }
  });
  auto waitForUnits = [&](size_t n) { return WaitFor([&] { return nSent.load() >= n; }, 20000); };

  ASSERT_EQ(S_OK, m_pGraph->Run());
  ASSERT_TRUE(pVideo->WaitForSamples(10));
  ASSERT_EQ(S_OK, m_pGraph->Pause());
  const size_t nBefore = pVideo->SampleCount();
  // A second of the stream goes by while paused.
  ASSERT_TRUE(waitForUnits(nSent.load() + 25));
  ASSERT_EQ(S_OK, m_pGraph->Run());
  const bool bResumed = pVideo->WaitForSamples(nBefore + 5);
  bStop = true;
  feeder.join();
  ASSERT_TRUE(bResumed);

  const std::vector<CReceivedSample> samples = pVideo->Samples();
  // The gap is where the units stop following one another (a sample that was on its way
  // downstream as the graph paused may still come after nBefore): each picture ends with
  // the last byte of Counting(15000, unit).
  auto unitOf = [](const CReceivedSample& sample) {
    return sample.bytes.empty() ? -1 : (sample.bytes.back() + 105) & 0xFF;
  };
  size_t nGap = 0;
  for (size_t k = 1; k < samples.size() && nGap == 0; ++k)
    if (((unitOf(samples[k]) - unitOf(samples[k - 1])) & 0xFF) != 1) nGap = k;
  ASSERT_GE(nGap, nBefore) << "no gap after the pause";
  ASSERT_LT(nGap + 1, samples.size());
  ASSERT_TRUE(samples[nGap - 1].bTimeValid);
  ASSERT_TRUE(samples[nGap].bTimeValid);
  EXPECT_TRUE(samples[nGap].bDiscontinuity) << "the first sample after the gap is marked";
  EXPECT_FALSE(samples[nGap + 1].bDiscontinuity);
  const REFERENCE_TIME rtStep = samples[nGap].rtStart - samples[nGap - 1].rtStart;
  EXPECT_GT(rtStep, -3000000) << "the times went back";
  EXPECT_LT(rtStep, 5000000) << "the times jumped by the pause";

  STREAM_STATISTICS stats = {};
  stats.cbSize = sizeof stats;
  ASSERT_EQ(S_OK, static_cast<IStreamStatistics*>(m_pFilter)->GetStatistics(&stats));
  EXPECT_EQ(1u, stats.ullRebases);
  EXPECT_EQ(2u, stats.PinsEx[0].ullDiscontinuities) << "the first sample after Run, and the one after the gap";
}

}  // namespace

namespace {

// The pin's name as a player sees it.
std::wstring PinName(IPin* pPin) {
  PIN_INFO info = {};
  if (FAILED(pPin->QueryPinInfo(&info))) return L"";
  if (info.pFilter != nullptr) info.pFilter->Release();
  std::wstring name;
  for (const WCHAR* p = info.achName; *p != 0; ++p) name += wchar_t(*p);
  return name;
}

// Another program that keeps trying to bind the port, and keeps it once it has it.
class PortTaker {
 public:
  explicit PortTaker(WORD wPort) : m_wPort(wPort), m_thread([this] { Run(); }) {}
  ~PortTaker() {
    Stop();
    if (m_Socket != INVALID_SOCKET) CloseSocket(m_Socket);
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  bool Won() const { return m_bWon; }

 private:
  void Run() {
    while (!m_bStop && !m_bWon) {
      SOCKET s = BoundSocket(m_wPort);
      if (s != INVALID_SOCKET) {
        m_Socket = s;
        m_bWon = true;
      }
    }
  }
  const WORD m_wPort;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bWon{false};
  SOCKET m_Socket = INVALID_SOCKET;
  std::thread m_thread;
};

// Load binds another port for the first bytes and the receiver goes on with that socket:
// a program that keeps trying to bind the port never gets it, and the filter ends up bound
// to it.
TEST(FileSourcePortTest, LoadHoldsThePortFromTheFirstBytesOn) {
  WORD wPort = 0;
  const std::vector<Bytes> datagrams = ProgramStreamDatagrams(40);
  int nRounds = 0;
  for (int nAttempt = 0; nAttempt < 30 && nRounds < 8; ++nAttempt) {
    HRESULT hr = S_OK;
    CStreamFilter* pFilter = static_cast<CStreamFilter*>(CStreamFilter::CreateInstance(nullptr, &hr));
    ASSERT_NE(nullptr, pFilter);
    pFilter->NonDelegatingAddRef();
    if (wPort == 0) {
      // Outside the filters' scan range, and one the system has just found free: a fixed
      // one may be held by this test in another build tree running at the same time. (Once
      // a filter exists: on Windows it has started the socket library.)
      const SOCKET s = BoundSocket(0);
      ASSERT_NE(INVALID_SOCKET, s);
      wPort = BoundPort(s);
      CloseSocket(s);
      ASSERT_NE(0, wPort);
    }
    IFileSourceFilter* pSource = nullptr;
    ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pSource)));

    std::atomic<bool> bLoaded(false);
    HRESULT hrLoad = E_FAIL;
    const std::wstring address = L"udp://@:" + std::to_wstring(wPort) + L"?wait=3&bytes=16384";
    std::thread loader([&] {
      hrLoad = pSource->Load(reinterpret_cast<LPCOLESTR>(address.c_str()), nullptr);
      bLoaded = true;
    });
    // The taker starts once Load holds the port, and keeps what it wins. (Should it still
    // win before Load's bind, Load is refused and the attempt is no round.)
    ASSERT_TRUE(WaitFor([&] { return bLoaded || IsUdpPortHeld(wPort); }, 5000));
    PortTaker taker(wPort);
    Sender sender;
    while (!bLoaded) {
      sender.SendAll(wPort, datagrams);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    loader.join();
    STREAM_STATISTICS stats = {};
    stats.cbSize = sizeof stats;
    ASSERT_EQ(S_OK, pFilter->GetStatistics(&stats));
    taker.Stop();
    if (hrLoad == HRESULT(0x80072740u) && taker.Won()) {
      // The taker had the port before Load bound it: no round.
    } else {
      SCOPED_TRACE(testing::Message() << "round " << nRounds);
      ++nRounds;
      EXPECT_EQ(S_OK, hrLoad);
      EXPECT_FALSE(taker.Won()) << "another program took the port while the filter opened it";
      EXPECT_EQ(ULONG(STATS_SOCKET_BOUND), stats.ulSocketState);
      EXPECT_EQ(wPort, stats.wPort);
    }
    pSource->Release();
    pFilter->Vod_Close();
    pFilter->NonDelegatingRelease();
  }
  EXPECT_EQ(8, nRounds);
}

// A live start on the filter's port: the datagrams Load detected the stream from come out
// first, and what queued behind them follows, so every payload from the stream's first on
// is delivered and every datagram is accounted for.
// The datagrams of ProgramStreamDatagrams(nUnits) with zeros after the stream that fill its
// last chunk and one more, so that all of it is parsed; the pins' bytes for it.
std::vector<Bytes> WholeStreamDatagrams(size_t nUnits, Bytes* pVideo, Bytes* pAudio) {
  std::vector<Bytes> datagrams = ProgramStreamDatagrams(nUnits);
  for (size_t i = 0; i < 2 * 16 + 1; ++i) datagrams.push_back(Bytes(2048, 0));
  for (size_t i = 0; i < nUnits; i++) {
    streams::Append(*pVideo, streams::Concat({streams::SequenceHeader(), streams::SequenceExtension(),
                                              streams::PictureStart(), streams::Counting(1500, BYTE(i))}));
    streams::Append(*pAudio, streams::Concat({streams::AudioFrameHeader(), streams::Counting(400, BYTE(i))}));
  }
  return datagrams;
}

void FileSourceTest::RunLiveStart(const std::vector<Bytes>& datagrams, size_t nEarly, const std::wstring& address,
                                  size_t nUnits, const Bytes& video, const Bytes& audio, STREAM_STATISTICS* pStats) {
  ASSERT_TRUE(m_sender.SendAll(m_wPort, std::vector<Bytes>(datagrams.begin(), datagrams.begin() + nEarly)));
  ASSERT_EQ(S_OK, Load(address));
  ASSERT_EQ(2, m_pFilter->GetPinCount());
  ConnectSinks();
  ASSERT_EQ(S_OK, m_pGraph->Run());
  // Never more than a few datagrams ahead of what the filter has taken in, so that a busy
  // machine cannot overrun the socket: this test is about the order of delivery, not load.
  const auto taken = [&] {
    STREAM_STATISTICS now = {};
    now.cbSize = sizeof now;
    return m_pFilter->GetStatistics(&now) == S_OK ? size_t(now.ullFirstBytesDatagrams + now.ullDatagrams) : 0;
  };
  for (size_t i = nEarly; i < datagrams.size(); ++i) {
    ASSERT_TRUE(m_sender.Send(m_wPort, datagrams[i]));
    if (i % 8 == 0) WaitFor([&] { return taken() + 8 >= i; }, 10000);
  }
  for (int i = 0; i < 2; ++i) {
    const bool bVideo = PinName(m_pFilter->GetPin(i)) == L"Video";
    SCOPED_TRACE(bVideo ? "video" : "audio");
    EXPECT_TRUE(m_sinks[size_t(i)]->WaitForSamples(nUnits, 20000)) << m_sinks[size_t(i)]->SampleCount();
    EXPECT_TRUE(m_sinks[size_t(i)]->ReceivedBytes() == (bVideo ? video : audio));
  }
  // The zeros behind the stream may still be on their way in.
  const auto read = [&] {
    *pStats = {};
    pStats->cbSize = sizeof *pStats;
    return m_pFilter->GetStatistics(pStats) == S_OK &&
           pStats->ullFirstBytesDatagrams + pStats->ullDatagrams + pStats->ullKernelDrops == datagrams.size();
  };
  WaitFor(read, 10000);
}

TEST_F(FileSourceTest, ALiveStartDeliversItsFirstDatagrams) {
  const size_t kUnits = 120;
  Bytes video, audio;
  std::vector<Bytes> datagrams = WholeStreamDatagrams(kUnits, &video, &audio);

  // The stream has started before the player opens it: its first datagrams wait in the socket.
  STREAM_STATISTICS stats = {};
  RunLiveStart(datagrams, 20, L"udp://@?wait=2&bytes=16384", kUnits, video, audio, &stats);
  EXPECT_EQ(8u, stats.ullFirstBytesDatagrams);
  EXPECT_EQ(0u, stats.ullDrained);
  EXPECT_EQ(0u, stats.ullFlowDropped);
  if (stats.ullKernelDrops != STATS_UNKNOWN) {
    EXPECT_EQ(0u, stats.ullKernelDrops);
    EXPECT_EQ(datagrams.size(), stats.ullFirstBytesDatagrams + stats.ullDatagrams);
  }
}

// The same live start over RTP, two of the first datagrams the wrong way round: the first
// datagrams Load read come out without their headers, in order, ahead of those queued
// behind them, and go through the stream loop's RTP step (its counts count them once).
TEST_F(FileSourceTest, AnRtpLiveStartDeliversItsFirstDatagramsWithoutTheirHeaders) {
  const size_t kUnits = 120;
  Bytes video, audio;
  std::vector<Bytes> datagrams = RtpDatagrams(WholeStreamDatagrams(kUnits, &video, &audio), 65530);
  std::swap(datagrams[2], datagrams[3]);
  STREAM_STATISTICS stats = {};
  RunLiveStart(datagrams, 20, L"rtp://@?wait=2&bytes=16384", kUnits, video, audio, &stats);
  // Eight payloads of 2048 bytes make the first data.
  EXPECT_EQ(8u, stats.ullFirstBytesDatagrams);
  EXPECT_EQ(1u, stats.ullRtpReordered);
  EXPECT_EQ(0u, stats.ullRtpLost);
  EXPECT_EQ(0u, stats.ullRtpDuplicates);
  EXPECT_EQ(0u, stats.ullRtpNotRtp);
  EXPECT_EQ(0u, stats.ullRtpNewRuns);
}

// Load's first data ends once every stream has its header: looked at from 64 KB on, a
// stream with its headers in every unit ends there, although more is queued. One whose
// system header announces a stream that never comes is read to the byte cap, and the
// stream without a header is counted.
TEST_F(FileSourceTest, LoadReadsFirstBytesUntilEveryStreamHasItsHeader) {
  ASSERT_TRUE(m_sender.SendAll(m_wPort, ProgramStreamDatagrams(60, {0xE0, 0xC0})));
  ASSERT_EQ(S_OK, Load(L"udp://@?wait=2"));
  STREAM_STATISTICS stats = {};
  stats.cbSize = sizeof stats;
  ASSERT_EQ(S_OK, m_pFilter->GetStatistics(&stats));
  EXPECT_EQ(65536u / 2048, stats.ullFirstBytesDatagrams);
  EXPECT_EQ(0u, stats.ullHeaderlessStreams);
  EXPECT_EQ(2, m_pFilter->GetPinCount());
}

TEST_F(FileSourceTest, AStreamThatNeverSendsItsHeaderIsReadToTheCapAndCounted) {
  // Fewer than the socket's queue holds before the receive loop enlarges it.
  ASSERT_TRUE(m_sender.SendAll(m_wPort, ProgramStreamDatagrams(60, {0xE0, 0xC0, 0xC1})));
  ASSERT_EQ(S_OK, Load(L"udp://@?wait=2&bytes=81920"));
  STREAM_STATISTICS stats = {};
  stats.cbSize = sizeof stats;
  ASSERT_EQ(S_OK, m_pFilter->GetStatistics(&stats));
  EXPECT_EQ(81920u / 2048, stats.ullFirstBytesDatagrams);
  EXPECT_EQ(1u, stats.ullHeaderlessStreams);
  EXPECT_EQ(2, m_pFilter->GetPinCount());
}

}  // namespace

// Time-shift of a transport stream: recorded while it plays, then played back from half-way
// through PlayBackRecord while the live stream goes on being recorded. The splice into the
// recording is a break: the video PES it cut is dropped and the next sample is marked. From
// there the video pin carries, whole and in order, the payloads of the stream that begin
// after the half-way point, as the recording holds them.
TEST_F(FileSourceTest, ATransportStreamPlaysBackFromAFractionOfItsRecordingWhileRecordingGoesOn) {
  const size_t kChunkBytes = 32768;
  const size_t kLiveChunks = 6;
  const uint16_t kVideoPid = 0x100, kAudioPid = 0x101;
  ts::Mux mux;
  Bytes stream;
  std::vector<Bytes> video;
  std::vector<size_t> videoStarts;  // where each video PES's first packet is in the stream
  for (size_t i = 0; stream.size() < (2 * kLiveChunks + 2) * kChunkBytes; i++) {
    if (i % 8 == 0) {
      streams::Append(stream, mux.Table(0, ts::Pat({{1, 0x1000}})));
      streams::Append(stream, mux.Table(0x1000, ts::Pmt(1, kVideoPid, {{0x02, kVideoPid}, {0x03, kAudioPid}})));
    }
    Bytes payload = ts::VideoPayload(1500 + 97 * (i % 11));
    for (size_t k = 64; k < payload.size(); ++k) payload[k] = uint8_t(payload[k] + i);
    Bytes pes = streams::PesPacket(0xE0, payload, streams::PesOptions(90000 + i * 3600));
    pes[4] = pes[5] = 0;  // open length
    videoStarts.push_back(stream.size());
    video.push_back(payload);
    streams::Append(stream, mux.Pes(kVideoPid, pes));
    streams::Append(stream, mux.Pes(kAudioPid, streams::PesPacket(0xC0, ts::AudioFrames(2),
                                                                  streams::PesOptions(90000 + i * 3600))));
  }
  // Whole chunks, as a sender's datagrams of 32 KiB.
  stream.resize((stream.size() + kChunkBytes - 1) / kChunkBytes * kChunkBytes, 0);
  std::vector<Bytes> datagrams;
  for (size_t at = 0; at < stream.size(); at += kChunkBytes)
    datagrams.emplace_back(stream.begin() + ptrdiff_t(at), stream.begin() + ptrdiff_t(at + kChunkBytes));

  const std::string path = TempPath("ts-timeshift.record");
  std::remove(path.c_str());
  auto recorded = [&] {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  CountingCallback callback;
  m_pFilter->SetCallback(&callback);
  ASSERT_EQ(S_OK, m_pFilter->Vod_Init(stream.data(), 16384));
  ASSERT_EQ(2, m_pFilter->GetPinCount());
  m_pFilter->StartRecord(path.c_str());
  ConnectSinks();
  const LONG nStarts = m_pFilter->GetReceiver()->GetModeStarts();
  ASSERT_EQ(S_OK, m_pGraph->Run());
  ASSERT_TRUE(WaitFor([&] { return m_pFilter->GetReceiver()->GetModeStarts() > nStarts; }, 10000));
  CTestSinkFilter* pVideo = m_sinks[0];

  // One datagram at a time, each once the one before is recorded, so that no socket
  // buffer overflows.
  size_t nSent = 0;
  auto sendNext = [&] {
    if (nSent == datagrams.size() || !m_sender.Send(m_wPort, datagrams[nSent])) return false;
    ++nSent;
    return WaitFor([&] { return recorded().size() == nSent * kChunkBytes; }, 10000);
  };
  // The live part: a video PES comes out once the next one's first packet is in.
  const size_t cbLive = kLiveChunks * kChunkBytes;
  while (nSent < kLiveChunks) ASSERT_TRUE(sendNext());
  size_t nLive = 0;
  while (nLive + 1 < videoStarts.size() && videoStarts[nLive + 1] + 188 <= cbLive) ++nLive;
  ASSERT_TRUE(pVideo->WaitForSamples(nLive));

  // Half of the six chunks recorded: playback starts three chunks in, at the next live
  // chunk, and goes on at least as fast as the live stream comes.
  ASSERT_EQ(0, m_pFilter->PlayBackRecord(0.5f));
  size_t nFirst = 0;
  while (videoStarts[nFirst] < cbLive / 2) ++nFirst;
  // The payloads that begin in the second half of what was recorded before playback.
  size_t nPlayed = 0;
  while (videoStarts[nFirst + nPlayed + 1] + 188 <= cbLive) ++nPlayed;
  // Those payloads end inside the recorded chunks behind the playback point. Each live
  // chunk takes one recorded chunk on with it, and more go straight away while plenty are
  // free: as many live chunks as there are behind that point bring every one of them.
  // Then their samples are awaited (they are on their way through the pins' queues).
  for (size_t i = 0; i < kLiveChunks / 2; ++i) ASSERT_TRUE(sendNext());
  ASSERT_TRUE(pVideo->WaitForSamples(nLive + nPlayed)) << pVideo->Samples().size();
  m_pFilter->ClosePlayBack();
  m_pFilter->StopRecord();

  const std::vector<CReceivedSample> samples = pVideo->Samples();
  ASSERT_GE(samples.size(), nLive + nPlayed);
  for (size_t i = 0; i < nLive + nPlayed; ++i) {
    const size_t n = i < nLive ? i : nFirst + (i - nLive);
    EXPECT_TRUE(samples[i].bytes == video[n]) << "sample " << i << ", payload " << n;
    EXPECT_EQ(i == 0 || i == nLive, samples[i].bDiscontinuity) << i;
  }
  STREAM_STATISTICS stats = {};
  stats.cbSize = sizeof stats;
  ASSERT_EQ(S_OK, m_pFilter->GetStatistics(&stats));
  EXPECT_GE(stats.ullTsContinuityErrors, 1u) << "the splice broke the counters";
  EXPECT_TRUE(recorded() == Bytes(stream.begin(), stream.begin() + ptrdiff_t(nSent * kChunkBytes)))
      << "every live chunk recorded once, none of those played back again";
  std::remove(path.c_str());
}
