#include "parser/FirstData.h"

#include <cstring>
#include <new>

#include "parser/DvdAudio.h"
#include "parser/ProgramStreamMap.h"
#include "parser/StreamParser.h"
#include "parser/SystemStream.h"
#include "support/Log.h"
#include "support/Messages.h"
#include "transport/TransportDemux.h"

namespace {

BOOL HasPrefix(const BYTE* p, ULONG cb) { return cb >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1; }

ULONG PacketLength(const BYTE* p) { return 6 + (ULONG(p[4]) << 8 | p[5]); }

// The streams detection can open: audio, video and private stream 1.
// The system header's wildcards: every audio stream, every video stream.
const BYTE ALL_AUDIO_STREAMS = 0xB8;
const BYTE ALL_VIDEO_STREAMS = 0xB9;

// The system clock reference of the pack header at p, MPEG-2 or MPEG-1 form.
BOOL ReadScr(const BYTE* p, ULONG cb, LONGLONG* pllScr) {
  if (cb < 9) return FALSE;
  if ((p[4] & 0xC0) == 0x40) {
    *pllScr = LONGLONG((p[4] >> 3) & 7) << 30 | LONGLONG(p[4] & 3) << 28 | LONGLONG(p[5]) << 20 |
              LONGLONG(p[6] >> 3) << 15 | LONGLONG(p[6] & 3) << 13 | LONGLONG(p[7]) << 5 | LONGLONG(p[8] >> 3);
    return TRUE;
  }
  if ((p[4] & 0xF0) == 0x20) {
    *pllScr = LONGLONG((p[4] >> 1) & 7) << 30 | LONGLONG(p[5]) << 22 | LONGLONG(p[6] >> 1) << 15 | LONGLONG(p[7]) << 7 |
              LONGLONG(p[8] >> 1);
    return TRUE;
  }
  return FALSE;
}

BOOL IsDetectedStream(BYTE bId) { return IsAudioStreamId(bId) || IsVideoStreamId(bId) || bId == PRIVATE_STREAM_1; }

}  // namespace

CStreamInventory::CStreamInventory()
    : m_abNamed(),
      m_abSubstreams(),
      m_bPrivatePacket(FALSE),
      m_bAnySubstream(FALSE),
      m_cAudioBound(0),
      m_cVideoBound(0),
      m_bSystemHeader(FALSE),
      m_bScr(FALSE),
      m_llFirstScr(0),
      m_llLastScr(0) {}

LONGLONG CStreamInventory::ScrSpan() const {
  if (!m_bScr) return 0;
  const LONGLONG llPeriod = LONGLONG(1) << 33;
  return LONGLONG(ULONGLONG(m_llLastScr) - ULONGLONG(m_llFirstScr)) & (llPeriod - 1);
}

void CStreamInventory::Scan(const BYTE* pData, ULONG cbData) {
  ULONG i = 0;
  while (cbData - i >= 6 || (cbData - i >= 4 && pData[i + 3] == 0xBA)) {
    const BYTE* const p = pData + i;
    const ULONG cb = cbData - i;
    if (!HasPrefix(p, cb) || p[3] < 0xBA) {
      ++i;
      continue;
    }
    if (p[3] == 0xBA) {
      LONGLONG llScr = 0;
      if (ReadScr(p, cb, &llScr)) {
        if (!m_bScr) m_llFirstScr = llScr;
        m_llLastScr = llScr;
        m_bScr = TRUE;
      }
      const ULONG n = GetAnyPackHeaderLength(p, cb);
      i += n > 0 ? n : 4;
      continue;
    }
    const ULONG cbPacket = PacketLength(p);
    // A packet is taken when the next start code follows where its length says, or when it
    // runs on past the data: the same bytes inside a payload are rarely followed so.
    if (cbPacket < cb && !HasPrefix(p + cbPacket, cb - cbPacket)) {
      ++i;
      continue;
    }
    if (p[3] == 0xBB) {
      if (CheckSystemHeader(p, cb) == cbPacket) ScanSystemHeader(p, cbPacket);
    } else if (p[3] == PROGRAM_STREAM_MAP) {
      if (cbPacket <= cb) ScanStreamMap(p, cbPacket);
    } else {
      ScanPacket(p, cb, cbPacket);
    }
    if (cbPacket >= cb) break;
    i += cbPacket;
  }
}

