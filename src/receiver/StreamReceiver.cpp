#include "receiver/StreamReceiver.h"

#include <cstring>

#include "delivery/SequentialAllocator.h"
#include "filter/StreamFilter.h"
#include "parser/StreamParserBase.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {

const WORD FIRST_PORT = 4326;
const WORD LAST_PORT = 4366;
// Datagrams thrown away at a stop at most: more than any buffer holds, a bound should a
// sender keep sending.
const int kStopDrainLimit = 65536;

// Process-wide count of receivers made; never counts down.
LONG volatile g_nReceiverCount = 0;

}  // namespace

// ---- Construction and destruction ------------------------------------------------------

CStreamReceiver::CStreamReceiver(CStreamFilter* pFilter)
    : CAMThread(nullptr),
      m_pFilter(pFilter),
      m_evInterrupt(TRUE),
      m_pAllocator(nullptr),
      m_Socket(INVALID_SOCKET),
      m_WakeSocket(INVALID_SOCKET),
      m_bSocketReleased(FALSE),
      m_bNonBlocking(FALSE),
      m_ulSocketState(STATS_SOCKET_UNBOUND),
      m_ullClosedSocketDrops(0),
      m_wPort(0),
      m_ulBoundAddress(0),
      m_bRtpRun(FALSE),
      m_bRtpNewRun(FALSE),
      m_nInstance(0),
      m_nLoopMode(0),
      m_bInitialised(FALSE),
      m_pSample(nullptr),
      m_pSampleBuffer(nullptr),
      m_lSampleSize(0),
      m_bSampleFree(TRUE),
      m_bSenderRunning(TRUE),
      m_pRecordFile(nullptr),
      m_bRecording(FALSE),
      m_pPlayBackFile(nullptr),
      m_bPlayBack(FALSE),
      m_bRecordWriteFailed(FALSE),
      m_ullRecordedBytes(0),
      m_cbRecordedAhead(0),
      m_lAudioFill(0),
      m_nModeStarts(0),
      m_nModeEnds(0),
      m_nDiscarded(0),
      m_iPreload(0),
      m_ulPreloadAt(0),
      m_bDelivering(TRUE),
      m_bStartDelivers(TRUE) {
  CSequentialAllocator* pChunkAllocator = pFilter ? pFilter->GetChunkAllocator() : nullptr;
  if (pChunkAllocator) {
    m_pAllocator = static_cast<IMemAllocatorCallbackTemp*>(pChunkAllocator);
    // The next chunk in ring order may be held downstream for ever: a request to the worker
    // ends its wait for it, so that the state changes that wait for the worker return.
    pChunkAllocator->SetWaitAbort(m_evInterrupt);
  }

  OpenSocket();
  OpenWakeSocket();

  // Port scan: the first port from 4326 to 4366 that binds; the last one tried is kept
  // even when none did.
  WORD wPort = FIRST_PORT;
  int bound;
  while ((bound = BindSocket(wPort)) != 0 && wPort < LAST_PORT) ++wPort;
  m_wPort = wPort;
  m_ulSocketState = bound == 0 ? STATS_SOCKET_BOUND : STATS_SOCKET_UNBOUND;

  m_nInstance = InterlockedIncrement(&g_nReceiverCount);
  LogMessage(MSG_SOCKET_CREATE, static_cast<int>(m_wPort));
}

CStreamReceiver::~CStreamReceiver() {
  // The socket goes first: that also ends a receive the worker may be waiting in.
  if (!m_bSocketReleased) CloseSocket();
  StopWorker();
  if (m_WakeSocket != INVALID_SOCKET) closesocket(m_WakeSocket);
  m_WakeSocket = INVALID_SOCKET;
  CSequentialAllocator* pChunkAllocator = m_pFilter ? m_pFilter->GetChunkAllocator() : nullptr;
  if (pChunkAllocator) pChunkAllocator->SetWaitAbort(nullptr);

  // Files the application left open are closed here.
  CAutoLock lock(&m_csFile);
  m_bRecording = FALSE;
  if (m_pRecordFile) std::fclose(m_pRecordFile);
  m_pRecordFile = nullptr;
  m_bPlayBack = FALSE;
  if (m_pPlayBackFile) std::fclose(m_pPlayBackFile);
  m_pPlayBackFile = nullptr;
}

