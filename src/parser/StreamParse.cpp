// Parse: the window of received bytes cut into payloads with sample times.
#include "delivery/SampleSink.h"
#include "parser/StreamParser.h"
#include "parser/SystemStream.h"
#include "support/Log.h"
#include "support/Messages.h"
#include "transport/TransportDemux.h"

namespace {

// The first stamped sample gets 0.3 s, so that the stream starts a little ahead of the clock.
const LONGLONG FIRST_PTS_LEAD = 27000;

// The length of the pack header, system header or end code at p (as far as it can be told
// from r bytes), 0 when p starts none. Parsing steps over these byte by byte like anything
// else that is not a packet; only the skipped-bytes count tells them apart from garbage.
ULONG FramingLength(const BYTE* p, ULONG r) {
  if (r < 4 || p[0] != 0 || p[1] != 0 || p[2] != 1) return 0;
  switch (p[3]) {
    case 0xB9:
      return 4;
    case 0xBA:
      if (r < 5) return 4;
      if ((p[4] & 0xC0) != 0x40) return 12;
      return r < 14 ? 14 : 14 + (p[13] & 7);
    case 0xBB:
      return r < 6 ? 6 : 6 + ((ULONG(p[4]) << 8) | p[5]);
    default:
      return 0;
  }
}

}  // namespace

void CStreamParser::SetTimeBase(LONGLONG llPts) {
  m_llFirstPts = llPts - FIRST_PTS_LEAD;
  m_bFirstPtsSet = TRUE;
  // The stream starts anew at this stamp: roll-overs counted against the old base do not
  // apply to this one.
  m_llLastDelta = FIRST_PTS_LEAD;
  m_llPosition = FIRST_PTS_LEAD;
}

void CStreamParser::ShiftTimeBase(LONGLONG llTicks) {
  // Only the base's place on the 33-bit clock matters.
  const LONGLONG llPeriod = LONGLONG(1) << 33;
  m_llFirstPts = LONGLONG(ULONGLONG(m_llFirstPts) + ULONGLONG(llTicks)) & (llPeriod - 1);
}

HRESULT CStreamParser::Parse(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed) {
  if (m_bLiveAudio) {
    if (m_Video.pSink != nullptr) m_Video.pSink->Deliver(pData, LONG(cbData), 0, FALSE);
    *pcbConsumed = cbData;
    return S_OK;
  }
  switch (m_nStreamKind) {
    case STREAM_MPEG1:
    case STREAM_MPEG2:
      ParsePackets(pData, cbData, pcbConsumed);
      return S_OK;
    case STREAM_VIDEO_SEQUENCE:
      ParseVideoSequence(pData, cbData, pcbConsumed);
      return S_OK;
    case STREAM_TRANSPORT:
      // Only detection makes a transport stream's layers; a preset of this kind has none.
      if (!m_pTransport) return S_FALSE;
      m_pTransport->Parse(pData, cbData, pcbConsumed);
      return S_OK;
    default:
      return S_FALSE;
  }
}

void CStreamParser::ParsePackets(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed) {
  const BYTE* p = pData;
  ULONG r = cbData;
  ULONG cbFraming = m_cbFramingLeft < cbData ? m_cbFramingLeft : cbData;
  while (r > 4) {
    if (!IsPacketStart(p, r)) {
      if (cbFraming == 0) cbFraming = FramingLength(p, r);
      if (cbFraming > 0) {
        --cbFraming;
      } else {
        m_SkippedBytes.Add();
      }
      ++p;
      --r;
      continue;
    }
    cbFraming = 0;
    CPesInfo info;
    const ULONG n = m_nStreamKind == STREAM_MPEG1 ? ParseMpeg1PesHeader(p, r, &info) : ParseMpeg2PesHeader(p, r, &info);
    if (n == HEADER_INCOMPLETE) break;
    if (n == HEADER_MALFORMED) {
      p += 4;
      r -= 4;
      m_SkippedBytes.Add(4);
      continue;
    }
    if (m_nStreamKind == STREAM_MPEG1) {
      DeliverMpeg1(p, info);
    } else {
      DeliverMpeg2(p, info);
    }
    p += info.cbPacket;
    r -= info.cbPacket;
  }
  *pcbConsumed = cbData - r;
  m_cbFramingLeft = cbFraming;
}

void CStreamParser::DeliverMpeg1(const BYTE* pPacket, const CPesInfo& info) {
  const BYTE bStreamId = pPacket[3];
  const CStreamSlot* pDestination = nullptr;
  bool bVideo = false;
  if (bStreamId == m_Audio.bStreamId) {
    pDestination = &m_Audio;
  } else if (bStreamId == m_Video.bStreamId) {
    pDestination = &m_Video;
    bVideo = true;
  }
  if (pDestination == nullptr || pDestination->pSink == nullptr) return;

  // Only the video stream sets the time base, and only video samples carry times.
  if (!m_bFirstPtsSet && info.bHasPts && bVideo) SetTimeBase(info.llPts);
  if (info.bHasPts) {
    LogRefTime(MSG_PTS, int(GetTickCount()), unsigned(DWORD(ULONGLONG(info.llPts) >> 32)), unsigned(DWORD(info.llPts)));
  }
  REFERENCE_TIME rtTime = 0;
  BOOL bTimeValid = FALSE;
  if (m_bFirstPtsSet && bVideo && info.bHasPts) {
    rtTime = PtsToReferenceTime(info.llPts);
    bTimeValid = TRUE;
  }
  pDestination->pSink->Deliver(pPacket + info.cbHeader, LONG(info.cbPacket - info.cbHeader), rtTime, bTimeValid);
}

void CStreamParser::DeliverMpeg2(const BYTE* pPacket, const CPesInfo& info) {
  const ULONG cbPayload = info.cbPacket - info.cbHeader;
  // An empty payload has no key byte of its own; 0 matches only entries without substream.
  const BYTE bKey = cbPayload > 0 ? pPacket[info.cbHeader] : 0;
  CStreamEntry* pEntry = FindEntry(pPacket[3], bKey);
  if (pEntry == nullptr || pEntry->pSink == nullptr) return;

  if (!m_bFirstPtsSet && info.bHasPts) SetTimeBase(info.llPts);
  REFERENCE_TIME rtTime = info.bHasPts ? PtsToReferenceTime(info.llPts) : 0;
  const BOOL bTimeValid = m_bFirstPtsSet && info.bHasPts;

  if (pEntry->bWholePacket) {
    pEntry->pSink->Deliver(pPacket, LONG(info.cbPacket), rtTime, bTimeValid);
  } else if (cbPayload >= pEntry->cbSkip) {
    // A payload shorter than the skip holds nothing to deliver; it is stepped over.
    pEntry->pSink->Deliver(pPacket + info.cbHeader + pEntry->cbSkip, LONG(cbPayload - pEntry->cbSkip), rtTime,
                           bTimeValid);
  }
}

void CStreamParser::ParseVideoSequence(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed) {
  if (cbData <= 4) {
    *pcbConsumed = 0;
    return;
  }
  CStreamEntry* pEntry = FindEntry(VIDEO_SEQUENCE_STREAM_ID, 0);
  if (pEntry != nullptr && pEntry->pSink != nullptr) {
    if (pEntry->bWholePacket) {
      pEntry->pSink->Deliver(pData, LONG(cbData), 0, FALSE);
    } else if (cbData >= pEntry->cbSkip) {
      pEntry->pSink->Deliver(pData + pEntry->cbSkip, LONG(cbData - pEntry->cbSkip), 0, FALSE);
    }
  }
  *pcbConsumed = cbData;
}
