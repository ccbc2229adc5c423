// IFileSourceFilter on CStreamFilter, and the live-source behaviour of a filter that a
// player opened: it cannot cue while paused and delivers only while running.
#include "filter/UdpFileSource.h"

#include <cstring>

#include "delivery/SequentialAllocator.h"
#include "filter/StreamFilter.h"
#include "parser/FirstData.h"
#include "parser/StreamParser.h"
#include "receiver/GroupMembership.h"
#include "receiver/RtpReader.h"
#include "receiver/StreamReceiver.h"

namespace {

// A socket failure as a result: the port is taken.
const HRESULT kAddressInUse = HRESULT(0x80072740u);  // WSAEADDRINUSE

// Subtypes of MEDIATYPE_Stream for the three stream kinds.
const GUID kSubtypeMpeg1System = {0xe436eb84, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
const GUID kSubtypeMpeg2Program = {0xe06d8022, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};
const GUID kSubtypeMpeg2Video = {0xe06d8026, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};
const GUID kSubtypeMpeg2Transport = {0xe06d8023, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};

const int kDatagramLimit = CStreamReceiver::CHUNK_SIZE;

// What the address says beside the port and group, over what the application set.
void ApplyAddressOptions(const UdpAddress& address, ReceiveOptions* pOptions) {
  if (address.bRtp) pOptions->bRtp = TRUE;
  if (!address.sources.empty()) {
    pOptions->sources = address.sources;
    pOptions->bBlockSources = address.bBlockSources ? TRUE : FALSE;
  }
  if (address.ulInterface != 0) pOptions->ulInterface = address.ulInterface;
  if (address.cbReceiveBuffer != 0) pOptions->cbReceiveBuffer = address.cbReceiveBuffer;
}

}  // namespace

// A socket of Load's own, or the receiver's borrowed, with the group joined for the wait.
// HandOver gives it, joined, to the receiver; otherwise everything it changed is undone
// when it goes.
class CFirstBytesSocket {
 public:
  CFirstBytesSocket() : m_Socket(INVALID_SOCKET), m_bOwned(false), m_ulBound(0) {}
  ~CFirstBytesSocket() {
    m_Membership.Leave();
    if (m_bOwned) closesocket(m_Socket);
  }

  void Borrow(SOCKET s) { m_Socket = s; }
  bool IsBorrowed() const { return !m_bOwned; }

  // bShared: the port of a group, which other receivers of the group on this host may share.
  // ulAddress: the local address to receive on (network order); 0 any.
  HRESULT Bind(WORD wPort, bool bShared, ULONG ulAddress, int cbBuffer) {
    m_Socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_Socket == INVALID_SOCKET) return E_FAIL;
    m_bOwned = true;
    if (bShared) {
      BOOL bReuse = TRUE;
      setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bReuse), sizeof bReuse);
    }
    // The buffer holds what comes before the wait reads it.
    SetReceiveBuffer(cbBuffer);
    SOCKADDR_IN address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(wPort);
    address.sin_addr.s_addr = ulAddress != 0 ? ulAddress : htonl(INADDR_ANY);
    if (bind(m_Socket, reinterpret_cast<SOCKADDR*>(&address), sizeof address) != 0) return kAddressInUse;
    m_ulBound = ulAddress;
    return S_OK;
  }

  HRESULT Join(ULONG ulGroup, const ReceiveOptions& options) {
    return m_Membership.Join(m_Socket, ulGroup, options.ulInterface, options.sources, options.bBlockSources);
  }

  // The receive loop's buffer from the start: a live stream goes on arriving while the
  // first data is looked at.
  void SetReceiveBuffer(int cbBuffer) {
    setsockopt(m_Socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&cbBuffer), sizeof cbBuffer);
  }

  // Polled without blocking, so that the wait ends on time whatever the socket's mode was.
  int Receive(BYTE* pBuffer) {
    u_long ulNonBlocking = 1;
    ioctlsocket(m_Socket, FIONBIO, &ulNonBlocking);
    SOCKADDR_IN from;
    int cbFrom = sizeof from;
    return recvfrom(m_Socket, reinterpret_cast<char*>(pBuffer), kDatagramLimit, 0, reinterpret_cast<SOCKADDR*>(&from),
                    &cbFrom);
  }

  // Waits up to dwMilliseconds for a datagram to arrive, returning at once when one is
  // queued; a failed wait is a short pause.
  void WaitForDatagram(DWORD dwMilliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_Socket, &readable);
    timeval timeout;
    timeout.tv_sec = static_cast<long>(dwMilliseconds / 1000);
    timeout.tv_usec = static_cast<long>(dwMilliseconds % 1000) * 1000;
    if (select(static_cast<int>(m_Socket) + 1, &readable, nullptr, nullptr, &timeout) < 0)
      Sleep(dwMilliseconds < 2 ? dwMilliseconds : 2);
  }

  // The receiver goes on with this socket, bound and joined (sources, interface) as it is.
  void HandOver(CStreamReceiver* pReceiver, WORD wPort) {
    pReceiver->AdoptSocket(m_Socket, wPort, m_ulBound, &m_Membership);
    m_bOwned = false;
  }

 private:
  SOCKET m_Socket;
  bool m_bOwned;
  ULONG m_ulBound;  // the local address an own socket is bound to (network order); 0 any
  CGroupMembership m_Membership;
};