// ---- Worker control ----------------------------------------------------------------------

HRESULT CStreamReceiver::Active() {
  const ReceiveOptions options = ReadOptions();
  if (!ThreadExists()) Create();
  LogMessage(MSG_ACTIVE, static_cast<int>(m_nInstance));
  if (!ThreadExists()) return E_FAIL;

  CAutoLock lock(&m_AccessLock);
  InterruptWaits();
  CallWorker(CMD_STOP);
  // The mode about to start must wait for its chunks again.
  m_evInterrupt.Reset();
  // The worker waits for its next request: the copies change while nobody reads them.
  m_Options = options;
  m_bStartDelivers = m_bDelivering.load();
  if (ThreadExists()) CallWorker(CMD_RECEIVE);
  return S_OK;
}

LONG CStreamReceiver::Inactive() {
  StopWorker();
  // The stream stopped: what is still queued is stale by the next run. The start-up drain
  // throws away 16 datagrams, all that the old 524288-byte buffer held of whole chunks; the
  // larger buffer holds far more, so it is emptied here (unless recording wants it all, or
  // it follows Load's first datagrams, still to go).
  m_bRtpRun = FALSE;
  if (m_bNonBlocking && !IsRecordingNow() && !HasPreload()) DrainQueued();
  LogMessage(MSG_INACTIVE, static_cast<int>(m_nInstance));
  return 0;
}

void CStreamReceiver::StopWorker() {
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) {
    InterruptWaits();
    CallWorker(CMD_EXIT);
    Close();
  }
  m_evInterrupt.Reset();
}

DWORD CStreamReceiver::ThreadProc() {
  for (;;) {
    DWORD dwRequest = GetRequest();
    switch (dwRequest) {
      case CMD_RECEIVE:
        Reply(0);
        if (m_pFilter && m_pFilter->IsLiveAudioMode()) {
          ProcessLiveAudio();
        } else if (m_pFilter && m_pFilter->IsWaveAudioMode()) {
          ProcessWaveAudio();
        } else if (m_nLoopMode == 0) {
          ProcessVodStream();
        } else if (m_nLoopMode == 1) {
          ProcessPullStream();
        }
        m_bRtpRun = FALSE;  // only the stream loop reads RTP
        ++m_nModeEnds;
        break;
      case CMD_STOP:
        Reply(0);
        break;
      case CMD_EXIT:
        Reply(0);
        if (!m_bSampleFree) ReleaseChunk();
        return 0;
      default:
        Reply(static_cast<DWORD>(E_NOTIMPL));
        break;
    }
  }
}

BOOL CStreamReceiver::IsRequestPending() {
  DWORD dwRequest = 0;
  return CheckRequest(&dwRequest);
}

// ---- Multicast and the socket ------------------------------------------------------------

ReceiveOptions CStreamReceiver::ReadOptions() {
  if (!m_pFilter) return ReceiveOptions();
  CAutoLock lock(m_pFilter->GetStateLock());
  return m_pFilter->GetReceiveOptions();
}

ULONG CStreamReceiver::ReceiveBufferSize() const {
  return m_Options.cbReceiveBuffer != 0 ? m_Options.cbReceiveBuffer : DEFAULT_RECEIVE_BUFFER;
}

