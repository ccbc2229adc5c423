// The parser object: its initialisation forms, its stream table and its time base.
#include "parser/StreamParser.h"

#include <algorithm>

#include "delivery/SampleSink.h"
#include "filter/ParserCallback.h"
#include "parser/MediaTypes.h"
#include "support/Log.h"
#include "support/Messages.h"
#include "transport/TransportDemux.h"

namespace {

// The length that selects the live audio form of Init.
const ULONG LIVE_AUDIO_LENGTH = 99;

}  // namespace

CStreamParser::CStreamParser(CParserCallback* pCallback)
    : CStreamParserBase(pCallback),
      m_bInitDone(FALSE),
      m_bLiveAudio(FALSE),
      m_nStreamKind(STREAM_NONE),
      m_Streams(),
      m_Audio{0, nullptr},
      m_Video{0, nullptr},
      m_bPtsSeen(FALSE),
      m_bAudioId(0),
      m_bVideoId(0),
      m_llFirstPts(0),
      m_bFirstPtsSet(FALSE),
      m_llLastDelta(0),
      m_llPosition(0),
      m_lReserved(0),
      m_pTransport(nullptr) {}

CStreamParser::~CStreamParser() {
  delete m_pTransport;
  m_CreatedIds.RemoveAll();
  for (CStreamEntry*& pHead : m_Streams) {
    while (pHead != nullptr) {
      CStreamEntry* pNext = pHead->pNext;
      delete pHead;
      pHead = pNext;
    }
  }
}

HRESULT CStreamParser::Init(const BYTE* pData, ULONG cbData) {
  // One initialisation per parser: the filter makes a fresh parser for the next one.
  if (m_bInitDone) return E_UNEXPECTED;
  m_bInitDone = TRUE;

  if (pData != nullptr && (cbData == 0 || cbData == LIVE_AUDIO_LENGTH)) return InitAudio(pData, cbData);
  if (pData == nullptr) return InitPreset();
  return InitDetect(pData, cbData);
}

HRESULT CStreamParser::InitAudio(const BYTE* pData, ULONG cbData) {
  CMediaType mt;
  // A format that gives no type (an extensible one too short to hold its sub-format) would
  // make a pin nothing downstream can connect to: refused, and no pin is made.
  const HRESULT hr = BuildWaveAudioMediaType(&mt, reinterpret_cast<const WAVEFORMATEX*>(pData));
  if (hr == E_OUTOFMEMORY) return hr;
  if (FAILED(hr)) return VFW_E_TYPE_NOT_ACCEPTED;

  const bool bLive = cbData == LIVE_AUDIO_LENGTH;
  m_Video.pSink = CreatePin(bLive ? L"LiveAudio" : L"WavAudio");
  if (m_Video.pSink != nullptr) m_Video.pSink->AddMediaType(&mt);

  m_bLiveAudio = TRUE;
  if (bLive) LogMessage(MSG_LIVE_AUDIO_TYPE);
  return S_OK;
}

void CStreamParser::SetReservedValue(LONG lValue) { m_lReserved = lValue; }

void CStreamParser::SetFilter(CStreamFilter* pFilter) { m_pFilter = pFilter; }

void CStreamParser::ResetTimeBase() { m_bFirstPtsSet = FALSE; }

void CStreamParser::AdjustTimeBase(LONG lTenths) {
  // 9000 ticks of the 90 kHz clock are a tenth of a second. The product is taken in 32 bits,
  // in unsigned arithmetic so that an absurd argument wraps instead of overflowing.
  const LONG lTicks = LONG(ULONG(lTenths) * 9000u);
  // Only the base's place on the 33-bit clock matters: wrapping is harmless, overflow is not.
  m_llFirstPts = LONGLONG(ULONGLONG(m_llFirstPts) + ULONGLONG(LONGLONG(lTicks)));
  LogMessage(MSG_FIRST_PTS, unsigned(DWORD(m_llFirstPts)));
}