CUdpFileSource::CUdpFileSource(CStreamFilter* pFilter) : m_pFilter(pFilter), m_nKind(STREAM_NONE), m_bLoaded(FALSE) {}

CUdpFileSource::~CUdpFileSource() = default;

STDMETHODIMP CUdpFileSource::QueryInterface(REFIID riid, void** ppv) { return m_pFilter->QueryInterface(riid, ppv); }

STDMETHODIMP_(ULONG) CUdpFileSource::AddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CUdpFileSource::Release() { return m_pFilter->Release(); }

STDMETHODIMP CUdpFileSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (pszFileName == nullptr) return E_POINTER;
  // The state lock for the whole Load: no state change meets a half-opened stream.
  CAutoLock lock(m_pFilter->GetStateLock());
  if (m_bLoaded || m_pFilter->m_bClosed || m_pFilter->m_pParser != nullptr || m_pFilter->m_pReceiver == nullptr)
    return E_UNEXPECTED;
  if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;
  UdpAddress address;
  HRESULT hr = ParseUdpAddress(pszFileName, &address);
  if (FAILED(hr)) return hr;
  // The receiver and the first-bytes wait read them from the filter; a failed Load puts
  // back what the application had set.
  const ReceiveOptions applicationOptions = m_pFilter->m_ReceiveOptions;
  ApplyAddressOptions(address, &m_pFilter->m_ReceiveOptions);

  CStreamReceiver* pReceiver = m_pFilter->m_pReceiver;
  const WORD wPort = address.bBoundPort ? pReceiver->GetPort() : address.wPort;
  CFirstBytesSocket s;
  CFirstBytes first;
  hr = OpenFirstBytesSocket(address, &s);
  // On the receiver's own socket, the system's drops during the wait are the stream's.
  ULONGLONG ullDropsBefore = 0;
  const BOOL bDropsFromHere = SUCCEEDED(hr) && s.IsBorrowed() && pReceiver->ReadKernelDrops(&ullDropsBefore);
  if (SUCCEEDED(hr)) hr = ReadFirstBytes(address, s, &first);
  if (FAILED(hr)) {
    m_pFilter->m_ReceiveOptions = applicationOptions;
    return hr;
  }

  // The address's program stands for this stream only when the stream opens.
  ULONG ulProgramBefore = 0;
  {
    CAutoLock lock(m_pFilter->GetStateLock());
    ulProgramBefore = m_pFilter->GetReceiveOptions().ulProgram;
  }
  if (address.ulProgram != 0) m_pFilter->SetProgram(address.ulProgram);
  hr = m_pFilter->Vod_Init(reinterpret_cast<BYTE*>(&first.Data()[0]), first.cbFirstData);
  if (SUCCEEDED(hr) && m_pFilter->GetPinCount() == 0) hr = VFW_E_UNSUPPORTED_STREAM;
  // StartRecord keeps the path even when the file cannot be opened: a refusal puts the
  // filter's own back.
  const char* pszPathBefore = m_pFilter->GetRecordPath();
  const bool bHadPath = pszPathBefore != nullptr;
  const std::string pathBefore = bHadPath ? pszPathBefore : "";
  if (SUCCEEDED(hr) && !address.recordPath.empty()) {
    m_pFilter->StartRecord(address.recordPath.c_str());
    if (!m_pFilter->IsRecording()) hr = E_FAIL;
  }
  // Only now the receiver moves to the address, taking over the socket the first bytes came
  // on: the port is never free in between, and nothing above may leave the receiver moved.
  if (SUCCEEDED(hr)) {
    s.HandOver(pReceiver, wPort);
    // A unicast address on the receiver's own port that names an interface: the borrowed
    // socket is bound to any address, and only a new bind receives on the interface alone.
    if (s.IsBorrowed() && address.ulGroup == 0 && m_pFilter->m_ReceiveOptions.ulInterface != 0)
      hr = pReceiver->SetMultiCast(0, wPort);
    if (SUCCEEDED(hr) && (pReceiver->GetSocketState() != STATS_SOCKET_BOUND || pReceiver->GetPort() != wPort))
      hr = kAddressInUse;
  }
  if (FAILED(hr)) {
    if (m_pFilter->IsRecording()) m_pFilter->StopRecord();
    m_pFilter->SetRecordPath(bHadPath ? pathBefore.c_str() : nullptr);
    UndoInit();
    m_pFilter->SetProgram(ulProgramBefore);
    m_pFilter->m_ReceiveOptions = applicationOptions;
    return hr;
  }

  // The first datagrams are the stream's start: delivered ahead of what follows them (with
  // RTP, through the stream loop's RTP step, headers and all).
  pReceiver->SetPreload(first.datagrams, first.lengths);
  if (bDropsFromHere) m_pFilter->CountKernelDropsFrom(ullDropsBefore);
  if (address.bPull) m_pFilter->SetPullMode();

  CStreamParser* pParser = dynamic_cast<CStreamParser*>(m_pFilter->m_pParser);
  m_nKind = pParser != nullptr ? pParser->GetStreamKind() : LONG(STREAM_NONE);
  m_address = pszFileName;
  m_bLoaded = TRUE;
  return S_OK;
}