void CStreamInventory::ScanSystemHeader(const BYTE* p, ULONG cbHeader) {
  // After the length: the rate bound (3 bytes), then the audio bound in the top six bits
  // and the video bound in the low five bits of the next two bytes.
  m_bSystemHeader = TRUE;
  if (cbHeader >= 12) {
    const ULONG cAudio = ULONG(p[9]) >> 2, cVideo = ULONG(p[10]) & 0x1F;
    if (cAudio > m_cAudioBound) m_cAudioBound = cAudio;
    if (cVideo > m_cVideoBound) m_cVideoBound = cVideo;
  }
  // Wildcards for every audio or video stream (B8, B9) name no stream.
  for (ULONG i = 12; i + 3 <= cbHeader; i += 3) {
    if (IsDetectedStream(p[i])) m_abNamed[p[i]] = 1;
  }
}

void CStreamInventory::ScanStreamMap(const BYTE* p, ULONG cbMap) {
  CStreamTypeMap map = {};
  if (!ParseProgramStreamMap(p, cbMap, &map)) return;
  for (int nId = 0; nId <= 0xFF; ++nId) {
    if (map.abType[nId] != 0 && IsDetectedStream(BYTE(nId))) m_abNamed[nId] = 1;
  }
}

void CStreamInventory::ScanPacket(const BYTE* p, ULONG cb, ULONG cbPacket) {
  const BYTE bId = p[3];
  if (!IsDetectedStream(bId)) return;
  m_abNamed[bId] = 1;
  if (bId != PRIVATE_STREAM_1) return;
  m_bPrivatePacket = TRUE;
  if (cb < 9 || (p[6] & 0xC0) != 0x80) return;
  // The substream id, the first payload byte, in a DVD's MPEG-2 packet header.
  const ULONG cbHeader = 9 + ULONG(p[8]);
  if (cbHeader < cbPacket && cbHeader < cb) {
    m_abSubstreams[p[cbHeader]] = 1;
    m_bAnySubstream = TRUE;
  }
}

void CFirstDataReport::Add(BYTE bStreamId, BYTE bSubstreamId) {
  if (cHeaderless < MAX_LISTED) {
    abStreamIds[cHeaderless] = bStreamId;
    abSubstreamIds[cHeaderless] = bSubstreamId;
  }
  ++cHeaderless;
}

void CStreamParser::ReportHeaders(const CStreamInventory& inventory, CFirstDataReport* pReport) const {
  std::memset(pReport, 0, sizeof *pReport);
  pReport->nKind = m_nStreamKind;
  // An elementary stream is one stream, and detection opened it. A transport stream's
  // packets are no program stream's: its tables name its streams (CheckFirstData).
  if (m_nStreamKind == STREAM_VIDEO_SEQUENCE || m_nStreamKind == STREAM_TRANSPORT) return;
  for (int nId = 0xC0; nId <= 0xEF; ++nId) {
    const BYTE bId = BYTE(nId);
    if (inventory.IsNamed(bId) && m_CreatedIds.Find(bId) == 0 && FindEntry(bId, 0) == nullptr) pReport->Add(bId, 0);
  }
  CountUnboundStreams(inventory, pReport);
  // Private stream 1 in a program stream: each substream of a kind detection opens, as its
  // packets show them. A system header's mention names none: DVD multiplexers announce the
  // stream whether or not anything is sent in it.
  if (m_nStreamKind == STREAM_MPEG1 || !inventory.HasPrivatePacket()) return;
  if (!inventory.HasAnySubstream()) {
    pReport->Add(PRIVATE_STREAM_1, 0);
    return;
  }
  for (int nKey = 0; nKey <= 0xFF; ++nKey) {
    const BYTE bKey = BYTE(nKey);
    if (!inventory.HasSubstream(bKey)) continue;
    const PrivateStreamKind kind = GetPrivateStreamKind(bKey);
    // Only the first AC-3 substream is opened; AC-3 without a substream header opens with
    // its sync word; other first bytes are no stream detection knows.
    const BOOL bOpened = kind == PRIVATE_AC3     ? bKey == 0x80
                         : kind == PRIVATE_OTHER ? bKey == 0x0B || bKey == 0x77
                                                 : TRUE;
    if (bOpened && FindEntry(PRIVATE_STREAM_1, bKey) == nullptr) pReport->Add(PRIVATE_STREAM_1, bKey);
  }
}

