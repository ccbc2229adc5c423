#include "receiver/StreamReceiver.h"

#include <cstring>

#include "delivery/SequentialAllocator.h"
#include "parser/StreamParserBase.h"
#include "receiver/ChunkAssembler.h"
#include "filter/StreamFilter.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {

const WORD FIRST_PORT = 4326;
const WORD LAST_PORT = 4366;

// Process-wide count of receivers made; never counts down.
LONG volatile g_nReceiverCount = 0;

}  // namespace

// ---- Construction and destruction ------------------------------------------------------

CStreamReceiver::CStreamReceiver(CStreamFilter* pFilter)
    : CAMThread(nullptr),
      m_pFilter(pFilter),
      m_pAllocator(nullptr),
      m_Socket(INVALID_SOCKET),
      m_bSocketReleased(FALSE),
      m_bNonBlocking(FALSE),
      m_wPort(0),
      m_mreq(),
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
      m_lAudioFill(0),
      m_nModeStarts(0),
      m_nDiscarded(0) {
  CSequentialAllocator* pChunkAllocator = pFilter ? pFilter->GetChunkAllocator() : nullptr;
  if (pChunkAllocator) m_pAllocator = static_cast<IMemAllocatorCallbackTemp*>(pChunkAllocator);

  OpenSocket();

  // Port scan: the first port from 4326 to 4366 that binds; the last one tried is kept
  // even when none did.
  WORD wPort = FIRST_PORT;
  while (BindSocket(wPort) != 0 && wPort < LAST_PORT) ++wPort;
  m_wPort = wPort;

  std::memset(&m_mreq, 0, sizeof m_mreq);
  m_nInstance = InterlockedIncrement(&g_nReceiverCount);
  LogMessage(MSG_SOCKET_CREATE, static_cast<int>(m_wPort));
}

CStreamReceiver::~CStreamReceiver() {
  // The socket goes first: that also ends a receive the worker may be waiting in.
  if (!m_bSocketReleased) CloseSocket();
  StopWorker();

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
  if (!ThreadExists()) Create();
  LogMessage(MSG_ACTIVE, static_cast<int>(m_nInstance));
  if (!ThreadExists()) return E_FAIL;

  CAutoLock lock(&m_AccessLock);
  CallWorker(CMD_STOP);
  if (ThreadExists()) CallWorker(CMD_RECEIVE);
  return S_OK;
}

LONG CStreamReceiver::Inactive() {
  StopWorker();
  LogMessage(MSG_INACTIVE, static_cast<int>(m_nInstance));
  return 0;
}

void CStreamReceiver::StopWorker() {
  CAutoLock lock(&m_AccessLock);
  if (!ThreadExists()) return;
  CallWorker(CMD_EXIT);
  Close();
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

void CStreamReceiver::SetMultiCast(ULONG ulGroup, WORD wPort) {
  BOOL bWorkerRan = ThreadExists();
  if (bWorkerRan) StopWorker();

  if (wPort != m_wPort) {
    if (!m_bSocketReleased) CloseSocket();
    OpenSocket();
    int result = BindSocket(wPort);
    LogMessage(MSG_NEW_PORT, static_cast<int>(wPort), result);
  } else {
    // Fails harmlessly when no group was joined.
    CAutoLock lock(&m_csSocket);
    setsockopt(m_Socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&m_mreq), sizeof m_mreq);
  }

  std::memset(&m_mreq, 0, sizeof m_mreq);
  m_mreq.imr_multiaddr.s_addr = ulGroup;
  m_mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  int joined;
  {
    CAutoLock lock(&m_csSocket);
    joined = setsockopt(m_Socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m_mreq), sizeof m_mreq);
  }
  if (joined != 0) LogMessage(MSG_MULTICAST_ERROR);
  LogMessage(MSG_MULTICAST, static_cast<int>(static_cast<LONG>(ulGroup)), static_cast<int>(wPort),
             static_cast<int>(m_nInstance));

  m_wPort = wPort;
  if (bWorkerRan) Active();
}

void CStreamReceiver::ReleaseSocket() {
  LogMessage(MSG_RELEASE_SOCKET, static_cast<int>(m_nInstance));
  if (ThreadExists()) StopWorker();
  {
    CAutoLock lock(&m_csSocket);
    setsockopt(m_Socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&m_mreq), sizeof m_mreq);
  }
  if (!m_bSocketReleased) CloseSocket();
  m_bSocketReleased = TRUE;
  m_wPort = 0;
}

void CStreamReceiver::OpenSocket() {
  CAutoLock lock(&m_csSocket);
  m_Socket = socket(AF_INET, SOCK_DGRAM, 0);
  m_bSocketReleased = FALSE;
  m_bNonBlocking = FALSE;
}

void CStreamReceiver::CloseSocket() {
  CAutoLock lock(&m_csSocket);
  if (m_Socket != INVALID_SOCKET) closesocket(m_Socket);
  m_Socket = INVALID_SOCKET;
  m_bSocketReleased = TRUE;
}