HRESULT CStreamReceiver::SetMultiCast(ULONG ulGroup, WORD wPort) {
  const ReceiveOptions options = ReadOptions();
  BOOL bWorkerRan = ThreadExists();
  if (bWorkerRan) StopWorker();
  m_Options = options;

  // Every receiver of a group on this host gets each datagram, so the port may be shared;
  // a unicast port stays one receiver's, or its datagrams would go to only one of them.
  const BOOL bGroup = (ntohl(ulGroup) & 0xF0000000u) == 0xE0000000u;
  // A group is received on any address (the interface is the join's); unicast only on the
  // interface named.
  const ULONG ulBind = bGroup ? 0 : m_Options.ulInterface;
  {
    CAutoLock lock(&m_csSocket);
    m_Membership.Leave();
  }
  if (wPort != m_wPort || ulBind != m_ulBoundAddress) {
    if (!m_bSocketReleased) CloseSocket();
    OpenSocket();
    int result = BindSocket(wPort, bGroup, ulBind);
    m_ulSocketState = result == 0 ? STATS_SOCKET_BOUND : STATS_SOCKET_UNBOUND;
    m_ulBoundAddress = result == 0 ? ulBind : 0;
    LogMessage(MSG_NEW_PORT, static_cast<int>(wPort), result);
  }
  // The buffer is there before the first datagram.
  SetReceiveBuffer(static_cast<int>(ReceiveBufferSize()));

  HRESULT hr;
  {
    CAutoLock lock(&m_csSocket);
    hr = m_Membership.Join(m_Socket, ulGroup, m_Options.ulInterface, m_Options.sources, m_Options.bBlockSources);
  }
  if (FAILED(hr)) LogMessage(MSG_MULTICAST_ERROR);
  LogMessage(MSG_MULTICAST, static_cast<int>(static_cast<LONG>(ulGroup)), static_cast<int>(wPort),
             static_cast<int>(m_nInstance));

  m_wPort = wPort;
  if (bWorkerRan) Active();
  // A unicast port joins nothing, as it never did.
  return bGroup ? hr : S_OK;
}

void CStreamReceiver::AdoptSocket(SOCKET s, WORD wPort, ULONG ulBoundAddress, CGroupMembership* pMembership) {
  const ReceiveOptions options = ReadOptions();
  const BOOL bWorkerRan = ThreadExists();
  if (bWorkerRan) StopWorker();
  m_Options = options;
  const BOOL bJoined = pMembership->IsJoined();
  {
    // What this socket joined before is left: the taken membership is joined already, and a
    // socket that goes must leave nothing behind for one that reuses its number.
    CAutoLock lock(&m_csSocket);
    if (bJoined || s != m_Socket || m_bSocketReleased) m_Membership.Leave();
  }
  if (s != m_Socket || m_bSocketReleased) {
    if (!m_bSocketReleased) CloseSocket();
    CAutoLock lock(&m_csSocket);
    m_Socket = s;
    m_bSocketReleased = FALSE;
    m_bNonBlocking = FALSE;
    // Bound by the caller: that is what the socket is taken over for.
    m_ulSocketState = STATS_SOCKET_BOUND;
    m_ulBoundAddress = ulBoundAddress;
    m_wPort = wPort;
    LogMessage(MSG_NEW_PORT, static_cast<int>(wPort), 0);
  }
  if (bJoined) {
    CAutoLock lock(&m_csSocket);
    m_Membership = *pMembership;
    *pMembership = CGroupMembership();
    LogMessage(MSG_MULTICAST, static_cast<int>(static_cast<LONG>(m_Membership.GetGroup())), static_cast<int>(wPort),
               static_cast<int>(m_nInstance));
  }
  // The buffer the first bytes were read with already, for a socket that had another.
  SetReceiveBuffer(static_cast<int>(ReceiveBufferSize()));
  if (bWorkerRan) Active();
}

void CStreamReceiver::SetPreload(const std::string& datagrams, const std::vector<int>& lengths) {
  m_strPreload = datagrams;
  m_PreloadLengths = lengths;
  m_iPreload = 0;
  m_ulPreloadAt = 0;
  m_Counters.firstBytes.Add(lengths.size());
}

int CStreamReceiver::TakePreloaded(BYTE* pBuffer) {
  const int cb = m_PreloadLengths[m_iPreload++];
  std::memcpy(pBuffer, m_strPreload.data() + m_ulPreloadAt, size_t(cb));
  m_ulPreloadAt += size_t(cb);
  if (!HasPreload()) {
    // Handed on: the memory goes.
    std::string().swap(m_strPreload);
    std::vector<int>().swap(m_PreloadLengths);
    m_iPreload = 0;
    m_ulPreloadAt = 0;
  }
  return cb;
}