void CStreamParser::RefreshDeliveryModes() {
  if (m_pTransport) m_pTransport->RefreshDeliveryModes();
  if (m_nStreamKind != STREAM_MPEG2 && m_nStreamKind != STREAM_VIDEO_SEQUENCE) return;
  for (CStreamEntry* pHead : m_Streams) {
    for (CStreamEntry* pEntry = pHead; pEntry != nullptr; pEntry = pEntry->pNext) {
      if (pEntry->pSink == nullptr) continue;
      AM_MEDIA_TYPE mt = {};
      pEntry->pSink->ConnectionMediaType(&mt);
      pEntry->bWholePacket = IsEqualGUID(mt.majortype, MEDIATYPE_MPEG2_PES) ? TRUE : FALSE;
      FreeMediaType(mt);
    }
  }
}

HRESULT CStreamParser::AddStream(BYTE bStreamId, LPCWSTR pszName, CMediaType* pmt, BOOL bOfferPes, BOOL bHasSubstream,
                                 BYTE bSubstreamId) {
  if (bStreamId < 0xBC) return E_INVALIDARG;
  if (FindEntry(bStreamId, bSubstreamId) != nullptr) return S_FALSE;

  CStreamEntry* pEntry = new (std::nothrow) CStreamEntry;
  if (pEntry == nullptr) return E_OUTOFMEMORY;
  pEntry->bStreamId = bStreamId;
  pEntry->bSubstreamId = bSubstreamId;
  pEntry->bHasSubstream = bHasSubstream;
  pEntry->bWholePacket = FALSE;
  pEntry->cbSkip = 0;
  pEntry->pSink = nullptr;
  CStreamEntry*& pHead = ListOf(bStreamId);
  pEntry->pNext = pHead;
  pHead = pEntry;

  pEntry->pSink = CreatePin(pszName);
  if (pEntry->pSink != nullptr) {
    pEntry->pSink->AddMediaType(pmt);
    if (bOfferPes) {
      // The same type once more, as PES packets; the caller's copy is changed.
      pmt->SetType(&MEDIATYPE_MPEG2_PES);
      pEntry->pSink->AddMediaType(pmt);
    }
  } else if (bOfferPes) {
    pmt->SetType(&MEDIATYPE_MPEG2_PES);
  }
  return S_OK;
}

CStreamEntry* CStreamParser::FindEntry(BYTE bStreamId, BYTE bKey) const {
  if (bStreamId < 0xBC) return nullptr;
  for (CStreamEntry* pEntry = m_Streams[bStreamId - 0xBC]; pEntry != nullptr; pEntry = pEntry->pNext) {
    if (pEntry->Matches(bKey)) return pEntry;
  }
  return nullptr;
}

CSampleSink* CStreamParser::CreatePin(LPCWSTR pszName) {
  CSampleSink* pSink = nullptr;
  if (m_pCallback != nullptr) m_pCallback->CreateOutputPin(pszName, &pSink);
  return pSink;
}

REFERENCE_TIME CStreamParser::PtsToReferenceTime(LONGLONG llPts) {
  const LONGLONG llPeriod = LONGLONG(1) << 33;
  // The difference on the 33-bit clock: a stamp just below the base maps to just under 2^33.
  const LONGLONG d = LONGLONG(ULONGLONG(llPts) - ULONGLONG(m_llFirstPts)) & (llPeriod - 1);

  // The stream's position follows each stamp to the nearer side of the previous one, so a
  // roll-over is counted only when the stamps pass the end of the clock going forward; a
  // stamp near the previous one, or a jump back to an earlier stamp (a looping sender), is
  // never one. The position is kept within a bound that no real stream reaches, so that
  // the arithmetic below stays defined whatever the stamps are.
  LONGLONG step = (d - m_llLastDelta) & (llPeriod - 1);
  if (step >= llPeriod / 2) step -= llPeriod;
  m_llLastDelta = d;
  const LONGLONG llLimit = LONGLONG(1) << 53;
  m_llPosition = std::max(-llLimit, std::min(llLimit, m_llPosition + step));

  // Before the first stamp the clock has not gone round: such a stamp keeps its place just
  // under one period, as without a roll-over.
  const LONGLONG ticks = m_llPosition >= 0 ? m_llPosition : d;
  // 10,000,000 / 90,000 in lowest terms; ticks * 1000 stays within 64 bits.
  return ticks * 1000 / 9;
}