int CStreamReceiver::BindSocket(WORD wPort) {
  SOCKADDR_IN address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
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

void CStreamReceiver::DiscardDatagrams(int nReceives) {
  for (int i = 0; i < nReceives; ++i) {
    if (ReceiveDatagram(m_DiscardBuffer, DISCARD_BUFFER_SIZE) != SOCKET_ERROR) ++m_nDiscarded;
  }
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

// ---- The stream loop -----------------------------------------------------------------------

void CStreamReceiver::ProcessVodStream() {
  SetNonBlocking();
  SetReceiveBuffer(524288);
  CChunkAssembler assembler;
  if (!assembler.Init(CHUNK_SIZE)) return;
  // Datagrams queued from before this start are stale, unless they are being recorded.
  if (!IsRecordingNow()) DiscardDatagrams(16);
  BOOL bAccepting = TRUE;
  LONG nUpCount = 0;
  LONG nDownCount = 0;
  ++m_nModeStarts;

  for (;;) {
    Sleep(5);
    if (IsRequestPending()) return;

    // Flow control on the free chunks: drop datagrams while too few are free, and ask the
    // sender to pause and continue.
    if (!m_pFilter->IsTimeBaseAdjust() && !IsPlayingBack()) {
      LONG lFree = FreeChunkCount();
      if (lFree < 4) {
        LogMessage(MSG_FREE_BELOW_4);
        bAccepting = FALSE;
        DiscardDatagrams(1);
        continue;
      }
      if (lFree > 30) {
        bAccepting = TRUE;
      } else if (!bAccepting) {
        DiscardDatagrams(1);
        continue;
      }
      if (lFree < 12 && m_bSenderRunning) {
        m_pFilter->Vod_TempPause();
        LogMessage(MSG_TEMP_PAUSE);
        m_bSenderRunning = FALSE;
      } else if (lFree > 30 && !m_bSenderRunning) {
        m_pFilter->Vod_Continue();
        LogMessage(MSG_CONTINUE);
        m_bSenderRunning = TRUE;
      }
    }

    if (m_bSampleFree) {
      if (FAILED(AcquireChunk())) {
        LogMessage(MSG_GETBUFFER_FAILED);
        return;
      }
      // Time-base mode: instead of pausing the sender, shift the parser's time base on
      // the fourth acquisition that found plenty (or few) chunks free since the last
      // shift the same way.
      if (m_pFilter->IsTimeBaseAdjust() && !IsPlayingBack()) {
        LONG lFree = FreeChunkCount();
        if (lFree >= 38) {
          if (++nUpCount > 3) {
            m_pFilter->AdjustTimeBase(-2);
            nUpCount = 0;
          }
        } else if (lFree < 34) {
          if (++nDownCount > 3) {
            m_pFilter->AdjustTimeBase(2);
            nDownCount = 0;
          }
        }
      }
    }
    // Playback with plenty free: the chunk comes from the file straight away. When the
    // recording holds no whole chunk more, the pass goes on to the network instead, so that
    // the live stream goes on being recorded and the recording grows for playback to read.
    if (IsPlayingBack() && FreeChunkCount() >= 37 && ReadPlayBack(m_pSampleBuffer) == CHUNK_SIZE) {
      m_pFilter->ReceiveChunk(m_pSample);
      ReleaseChunk();
      continue;
    }

    // Received in place: a whole chunk lands directly in the chunk buffer.
    int cbReceived = ReceiveDatagram(m_pSampleBuffer, CHUNK_SIZE);
    if (cbReceived == SOCKET_ERROR || cbReceived == 0) continue;

    BOOL bAssembled = FALSE;
    if (cbReceived < CHUNK_SIZE) {
      assembler.Append(m_pSampleBuffer, static_cast<ULONG>(cbReceived));
      const BYTE* pChunk = assembler.GetChunk();
      if (!pChunk) continue;
      std::memcpy(m_pSampleBuffer, pChunk, CHUNK_SIZE);
      bAssembled = TRUE;
    }
    WriteRecord(m_pSampleBuffer);
    DeliverChunk(m_pSample, m_pSampleBuffer);
    if (bAssembled) assembler.Consume();
  }
}

void CStreamReceiver::ProcessPullStream() {
  ++m_nModeStarts;
  for (;;) {
    Sleep(10);
    if (IsRequestPending()) return;

    LONG lFree = FreeChunkCount();
    if (lFree < 12 && m_bSenderRunning) {
      m_bSenderRunning = FALSE;
    } else if (lFree > 30 && !m_bSenderRunning) {
      m_bSenderRunning = TRUE;
    }
    if (lFree <= 36) continue;

    m_pFilter->Vod_RequestData(1, 1, 0, CHUNK_SIZE);
    if (m_bSampleFree && FAILED(AcquireChunk())) return;

    if (!WaitForDatagram()) continue;
    int cbReceived = ReceiveDatagram(m_pSampleBuffer, m_lSampleSize);
    if (cbReceived == SOCKET_ERROR || cbReceived == 0) continue;
    // One datagram is one chunk here, whatever its length.
    m_pFilter->ReceiveChunk(m_pSample);
    ReleaseChunk();
  }
}

void CStreamReceiver::DeliverChunk(IMediaSample* pSample, BYTE* pBuffer) {
  LONG lCount = CHUNK_SIZE;
  if (IsPlayingBack()) {
    lCount = ReadPlayBack(pBuffer);
    // Playback ended meanwhile: the chunk keeps the bytes it has.
    if (lCount < 0) lCount = CHUNK_SIZE;
  }
  // A part chunk from the file is not handed on; the window lets go with it.
  if (lCount == CHUNK_SIZE) {
    m_pFilter->ReceiveChunk(pSample);
  } else {
    m_pFilter->SkipChunk(pSample);
  }
  pSample->Release();
  if (pSample == m_pSample) {
    m_pSample = nullptr;
    m_pSampleBuffer = nullptr;
    m_lSampleSize = 0;
  }
  m_bSampleFree = TRUE;
}

// ---- Record and playback -------------------------------------------------------------------

void CStreamReceiver::StartRecord(const char* pszPath) {
  {
    CAutoLock lock(&m_csFile);
    if (!m_bRecording && pszPath) {
      FILE* pFile = std::fopen(pszPath, "wb");
      if (pFile) {
        m_pRecordFile = pFile;
        m_bRecording = TRUE;
      }
    }
  }
  if (m_pFilter) m_pFilter->SetRecordPath(pszPath);
}

void CStreamReceiver::StopRecord() {
  {
    CAutoLock lock(&m_csFile);
    if (m_bRecording) {
      m_bRecording = FALSE;
      if (m_pRecordFile) std::fclose(m_pRecordFile);
      m_pRecordFile = nullptr;
    }
  }
  if (m_pFilter) m_pFilter->SetRecordPath(nullptr);
}

LONG CStreamReceiver::PlayBackRecord(float fPosition) {
  LogMessage(MSG_PLAYBACK_RECORD, static_cast<double>(fPosition));
  // Written so that not-a-number fails too.
  if (fPosition > 1.0f || !(fPosition >= 0.0f)) return 2;

  CAutoLock lock(&m_csFile);
  if (!m_pRecordFile) return 3;
  // What has been recorded so far, including what the writer still buffers.
  ULONG ulSize = static_cast<ULONG>(std::ftell(m_pRecordFile));
  ULONG ulPosition = static_cast<ULONG>(static_cast<double>(ulSize) * static_cast<double>(fPosition));

  if (m_pPlayBackFile) std::fclose(m_pPlayBackFile);
  m_pPlayBackFile = nullptr;
  m_bPlayBack = FALSE;

  const char* pszPath = m_pFilter ? m_pFilter->GetRecordPath() : nullptr;
  FILE* pFile = pszPath ? std::fopen(pszPath, "rb") : nullptr;
  if (pFile) {
    m_pPlayBackFile = pFile;
    std::fseek(m_pPlayBackFile, static_cast<long>(ulPosition), SEEK_SET);
    m_bPlayBack = TRUE;
  }
  return 0;
}

void CStreamReceiver::ClosePlayBack() {
  CAutoLock lock(&m_csFile);
  m_bPlayBack = FALSE;
  if (m_pPlayBackFile) std::fclose(m_pPlayBackFile);
  m_pPlayBackFile = nullptr;
}

BOOL CStreamReceiver::IsRecordingNow() {
  CAutoLock lock(&m_csFile);
  return m_bRecording;
}

BOOL CStreamReceiver::IsPlayingBack() {
  CAutoLock lock(&m_csFile);
  return m_bPlayBack;
}

void CStreamReceiver::WriteRecord(const BYTE* pChunk) {
  CAutoLock lock(&m_csFile);
  if (!m_bRecording || !m_pRecordFile) return;
  std::fwrite(pChunk, 1, CHUNK_SIZE, m_pRecordFile);
  // Passed on at once, so that playback can read it behind the live stream.
  std::fflush(m_pRecordFile);
}

LONG CStreamReceiver::ReadPlayBack(BYTE* pChunk) {
  CAutoLock lock(&m_csFile);
  if (!m_bPlayBack || !m_pPlayBackFile) return -1;
  LONG lCount = static_cast<LONG>(std::fread(pChunk, 1, CHUNK_SIZE, m_pPlayBackFile));
  if (lCount > 0 && lCount < CHUNK_SIZE) {
    // Not recorded yet: read these bytes again, with more behind them, later on.
    std::fseek(m_pPlayBackFile, -static_cast<long>(lCount), SEEK_CUR);
  } else if (lCount == 0) {
    // The end-of-file mark would keep later reads from seeing the recording grow.
    std::clearerr(m_pPlayBackFile);
  }
  return lCount;
}