BOOL CStreamReceiver::HoldPreload() {
  if (!HasPreload() || m_bStartDelivers) return FALSE;
  ++m_nModeStarts;
  // The request event stays set until the reply: waiting on it is seeing the request.
  while (!IsRequestPending()) WaitForSingleObject(GetRequestHandle(), INFINITE);
  return TRUE;
}

void CStreamReceiver::ReleaseSocket() {
  LogMessage(MSG_RELEASE_SOCKET, static_cast<int>(m_nInstance));
  if (ThreadExists()) StopWorker();
  {
    CAutoLock lock(&m_csSocket);
    m_Membership.Leave();
  }
  if (!m_bSocketReleased) CloseSocket();
  m_bSocketReleased = TRUE;
  m_ulSocketState = STATS_SOCKET_RELEASED;
  m_wPort = 0;
  m_ulBoundAddress = 0;
}

void CStreamReceiver::OpenSocket() {
  CAutoLock lock(&m_csSocket);
  m_Socket = socket(AF_INET, SOCK_DGRAM, 0);
  m_bSocketReleased = FALSE;
  m_bNonBlocking = FALSE;
}

void CStreamReceiver::OpenWakeSocket() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return;
  SOCKADDR_IN address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int cbAddress = sizeof address;
  u_long ulNonBlocking = 1;
  if (bind(s, reinterpret_cast<const SOCKADDR*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<SOCKADDR*>(&address), &cbAddress) != 0 ||
      ioctlsocket(s, static_cast<LONG>(FIONBIO), &ulNonBlocking) != 0) {
    closesocket(s);
    return;
  }
  m_WakeAddress = address;
  m_WakeSocket = s;
}

void CStreamReceiver::WakeStreamLoop() {
  if (m_WakeSocket == INVALID_SOCKET) return;
  const char cWake = 0;
  // A full queue holds a wake already.
  sendto(m_WakeSocket, &cWake, 1, 0, reinterpret_cast<const SOCKADDR*>(&m_WakeAddress), sizeof m_WakeAddress);
}

void CStreamReceiver::CloseSocket() {
  CAutoLock lock(&m_csSocket);
  // What the system dropped for this socket goes with it; it is kept for the statistics.
  ULONGLONG ullDrops = 0;
  if (SocketDrops(&ullDrops)) m_ullClosedSocketDrops += ullDrops;
  if (m_Socket != INVALID_SOCKET) closesocket(m_Socket);
  m_Socket = INVALID_SOCKET;
  m_bSocketReleased = TRUE;
}

int CStreamReceiver::BindSocket(WORD wPort, BOOL bShared, ULONG ulAddress) {
  if (bShared) {
    CAutoLock lock(&m_csSocket);
    BOOL bReuse = TRUE;
    setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bReuse), sizeof bReuse);
  }
  SOCKADDR_IN address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ulAddress != 0 ? ulAddress : htonl(INADDR_ANY);
  address.sin_port = htons(wPort);
  CAutoLock lock(&m_csSocket);
  return bind(m_Socket, reinterpret_cast<const SOCKADDR*>(&address), sizeof address) == 0 ? 0 : SOCKET_ERROR;
}

void CStreamReceiver::SetNonBlocking() {
  CAutoLock lock(&m_csSocket);
  u_long ulNonBlocking = 1;
  if (ioctlsocket(m_Socket, static_cast<LONG>(FIONBIO), &ulNonBlocking) == 0) m_bNonBlocking = TRUE;
}

void CStreamReceiver::SetReceiveBuffer(int cbBuffer) {
  CAutoLock lock(&m_csSocket);
  setsockopt(m_Socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&cbBuffer), sizeof cbBuffer);
}