void CStreamParser::CountUnboundStreams(const CStreamInventory& inventory, CFirstDataReport* pReport) const {
  // The streams known, opened or seen, against the system header's bounds: those the
  // bounds say more of are still to come, each counted once under the wildcard id.
  ULONG cAudio = 0, cVideo = 0;
  for (int nId = 0xC0; nId <= 0xEF; ++nId) {
    if (FindEntry(BYTE(nId), 0) == nullptr && !inventory.IsNamed(BYTE(nId))) continue;
    if (nId < 0xE0)
      ++cAudio;
    else
      ++cVideo;
  }
  for (int nKey = 0; nKey <= 0xFF; ++nKey) {
    if (GetPrivateStreamKind(BYTE(nKey)) == PRIVATE_SUBPICTURE) continue;
    if (FindEntry(PRIVATE_STREAM_1, BYTE(nKey)) != nullptr || inventory.HasSubstream(BYTE(nKey))) ++cAudio;
  }
  // A private stream 1 packet that showed no substream id is one stream more.
  if (inventory.HasPrivatePacket() && !inventory.HasAnySubstream()) ++cAudio;
  // Without a system header the packs must span enough of the stream instead.
  if (!inventory.HasSystemHeader() && inventory.ScrSpan() < FIRST_DATA_SPAN) pReport->bTooShort = TRUE;
  for (ULONG i = cAudio; i < inventory.AudioBound(); ++i) pReport->Add(ALL_AUDIO_STREAMS, 0);
  for (ULONG i = cVideo; i < inventory.VideoBound(); ++i) pReport->Add(ALL_VIDEO_STREAMS, 0);
}

void CStreamParser::NoteHeaderlessStreams(const BYTE* pData, ULONG cbData) {
  CStreamInventory inventory;
  inventory.Scan(pData, cbData);
  CFirstDataReport report;
  ReportHeaders(inventory, &report);
  // With no kind decided nothing opens at all; that failure is reported as such.
  if (m_nStreamKind == STREAM_NONE) return;
  m_cHeaderless = report.cHeaderless;
  for (ULONG i = 0; i < report.cHeaderless && i < CFirstDataReport::MAX_LISTED; ++i)
    LogMessage(MSG_NO_HEADER, unsigned(report.abStreamIds[i]), unsigned(report.abSubstreamIds[i]), unsigned(cbData));
}

BOOL CheckFirstData(const BYTE* p, ULONG cb, CFirstDataReport* pReport) {
  std::memset(pReport, 0, sizeof *pReport);
  if (CTransportDemux::IsTransportStream(p, cb)) {
    // Complete once the program association table, the default program's map and a header
    // of every stream it can type are there.
    CTransportDemux demux(nullptr, nullptr);
    pReport->nKind = demux.HasPinInformation(p, cb, 0) ? LONG(STREAM_TRANSPORT) : LONG(STREAM_NONE);
    return TRUE;
  }
  CStreamParser* pParser = new (std::nothrow) CStreamParser(nullptr);
  if (pParser == nullptr) return FALSE;
  pParser->SetProbe();
  pParser->Init(p, cb);
  CStreamInventory inventory;
  inventory.Scan(p, cb);
  pParser->ReportHeaders(inventory, pReport);
  delete pParser;
  return TRUE;
}

ULONG ChooseFirstDataLength(const BYTE* p, ULONG cbAvailable, ULONG cbCap, CFirstDataReport* pReport) {
  const ULONG cbLast = cbAvailable < cbCap ? cbAvailable : cbCap;
  ULONG cb = FIRST_DATA_LOOK < cbLast ? FIRST_DATA_LOOK : cbLast;
  for (;;) {
    if (!CheckFirstData(p, cb, pReport) || pReport->IsComplete() || cb == cbLast) return cb;
    cb = cbLast - cb > FIRST_DATA_STEP ? cb + FIRST_DATA_STEP : cbLast;
  }
}
