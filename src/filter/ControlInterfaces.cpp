// The application's control interfaces on CStreamFilter: IInterfaceProbe, IVodControl and
// IStreamConfig. They run on the application's thread and take none of the filter's locks:
// the flags and presets they write are plain values that the worker reads.
#include <cstring>

#include "delivery/SequentialAllocator.h"
#include "filter/StreamFilter.h"
#include "parser/StreamParserBase.h"
#include "receiver/StreamReceiver.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {

// The length that, without data, asks for the live audio mode.
const ULONG kLiveAudioLength = 99;

// Replaces the preset with a deep copy of *pmt: the format block is the preset's own, and
// no reference is taken on pUnk.
void CopyPresetType(AM_MEDIA_TYPE& preset, const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return;
  preset.majortype = pmt->majortype;
  preset.subtype = pmt->subtype;
  preset.bFixedSizeSamples = pmt->bFixedSizeSamples;
  preset.bTemporalCompression = pmt->bTemporalCompression;
  preset.lSampleSize = pmt->lSampleSize;
  preset.formattype = pmt->formattype;
  preset.pUnk = pmt->pUnk;
  preset.cbFormat = pmt->cbFormat;

  CoTaskMemFree(preset.pbFormat);
  preset.pbFormat = nullptr;
  if (pmt->cbFormat != 0 && pmt->pbFormat) {
    preset.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmt->cbFormat));
    if (preset.pbFormat) std::memcpy(preset.pbFormat, pmt->pbFormat, pmt->cbFormat);
  }
  // A size with no block behind it would send a reader past the end.
  if (!preset.pbFormat) preset.cbFormat = 0;
}

}  // namespace

// IInterfaceProbe

void STDMETHODCALLTYPE CStreamFilter::CheckInterface() { LogMessage(MSG_INTERFACE_GOOD); }

// IVodControl

BOOL STDMETHODCALLTYPE CStreamFilter::IsInitialised() { return m_pReceiver ? m_pReceiver->IsInitialised() : FALSE; }

void STDMETHODCALLTYPE CStreamFilter::GetPort(WORD* pwPort) {
  if (!pwPort) return;
  *pwPort = m_pReceiver ? m_pReceiver->GetPort() : 0;
}

HRESULT STDMETHODCALLTYPE CStreamFilter::Vod_Init(BYTE* pData, ULONG cbData) {
  // After the teardown the stream stays down: no parser, pins or pool come back.
  if (m_bClosed) return E_UNEXPECTED;
  // The statistics count from here.
  ResetStatistics();

  if (pData && cbData != 0) return InitStream(pData, cbData);

  if (pData) {
    HRESULT hr = InitStream(pData, 0);
    m_bWaveAudioMode = TRUE;
    return hr;
  }

  if (cbData == kLiveAudioLength) {
    LogMessage(MSG_LIVE_AUDIO_INIT);
    WAVEFORMATEX wfx;
    std::memset(&wfx, 0, sizeof(wfx));
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 1;
    wfx.nSamplesPerSec = 44100;
    wfx.nAvgBytesPerSec = 88200;
    wfx.nBlockAlign = 2;
    wfx.wBitsPerSample = 16;
    wfx.cbSize = 0;
    HRESULT hr = InitStream(reinterpret_cast<const BYTE*>(&wfx), kLiveAudioLength);
    m_bLiveAudioMode = TRUE;
    return hr;
  }

  HRESULT hr = InitStream(nullptr, cbData);
  if (m_pReceiver) m_pReceiver->SetInitialised(TRUE);
  return hr;
}

HRESULT STDMETHODCALLTYPE CStreamFilter::Vod_Close() {
  // The whole teardown under the state lock, the stream marked closed first: a Load on
  // another thread finishes before it or finds the stream closed, never a receiver half gone.
  CAutoLock state(&m_csState);
  m_bClosed = TRUE;
  // As in Stop: the flush needs the data lock that a wait for a chunk may hold.
  if (m_pReceiver) m_pReceiver->InterruptWaits();
  DeliverBeginFlush();
  Stop();
  CStreamReceiver* pReceiver = m_pReceiver;
  {
    // Detached before it goes, so that a statistics read sees it whole or not at all.
    CAutoLock statistics(&m_csStatistics);
    m_pReceiver = nullptr;
  }
  delete pReceiver;
  {
    CAutoLock lock(&m_csData);
    CAutoLock statistics(&m_csStatistics);
    delete m_pParser;
    m_pParser = nullptr;
    // Chunks the window still holds would keep the decommit from completing.
    m_pChunkAllocator->AdvanceAll();
  }
  m_pChunkAllocator->Decommit();
  RemoveAllPins();
  return S_OK;
}

void STDMETHODCALLTYPE CStreamFilter::Vod_Reserved() {}

void STDMETHODCALLTYPE CStreamFilter::SetCallback(IVodCallback* pCallback) { m_pVodCallback = pCallback; }

void STDMETHODCALLTYPE CStreamFilter::SetPullMode() {
  if (m_pReceiver) m_pReceiver->SetLoopMode(1);
}

// IStreamConfig

BOOL STDMETHODCALLTYPE CStreamFilter::GetDataEnabled() { return m_bDataEnabled; }

void STDMETHODCALLTYPE CStreamFilter::SetDataEnabled(BOOL bEnabled) { m_bDataEnabled = bEnabled; }

void STDMETHODCALLTYPE CStreamFilter::ClosePlayBack() {
  if (m_pReceiver) m_pReceiver->ClosePlayBack();
}

LONG STDMETHODCALLTYPE CStreamFilter::PlayBackRecord(float fPosition) {
  LogMessage(MSG_PLAYBACK_RECORD, static_cast<double>(fPosition));
  if (!m_pReceiver) return 1;
  return m_pReceiver->PlayBackRecord(fPosition);
}

void STDMETHODCALLTYPE CStreamFilter::SetPresetKind(LONG nKind) { m_nPresetKind = nKind; }

void STDMETHODCALLTYPE CStreamFilter::SetAudioMediaType(AM_MEDIA_TYPE* pmt) { CopyPresetType(m_mtPresetAudio, pmt); }

void STDMETHODCALLTYPE CStreamFilter::SetVideoMediaType(AM_MEDIA_TYPE* pmt) { CopyPresetType(m_mtPresetVideo, pmt); }

void STDMETHODCALLTYPE CStreamFilter::SetFilterValue(LONG lValue) {}

void STDMETHODCALLTYPE CStreamFilter::EnableTimeBaseAdjust() { m_bAdjustTimeBase = TRUE; }

BOOL STDMETHODCALLTYPE CStreamFilter::IsRecording() { return m_pReceiver ? m_pReceiver->IsRecording() : FALSE; }

void STDMETHODCALLTYPE CStreamFilter::StartRecord(const char* pszPath) {
  if (m_pReceiver && pszPath) m_pReceiver->StartRecord(pszPath);
}

void STDMETHODCALLTYPE CStreamFilter::StopRecord() {
  if (m_pReceiver) m_pReceiver->StopRecord();
}

void STDMETHODCALLTYPE CStreamFilter::SetMultiCast(ULONG ulGroup, WORD wPort) {
  // The interface has no result: a refused join shows in the log and as no datagrams.
  if (m_pReceiver) m_pReceiver->SetMultiCast(ulGroup, wPort);
}

void STDMETHODCALLTYPE CStreamFilter::ReleaseSocket() {
  if (m_pReceiver) m_pReceiver->ReleaseSocket();
}

void STDMETHODCALLTYPE CStreamFilter::SetParserValue(LONG lValue) {
  if (m_pParser) m_pParser->SetReservedValue(lValue);
}