int CStreamReceiver::ReceiveDatagram(BYTE* pBuffer, int cbLimit) {
  CAutoLock lock(&m_csSocket);
  if (m_Socket == INVALID_SOCKET) return SOCKET_ERROR;
  SOCKADDR_IN from;
  int cbFrom = sizeof from;
  return recvfrom(m_Socket, reinterpret_cast<char*>(pBuffer), cbLimit, 0, reinterpret_cast<SOCKADDR*>(&from), &cbFrom);
}

int CStreamReceiver::TakeDatagram(BYTE* pBuffer, int cbLimit) {
  int cbReceived = ReceiveDatagram(pBuffer, cbLimit);
  if (cbReceived > 0) {
    m_Counters.datagrams.Add();
    m_Counters.bytes.Add(static_cast<ULONGLONG>(cbReceived));
  } else if (cbReceived == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
    m_Counters.tooLong.Add();
  }
  return cbReceived;
}

void CStreamReceiver::DiscardDatagrams(int nReceives, CStatCounter* pCounter) {
  for (int i = 0; i < nReceives; ++i) {
    const int cbReceived = ReceiveDatagram(m_DiscardBuffer, DISCARD_BUFFER_SIZE);
    if (cbReceived != SOCKET_ERROR) {
      ++m_nDiscarded;
      pCounter->Add();
      // Thrown away, but not missing from the sequence.
      if (m_bRtpRun && cbReceived > 0 && cbReceived <= CHUNK_SIZE)
        m_Rtp.Push(m_DiscardBuffer, ULONG(cbReceived), GetTickCount(), FALSE);
    } else if (WSAGetLastError() == WSAEMSGSIZE) {
      m_Counters.tooLong.Add();
    }
  }
}

BOOL CStreamReceiver::SocketDrops(ULONGLONG* pullDrops) {
#ifdef SO_RXQ_OVFL
  // Our socket layer answers this option with the socket's drop count.
  if (m_Socket == INVALID_SOCKET) return FALSE;
  DWORD dwDrops = 0;
  int cbDrops = sizeof dwDrops;
  if (getsockopt(m_Socket, SOL_SOCKET, SO_RXQ_OVFL, reinterpret_cast<char*>(&dwDrops), &cbDrops) != 0) return FALSE;
  *pullDrops = dwDrops;
  return TRUE;
#else
  // WinSock keeps no such count.
  (void)pullDrops;
  return FALSE;
#endif
}

BOOL CStreamReceiver::ReadKernelDrops(ULONGLONG* pullDrops) {
  CAutoLock lock(&m_csSocket);
#ifdef SO_RXQ_OVFL
  ULONGLONG ullOpen = 0;
  SocketDrops(&ullOpen);
  *pullDrops = m_ullClosedSocketDrops + ullOpen;
  return TRUE;
#else
  (void)pullDrops;
  return FALSE;
#endif
}

void CStreamReceiver::DrainQueued() {
  for (int i = 0; i < kStopDrainLimit; ++i) {
    if (ReceiveDatagram(m_DiscardBuffer, DISCARD_BUFFER_SIZE) != SOCKET_ERROR) {
      m_Counters.drained.Add();
    } else if (WSAGetLastError() != WSAEMSGSIZE) {
      return;  // nothing more queued (or no socket)
    }
  }
}

ULONG CStreamReceiver::GetSocketBuffer() {
  CAutoLock lock(&m_csSocket);
  if (m_Socket == INVALID_SOCKET || m_bSocketReleased) return 0;
  int cbBuffer = 0;
  int cbValue = sizeof cbBuffer;
  if (getsockopt(m_Socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&cbBuffer), &cbValue) != 0 || cbBuffer < 0)
    return 0;
  return static_cast<ULONG>(cbBuffer);
}

BOOL CStreamReceiver::WaitForDatagram() {
  // A non-blocking receive returns at once anyway.
  if (m_bNonBlocking) return TRUE;
  // A blocking receive would not see a stop or exit request, so wait for readability in
  // short steps and look for requests in between.
  for (;;) {
    if (IsRequestPending()) return FALSE;
    CAutoLock lock(&m_csSocket);
    if (m_Socket == INVALID_SOCKET) return FALSE;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_Socket, &readable);
    timeval timeout;
    timeout.tv_sec = 0;
    timeout.tv_usec = 20000;
    int result = select(static_cast<int>(m_Socket) + 1, &readable, nullptr, nullptr, &timeout);
    if (result > 0) return TRUE;
    if (result < 0) return FALSE;
  }
}

