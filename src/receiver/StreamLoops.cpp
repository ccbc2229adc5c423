// The receiver's two MPEG receive loops: the stream loop, which takes what the sender
// pushes, gathers short datagrams into chunks and applies flow control, and the pull loop,
// which asks the application for every chunk.
#include <cstring>

#include "filter/StreamFilter.h"
#include "receiver/ChunkAssembler.h"
#include "receiver/StreamReceiver.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {

// A partly gathered chunk is handed on after this long with nothing arriving: the end of a
// stream, or a sender paused for long, would otherwise keep its last packets back for good.
// Far longer than the gaps between the datagrams of a running stream (1316-byte datagrams
// of a 64 kbit/s stream come every 165 ms) and than a sender's short stops, so that a part
// chunk stays the exception; short enough that the last pictures follow at once.
const DWORD kQuietMilliseconds = 500;

// The stream loop's pace while a pass may have something to do without a datagram: a chunk
// to acquire, a sender to continue, playback, RTP datagrams held for a gap.
const DWORD kPaceMilliseconds = 5;

}  // namespace

void CStreamReceiver::ProcessVodStream() {
  SetNonBlocking();
  SetReceiveBuffer(static_cast<int>(ReceiveBufferSize()));
  CChunkAssembler assembler;
  if (!assembler.Init(CHUNK_SIZE)) return;
  if (HoldPreload()) return;
  // RTP: the sequence starts again with the run, as the assembler does; Load's first
  // datagrams, which go first, are its start.
  m_bRtpRun = m_Options.bRtp && m_Rtp.Init(CHUNK_SIZE, &m_Counters.rtp);
  m_bRtpNewRun = FALSE;
  // Datagrams queued from before this start are stale, unless they are being recorded, or
  // they follow Load's first bytes, which go first.
  if (!IsRecordingNow() && !HasPreload()) DiscardDatagrams(16, &m_Counters.drained);
  BOOL bAccepting = TRUE;
  LONG nUpCount = 0;
  LONG nDownCount = 0;
  ++m_nModeStarts;
  DWORD dwLastDatagram = GetTickCount();
  BOOL bPartialDue = FALSE;  // the assembler holds bytes that came after the last hand-on
  m_cbRecordedAhead = 0;

  // The pause comes only after a pass that found nothing to do (or only dropped): while
  // datagrams keep arriving, passes follow one another, so the loop keeps up with the data
  // path's own speed instead of a fixed number of datagrams a second, and flow control sees
  // the free count fall when downstream is the slower part.
  // After a pass that found no datagram, the pause ends early when one arrives; after a
  // pass that only dropped, it is the whole 5 ms, so that downstream gets its time to free
  // chunks. An idle pass that cannot find anything else to do waits longer (see
  // IdleWaitMilliseconds), as the passes it leaves out would do nothing.
  BOOL bIdle = TRUE;
  BOOL bDropped = FALSE;
  for (;;) {
    // Whether the socket may hold a datagram: not after a wait that ended without one.
    BOOL bQueued = TRUE;
    if (bIdle && bDropped) {
      Sleep(kPaceMilliseconds);
    } else if (bIdle) {
      bQueued = WaitForDatagramOrTimeout(IdleWaitMilliseconds(assembler, bAccepting, bPartialDue, dwLastDatagram));
    }
    bIdle = TRUE;
    bDropped = FALSE;
    if (IsRequestPending()) return;
    if (bPartialDue && GetTickCount() - dwLastDatagram >= kQuietMilliseconds && !IsPlayingBack() &&
        HandOnPartial(&assembler))
      bPartialDue = FALSE;

    // Flow control on the free chunks: drop datagrams while too few are free, and ask the
    // sender to pause and continue.
    if (!m_pFilter->IsTimeBaseAdjust() && !IsPlayingBack()) {
      LONG lFree = FreeChunkCount();
      if (lFree < 4 && !IsPoolCommitted()) {
        // Not a shortage: a pool that is not committed counts nothing free, and GetBuffer
        // would fail. Dropping here would go on for ever.
        LogMessage(MSG_GETBUFFER_FAILED);
        return;
      }
      if (lFree < 4) {
        LogMessage(MSG_FREE_BELOW_4);
        bAccepting = FALSE;
        DiscardDatagrams(1, &m_Counters.flowDropped);
        bDropped = TRUE;
        continue;
      }
      if (lFree > 30) {
        bAccepting = TRUE;
      } else if (!bAccepting) {
        DiscardDatagrams(1, &m_Counters.flowDropped);
        bDropped = TRUE;
        continue;
      }
      if (lFree < 12 && m_bSenderRunning) {
        RequestPause();
        LogMessage(MSG_TEMP_PAUSE);
        m_bSenderRunning = FALSE;
      } else if (lFree > 30 && !m_bSenderRunning) {
        RequestContinue();
        LogMessage(MSG_CONTINUE);
        m_bSenderRunning = TRUE;
      }
    }

    if (m_bSampleFree) {
      if (FAILED(AcquireChunk())) {
        // An interrupt ended the wait: not a failure, a request comes next.
        if (!IsInterrupted()) LogMessage(MSG_GETBUFFER_FAILED);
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
      HandOn(m_pSample);
      ReleaseChunk();
      bIdle = FALSE;
      continue;
    }

    if (m_bRtpRun) {
      // The payloads, in order, go through the assembler whatever their length.
      const BOOL bChunk = TakeRtpChunk(assembler, bQueued || HasPreload(), &bIdle);
      if (!bIdle) {
        dwLastDatagram = GetTickCount();
        bPartialDue = TRUE;
      }
      if (!bChunk) continue;
      std::memcpy(m_pSampleBuffer, assembler.GetChunk(), CHUNK_SIZE);
      WriteChunkRecord();
      // A sender that restarted: the stream downstream starts again too.
      if (m_bRtpNewRun) m_pFilter->MarkDiscontinuity();
      m_bRtpNewRun = FALSE;
      DeliverChunk(m_pSample, m_pSampleBuffer);
      assembler.Consume();
      bIdle = FALSE;
      continue;
    }

    if (!bQueued && !HasPreload()) continue;
    // Received in place: a whole chunk lands directly in the chunk buffer.
    int cbReceived = HasPreload() ? TakePreloaded(m_pSampleBuffer) : TakeDatagram(m_pSampleBuffer, CHUNK_SIZE);
    if (cbReceived == SOCKET_ERROR || cbReceived == 0) continue;
    bIdle = FALSE;
    dwLastDatagram = GetTickCount();

    BOOL bAssembled = FALSE;
    if (cbReceived < CHUNK_SIZE) {
      assembler.Append(m_pSampleBuffer, static_cast<ULONG>(cbReceived));
      bPartialDue = TRUE;
      const BYTE* pChunk = assembler.GetChunk();
      if (!pChunk) continue;
      std::memcpy(m_pSampleBuffer, pChunk, CHUNK_SIZE);
      bAssembled = TRUE;
    }
    WriteChunkRecord();
    DeliverChunk(m_pSample, m_pSampleBuffer);
    if (bAssembled) assembler.Consume();
  }
}

DWORD CStreamReceiver::IdleWaitMilliseconds(const CChunkAssembler& assembler, BOOL bAccepting, BOOL bPartialDue,
                                            DWORD dwLastDatagram) {
  // What an idle pass can do without a datagram, and why none of it can be due before the
  // time returned:
  // - a request: InterruptWaits wakes the wait before the request is posted, so from then
  //   until the request is served the loop keeps to the short pace, which sees it;
  // - playback: it wakes the wait as it starts;
  // - acquiring a chunk: the long wait needs one held;
  // - flow control: with datagrams accepted, the sender running and 12 or more chunks free,
  //   nothing in it can happen before the loop takes a chunk itself, since only the loop
  //   takes chunks while it runs and downstream only gives them back (the time-base mode
  //   does no flow control; that mode is only ever switched on);
  // - RTP datagrams held for a gap are handed on after their time: none may be held;
  // - the partly gathered chunk goes after the quiet time: the wait ends then.
  if (m_WakeSocket == INVALID_SOCKET || IsInterrupted() || m_bSampleFree || HasPreload() || IsPlayingBack())
    return kPaceMilliseconds;
  if (m_bRtpRun && m_Rtp.HeldCount() > 0) return kPaceMilliseconds;
  if (!m_pFilter->IsTimeBaseAdjust() && !(bAccepting && m_bSenderRunning && FreeChunkCount() >= 12))
    return kPaceMilliseconds;
  DWORD dwWait = m_dwLongestIdleWait;
  if (bPartialDue && assembler.GetFill() > 0) {
    const DWORD dwQuiet = GetTickCount() - dwLastDatagram;
    if (dwQuiet >= kQuietMilliseconds) return kPaceMilliseconds;
    if (kQuietMilliseconds - dwQuiet < dwWait) dwWait = kQuietMilliseconds - dwQuiet;
  }
  return dwWait;
}

void CStreamReceiver::WriteChunkRecord() {
  // Bytes handed back after a part chunk were recorded with it.
  const ULONG cbAhead = m_cbRecordedAhead < ULONG(CHUNK_SIZE) ? m_cbRecordedAhead : ULONG(CHUNK_SIZE);
  m_cbRecordedAhead -= cbAhead;
  WriteRecord(m_pSampleBuffer + cbAhead, CHUNK_SIZE - LONG(cbAhead));
}

BOOL CStreamReceiver::MoveRtpPayloads(CChunkAssembler& assembler) {
  const BYTE* pPayload = nullptr;
  ULONG cbPayload = 0;
  BOOL bNewRun = FALSE;
  // Below one chunk before each payload, and each payload shorter than a chunk: the
  // assembler never refuses one.
  while (!assembler.GetChunk() && m_Rtp.Next(&pPayload, &cbPayload, &bNewRun)) {
    if (bNewRun) m_bRtpNewRun = TRUE;
    assembler.Append(pPayload, cbPayload);
  }
  return assembler.GetChunk() != nullptr;
}

BOOL CStreamReceiver::TakeRtpChunk(CChunkAssembler& assembler, BOOL bQueued, BOOL* pbIdle) {
  if (MoveRtpPayloads(assembler)) return TRUE;
  // Load's first datagrams come first, in one sequence with what the socket holds.
  const int cbReceived = HasPreload() ? TakePreloaded(m_RtpDatagram)
                         : bQueued    ? TakeDatagram(m_RtpDatagram, CHUNK_SIZE)
                                      : SOCKET_ERROR;
  const DWORD dwNow = GetTickCount();
  if (cbReceived > 0) {
    *pbIdle = FALSE;
    m_Rtp.Push(m_RtpDatagram, static_cast<ULONG>(cbReceived), dwNow);
  } else {
    m_Rtp.Tick(dwNow);
  }
  return MoveRtpPayloads(assembler);
}

void CStreamReceiver::ProcessPullStream() {
  if (HoldPreload()) return;
  ++m_nModeStarts;
  for (;;) {
    Sleep(10);
    if (IsRequestPending()) return;

    LONG lFree = FreeChunkCount();
    // An uncommitted pool counts nothing free; GetBuffer would fail, so end as it would.
    if (lFree <= 36 && !IsPoolCommitted()) return;
    if (lFree < 12 && m_bSenderRunning) {
      m_bSenderRunning = FALSE;
    } else if (lFree > 30 && !m_bSenderRunning) {
      m_bSenderRunning = TRUE;
    }
    if (lFree <= 36) continue;
    // Load's first datagrams were asked for already.
    if (HasPreload()) {
      if (m_bSampleFree && FAILED(AcquireChunk())) return;
      TakePreloaded(m_pSampleBuffer);
      HandOn(m_pSample);
      ReleaseChunk();
      continue;
    }

    m_Counters.dataRequests.Add();
    m_pFilter->Vod_RequestData(1, 1, 0, CHUNK_SIZE);
    if (m_bSampleFree && FAILED(AcquireChunk())) return;

    if (!WaitForDatagram()) continue;
    int cbReceived = TakeDatagram(m_pSampleBuffer, m_lSampleSize);
    if (cbReceived == SOCKET_ERROR || cbReceived == 0) continue;
    // One datagram is one chunk here, whatever its length.
    HandOn(m_pSample);
    ReleaseChunk();
  }
}

BOOL CStreamReceiver::HandOnPartial(CChunkAssembler* pAssembler) {
  const ULONG cbFill = pAssembler->GetFill();
  // Nothing to hand on, a whole chunk (which goes the usual way), or no chunk to hand it in.
  if (cbFill == 0 || cbFill >= ULONG(CHUNK_SIZE) || m_bSampleFree) return FALSE;
  std::memcpy(m_pSampleBuffer, pAssembler->Data(), cbFill);
  // Through the data entry like a whole chunk, only shorter.
  m_pSample->SetActualDataLength(static_cast<LONG>(cbFill));
  HandOn(m_pSample);
  m_pSample->SetActualDataLength(CHUNK_SIZE);
  // The bytes the parser could not take yet (the packet the sender stopped inside) go back
  // to the front of the assembler: the next chunk cannot join a short one in the window,
  // and would otherwise cut that packet off. Less than a chunk, so that each datagram
  // still completes at most one chunk; a longer rest is left to the window (and lost when
  // the next chunk cannot join it).
  ULONG cbRoom = 0;
  BYTE* pFront = pAssembler->Restart(&cbRoom);
  if (cbRoom >= ULONG(CHUNK_SIZE)) cbRoom = CHUNK_SIZE - 1;
  const ULONG cbBack = pFront ? m_pFilter->TakeBackWindow(pFront, cbRoom) : 0;
  pAssembler->Keep(cbBack);
  // Every byte reaches the record file once: those of this part chunk now, and the handed
  // back ones are not written again.
  const ULONG cbAhead = m_cbRecordedAhead < cbFill ? m_cbRecordedAhead : cbFill;
  WriteRecord(m_pSampleBuffer + cbAhead, static_cast<LONG>(cbFill - cbAhead));
  m_cbRecordedAhead = cbBack;
  ReleaseChunk();
  return TRUE;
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
    HandOn(pSample);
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
