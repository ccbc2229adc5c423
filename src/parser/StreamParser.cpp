// The parser object: its initialisation forms, its stream table and its time base.
#include "parser/StreamParser.h"

#include "delivery/SampleSink.h"
#include "filter/ParserCallback.h"
#include "parser/CodecDelivery.h"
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
      m_StreamTypes(),
      m_bPtsSeen(FALSE),
      m_bAudioId(0),
      m_bVideoId(0),
      m_lReserved(0),
      m_pTransport(nullptr),
      m_bProbe(FALSE),
      m_cHeaderless(0) {}

CStreamParser::~CStreamParser() {
  delete m_pTransport;
  m_CreatedIds.RemoveAll();
  for (CStreamEntry*& pHead : m_Streams) {
    while (pHead != nullptr) {
      CStreamEntry* pNext = pHead->pNext;
      delete pHead->pCodec;
      delete pHead;
      pHead = pNext;
    }
  }
}

std::vector<STREAM_UNTYPED_STREAM> CStreamParser::UntypedStreams() const {
  return m_pTransport ? m_pTransport->Untyped() : std::vector<STREAM_UNTYPED_STREAM>();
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

void CStreamParser::ResetTimeBase() { m_TimeBase.Reset(); }

void CStreamParser::AdjustTimeBase(LONG lTenths) {
  // 9000 ticks of the 90 kHz clock are a tenth of a second. The product is taken in 32 bits,
  // in unsigned arithmetic so that an absurd argument wraps instead of overflowing.
  const LONG lTicks = LONG(ULONG(lTenths) * 9000u);
  m_TimeBase.Adjust(lTicks);
  LogMessage(MSG_FIRST_PTS, unsigned(DWORD(m_TimeBase.Base())));
}

void CStreamParser::RefreshDeliveryModes() {
  if (m_pTransport) m_pTransport->RefreshDeliveryModes();
  if (m_nStreamKind != STREAM_MPEG2 && m_nStreamKind != STREAM_VIDEO_SEQUENCE) return;
  for (CStreamEntry* pHead : m_Streams) {
    for (CStreamEntry* pEntry = pHead; pEntry != nullptr; pEntry = pEntry->pNext) {
      if (pEntry->pSink == nullptr) continue;
      if (pEntry->pCodec != nullptr) {
        pEntry->pCodec->RefreshDeliveryMode();
        continue;
      }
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
  pEntry->pCodec = nullptr;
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
  BOOL bRebased = FALSE;
  const REFERENCE_TIME rtTime = m_TimeBase.Convert(llPts, &bRebased);
  if (bRebased) {
    m_Rebases.Add();
    MarkDiscontinuities();
  }
  return rtTime;
}

void CStreamParser::MarkBreak(LONGLONG llTicks) {
  // Only a base already set has times to continue; an unset one starts afresh anyway.
  if (m_TimeBase.IsSet()) {
    m_TimeBase.Skip(llTicks);
    m_Rebases.Add();
  }
  MarkDiscontinuities();
}

void CStreamParser::MarkRestart() {
  // An unset base starts afresh with the next stamp anyway.
  if (m_TimeBase.IsSet()) m_TimeBase.BreakAtNextStamp();
  MarkDiscontinuities();
}

void CStreamParser::MarkDiscontinuities() {
  if (m_pTransport != nullptr) m_pTransport->MarkDiscontinuities();
  if (m_Audio.pSink != nullptr) m_Audio.pSink->MarkDiscontinuity();
  if (m_Video.pSink != nullptr) m_Video.pSink->MarkDiscontinuity();
  for (CStreamEntry* pHead : m_Streams) {
    for (CStreamEntry* pEntry = pHead; pEntry != nullptr; pEntry = pEntry->pNext) {
      if (pEntry->pSink != nullptr) pEntry->pSink->MarkDiscontinuity();
    }
  }
}
