// The receiver's two audio receive modes: IMA ADPCM datagrams decoded into 16-bit PCM
// chunks for the single audio pin.
#include <cstring>

#include "audio/Adpcm.h"
#include "filter/StreamFilter.h"
#include "receiver/StreamReceiver.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {

// Every audio datagram starts with a header that belongs to the sender.
const int AUDIO_HEADER_SIZE = 8;

}  // namespace

void CStreamReceiver::ProcessWaveAudio() {
  // One datagram of 16384 codes fills one chunk.
  const AudioModeFormat wave = {8208, 8200, 16384, 1};
  ProcessAudio(wave);
}

void CStreamReceiver::ProcessLiveAudio() {
  LogMessage(MSG_PROCESS_LIVE_AUDIO);
  // Four datagrams of 4096 codes fill one chunk.
  const AudioModeFormat live = {32784, 2056, 4096, 4};
  ProcessAudio(live);
}

void CStreamReceiver::ProcessAudio(const AudioModeFormat& format) {
  SetNonBlocking();
  SetReceiveBuffer(327680);
  DiscardDatagrams(10, &m_Counters.drained);
  BOOL bAccepting = TRUE;
  AdpcmState state = {0, 0};
  LONG nDecoded = 0;  // datagrams decoded into the held chunk
  const LONG cbBlock = static_cast<LONG>(format.nSamplesPerDatagram * sizeof(SHORT));
  m_lAudioFill = 0;
  ++m_nModeStarts;

  for (;;) {
    Sleep(10);
    if (IsRequestPending()) return;
    // An uncommitted pool counts nothing free, so flow control would drop for ever; the
    // GetBuffer that would follow fails, so end as it does.
    if (m_bSampleFree && !IsPoolCommitted()) return;
    if (!AudioFlowControl(&bAccepting)) continue;

    if (m_bSampleFree && FAILED(AcquireChunk())) return;

    int cbReceived = TakeDatagram(m_AudioBuffer, format.nReceiveLimit);
    if (cbReceived == SOCKET_ERROR || cbReceived < format.nShortestDatagram) continue;

    AdpcmDecode(m_AudioBuffer + AUDIO_HEADER_SIZE, m_PcmBuffer, format.nSamplesPerDatagram, &state);
    std::memcpy(m_pSampleBuffer + cbBlock * nDecoded, m_PcmBuffer, static_cast<size_t>(cbBlock));
    if (++nDecoded != format.nDatagramsPerChunk) continue;

    HandOn(m_pSample);
    nDecoded = 0;
    // The decoded PCM is recorded, after the hand-off.
    WriteRecord(m_pSampleBuffer);
    ReleaseChunk();
  }
}

BOOL CStreamReceiver::AudioFlowControl(BOOL* pbAccepting) {
  LONG lFree = FreeChunkCount();
  if (lFree < 4) {
    *pbAccepting = FALSE;
    DiscardDatagrams(1, &m_Counters.flowDropped);
    return FALSE;
  }
  if (lFree > 30) {
    *pbAccepting = TRUE;
  } else if (!*pbAccepting) {
    DiscardDatagrams(1, &m_Counters.flowDropped);
    return FALSE;
  }
  if (lFree < 12 && m_bSenderRunning) {
    RequestPause();
    m_bSenderRunning = FALSE;
  } else if (lFree > 30 && !m_bSenderRunning) {
    RequestContinue();
    m_bSenderRunning = TRUE;
  }
  return TRUE;
}