HRESULT CUdpFileSource::OpenFirstBytesSocket(const UdpAddress& address, CFirstBytesSocket* pSocket) {
  CStreamReceiver* pReceiver = m_pFilter->m_pReceiver;
  // Set up as the receiver would set up its own: the receiver goes on with this socket.
  const ReceiveOptions& options = m_pFilter->m_ReceiveOptions;
  const int cbBuffer =
      int(options.cbReceiveBuffer != 0 ? options.cbReceiveBuffer : ULONG(CStreamReceiver::DEFAULT_RECEIVE_BUFFER));
  const WORD wBound = pReceiver->GetPort();
  const SOCKET sBound = pReceiver->GetSocket();
  if (address.bBoundPort || address.wPort == wBound) {
    // The receiver holds the port: its own socket is read, the worker being stopped.
    if (sBound == INVALID_SOCKET || wBound == 0) return E_UNEXPECTED;
    pSocket->Borrow(sBound);
    pSocket->SetReceiveBuffer(cbBuffer);
  } else {
    // A group is received on any address (the interface is the join's); unicast only on the
    // interface named.
    HRESULT hr =
        pSocket->Bind(address.wPort, address.ulGroup != 0, address.ulGroup != 0 ? 0 : options.ulInterface, cbBuffer);
    if (FAILED(hr)) return hr;
  }
  if (address.ulGroup != 0) {
    HRESULT hr = pSocket->Join(address.ulGroup, options);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CUdpFileSource::ReadFirstBytes(const UdpAddress& address, CFirstBytesSocket& s, CFirstBytes* pFirst) {
  // First data ends once detection finds every stream's header in it, at the byte cap, or
  // when the wait is over; it is looked at from FIRST_DATA_LOOK bytes on, and again every
  // FIRST_DATA_STEP bytes. With RTP the first data is the payloads, in order.
  const ULONG cbCap = address.bFirstBytesGiven ? address.cbFirstBytes : FIRST_DATA_CAP;
  size_t cbNextLook = FIRST_DATA_LOOK < cbCap ? FIRST_DATA_LOOK : cbCap;
  pFirst->bRtp = m_pFilter->m_ReceiveOptions.bRtp;
  // The headers come off here only to look at the payloads: the datagrams, handed on, go
  // through the stream loop's RTP step, which counts them, so this one's counts go.
  CRtpReader rtp;
  CRtpReader::Counters rtpCounters;
  if (pFirst->bRtp && !rtp.Init(kDatagramLimit, &rtpCounters)) return E_OUTOFMEMORY;
  std::string& datagrams = pFirst->datagrams;
  std::string& data = pFirst->bRtp ? pFirst->payloads : pFirst->datagrams;
  datagrams.reserve(cbCap + kDatagramLimit);
  size_t cbHave = 0;      // bytes of the stream: datagrams, or RTP payloads
  size_t cbReceived = 0;  // bytes of the datagrams
  // Datagrams that carry nothing (not RTP, repeated) still take room: bounded apart.
  const size_t cbReceiveCap = 2 * size_t(cbCap) + size_t(CRtpReader::kWindowPackets) * kDatagramLimit;
  auto takePayloads = [&]() {
    const BYTE* pPayload = nullptr;
    ULONG cbPayload = 0;
    BOOL bNewRun = FALSE;
    while (rtp.Next(&pPayload, &cbPayload, &bNewRun)) {
      data.append(reinterpret_cast<const char*>(pPayload), cbPayload);
      cbHave += cbPayload;
    }
  };
  const DWORD dwStart = GetTickCount();
  DWORD dwLastRequest = dwStart - 10;
  while (cbHave < cbCap && cbReceived < cbReceiveCap) {
    datagrams.resize(cbReceived + kDatagramLimit);
    const int cb = s.Receive(reinterpret_cast<BYTE*>(&datagrams[cbReceived]));
    if (pFirst->bRtp) rtp.Tick(GetTickCount());
    if (cb > 0) {
      if (pFirst->bRtp) rtp.Push(reinterpret_cast<const BYTE*>(&datagrams[cbReceived]), ULONG(cb), GetTickCount());
      cbReceived += size_t(cb);
      datagrams.resize(cbReceived);
      pFirst->lengths.push_back(cb);
      if (pFirst->bRtp) {
        takePayloads();
      } else {
        cbHave = cbReceived;
      }
      if (cbHave >= cbNextLook && cbHave < cbCap) {
        CFirstDataReport report;
        if (CheckFirstData(reinterpret_cast<const BYTE*>(data.data()), ULONG(cbHave), &report) && report.IsComplete())
          break;
        cbNextLook = cbHave + FIRST_DATA_STEP;
      }
      continue;
    }
    datagrams.resize(cbReceived);
    // A held datagram may have waited long enough for the one missing before it.
    if (pFirst->bRtp) takePayloads();
    const DWORD dwNow = GetTickCount();
    if (dwNow - dwStart >= address.dwWaitMilliseconds) break;
    // In pull mode the sender sends only what it is asked for.
    if (address.bPull && dwNow - dwLastRequest >= 10) {
      m_pFilter->Vod_RequestData(1, 1, 0, kDatagramLimit);
      dwLastRequest = dwNow;
    }
    // Until a datagram arrives, the wait is over or the next request is due. RTP datagrams
    // held for a gap are looked at every 2 ms, for their time to give it up.
    DWORD dwPause = address.dwWaitMilliseconds - (dwNow - dwStart);
    if (address.bPull && 10 - (dwNow - dwLastRequest) < dwPause) dwPause = 10 - (dwNow - dwLastRequest);
    if (pFirst->bRtp && rtp.HeldCount() > 0 && dwPause > 2) dwPause = 2;
    s.WaitForDatagram(dwPause);
  }
  datagrams.resize(cbReceived);
  if (pFirst->bRtp) {
    // What the wait still held out of order is the stream's too.
    rtp.Flush();
    takePayloads();
  }
  if (cbHave == 0) return VFW_E_TIMEOUT;
  pFirst->cbFirstData = ULONG(cbHave < cbCap ? cbHave : cbCap);
  return S_OK;
}

void CUdpFileSource::UndoInit() {
  {
    CAutoLock lock(&m_pFilter->m_csData);
    CAutoLock statistics(&m_pFilter->m_csStatistics);
    delete m_pFilter->m_pParser;
    m_pFilter->m_pParser = nullptr;
    m_pFilter->m_pChunkAllocator->AdvanceAll();
  }
  m_pFilter->m_pChunkAllocator->Decommit();
  m_pFilter->RemoveAllPins();
}

STDMETHODIMP CUdpFileSource::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  if (ppszFileName == nullptr) return E_POINTER;
  *ppszFileName = nullptr;
  if (pmt != nullptr) std::memset(pmt, 0, sizeof(*pmt));
  if (!m_bLoaded) return E_FAIL;
  const size_t cb = (m_address.size() + 1) * sizeof(WCHAR);
  LPOLESTR pszCopy = static_cast<LPOLESTR>(CoTaskMemAlloc(cb));
  if (pszCopy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(pszCopy, m_address.c_str(), cb);
  *ppszFileName = pszCopy;
  if (pmt != nullptr) {
    pmt->majortype = MEDIATYPE_Stream;
    pmt->subtype = m_nKind == STREAM_MPEG1            ? kSubtypeMpeg1System
                   : m_nKind == STREAM_MPEG2          ? kSubtypeMpeg2Program
                   : m_nKind == STREAM_VIDEO_SEQUENCE ? kSubtypeMpeg2Video
                   : m_nKind == STREAM_TRANSPORT      ? kSubtypeMpeg2Transport
                                                      : GUID_NULL;
    pmt->bFixedSizeSamples = TRUE;
    pmt->lSampleSize = 1;
    pmt->formattype = GUID_NULL;
  }
  return S_OK;
}

// ---- The live source -------------------------------------------------------------------

BOOL CStreamFilter::IsLiveSource() const { return m_UdpSource.IsLoaded() && m_pVodCallback == nullptr; }

BOOL CStreamFilter::IsDelivering() const { return !IsLiveSource() || m_State == State_Running; }

// A live source cannot cue: the graph must not wait for its renderers to receive a first
// sample before it runs, since none comes before Run.
STDMETHODIMP CStreamFilter::GetState(DWORD dwMSecs, FILTER_STATE* pState) {
  HRESULT hr = CBaseFilter::GetState(dwMSecs, pState);
  if (hr == S_OK && *pState == State_Paused && IsLiveSource()) return VFW_S_CANT_CUE;
  return hr;
}