BOOL CStreamReceiver::WaitForDatagramOrTimeout(DWORD dwMilliseconds) {
  SOCKET s;
  {
    CAutoLock lock(&m_csSocket);
    s = m_Socket;
  }
  // Not under the socket lock, which the statistics take, for a wait that may be long. A
  // socket closed meanwhile fails the wait, or is closed by the destructor, whose stop
  // request wakes the wait.
  fd_set readable;
  FD_ZERO(&readable);
  if (s != INVALID_SOCKET) FD_SET(s, &readable);
  if (m_WakeSocket != INVALID_SOCKET) FD_SET(m_WakeSocket, &readable);
  if (s == INVALID_SOCKET && m_WakeSocket == INVALID_SOCKET) {
    Sleep(dwMilliseconds);
    return TRUE;
  }
  const SOCKET highest = s == INVALID_SOCKET || (m_WakeSocket != INVALID_SOCKET && m_WakeSocket > s) ? m_WakeSocket : s;
  timeval timeout;
  timeout.tv_sec = static_cast<long>(dwMilliseconds / 1000);
  timeout.tv_usec = static_cast<long>(dwMilliseconds % 1000) * 1000;
  const int result = select(static_cast<int>(highest) + 1, &readable, nullptr, nullptr, &timeout);
  if (result < 0) {
    // A failed wait falls back to the plain pause, never longer than the loop's short one.
    Sleep(dwMilliseconds < 5 ? dwMilliseconds : 5);
    return TRUE;
  }
  if (m_WakeSocket != INVALID_SOCKET && FD_ISSET(m_WakeSocket, &readable)) {
    // Bounded: anyone on the host can send to the port.
    char wake[16];
    for (int i = 0; i < 64 && recv(m_WakeSocket, wake, static_cast<int>(sizeof wake), 0) >= 0; ++i) {
    }
  }
  return s != INVALID_SOCKET && FD_ISSET(s, &readable);
}

// ---- Chunks --------------------------------------------------------------------------------

HRESULT CStreamReceiver::AcquireChunk() {
  if (!m_pAllocator) return E_POINTER;
  IMediaSample* pSample = nullptr;
  HRESULT hr = m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0);
  if (FAILED(hr) || !pSample) return FAILED(hr) ? hr : E_FAIL;
  m_pSample = pSample;
  m_pSample->GetPointer(&m_pSampleBuffer);
  m_lSampleSize = m_pSample->GetSize();
  m_bSampleFree = FALSE;
  return S_OK;
}

void CStreamReceiver::ReleaseChunk() {
  if (m_pSample) m_pSample->Release();
  m_pSample = nullptr;
  m_pSampleBuffer = nullptr;
  m_lSampleSize = 0;
  m_bSampleFree = TRUE;
}

LONG CStreamReceiver::FreeChunkCount() {
  LONG lFree = 0;
  if (m_pAllocator) m_pAllocator->GetFreeCount(&lFree);
  return lFree;
}

BOOL CStreamReceiver::IsPoolCommitted() {
  CSequentialAllocator* pChunkAllocator = m_pFilter ? m_pFilter->GetChunkAllocator() : nullptr;
  return pChunkAllocator && pChunkAllocator->IsCommitted();
}

void CStreamReceiver::HandOn(IMediaSample* pChunk) {
  m_Counters.chunks.Add();
  m_pFilter->ReceiveChunk(pChunk);
}

void CStreamReceiver::RequestPause() {
  m_Counters.pauses.Add();
  m_pFilter->Vod_TempPause();
}

void CStreamReceiver::RequestContinue() {
  m_Counters.continues.Add();
  m_pFilter->Vod_Continue();
}
