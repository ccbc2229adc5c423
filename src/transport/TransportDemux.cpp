/*
 * Splits a transport stream into the PES packets of one program and hands each to its stream's
 * sink with a reference time. Init must come first: it finds the packet stride, picks the program
 * from the first bytes and creates the pins. Parse then steps through later windows; ReadPacket
 * sends a payload by its PID's role either to a section assembler, whose tables come back through
 * OnSection and may remap the PIDs, or to AddToStream, which gathers a PES until Deliver or Drop
 * ends it. The PCR moves the parser's time base, which the streams share.
 */
#include "transport/TransportDemux.h"

#include <cstdio>
#include <new>
#include <utility>

#include "delivery/SampleSink.h"
#include "filter/ParserCallback.h"
#include "parser/CodecDelivery.h"
#include "parser/StreamParser.h"
#include "parser/SystemStream.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {

// A PCR more than a second from the last one, either way, is a jump of the sender's clock.
const LONGLONG kPcrJumpTicks = 90000;
// PES packets are gathered up to this size; a longer one is broken or hostile.
const ULONG kMaxPesBytes = 4 * 1024 * 1024;
// The first data's payloads of one stream are gathered up to this size for its header.
const ULONG kMaxFirstPayloadBytes = 1024 * 1024;
// Start code, stream id, length, two flag bytes and the header data length.
const ULONG kPesFixedBytes = 9;

// The difference a - b on the 33-bit clock, between -2^32 and 2^32.
LONGLONG ClockDifference(LONGLONG a, LONGLONG b) {
  const LONGLONG llPeriod = LONGLONG(1) << 33;
  // The unsigned subtraction and the mask give the distance modulo 2^33, so a wrap does not look
  // like a jump: a = 10 and b = 2^33 - 10 give 20, and the two swapped give -20.
  LONGLONG d = LONGLONG(ULONGLONG(a) - ULONGLONG(b)) & (llPeriod - 1);
  if (d >= llPeriod / 2) d -= llPeriod;
  return d;
}

// A DTS field: prefix 0001 and the same marker bits as a PTS.
BOOL ReadDts(const BYTE* p, LONGLONG* pllDts) {
  // Reads five bytes without a length check; the caller makes sure that the header holds them.
  if ((p[0] >> 4) != 0x01 || (p[0] & 1) == 0 || (p[2] & 1) == 0 || (p[4] & 1) == 0) return FALSE;
  *pllDts = (LONGLONG(p[0] & 0x0E) << 29) | (LONGLONG(p[1]) << 22) | (LONGLONG(p[2] >> 1) << 15) |
            (LONGLONG(p[3]) << 7) | (p[4] >> 1);
  return TRUE;
}

// Collects the first data's PAT and PMT sections for ReadFirstTables.
class CTableCollector : public CSectionAssembler::CSink {
 public:
  // Copied, because the assembler clears its buffer as soon as this call returns.
  void OnSection(const BYTE* p, ULONG cb) override { m_Sections.emplace_back(p, p + cb); }
  void OnCrcError() override {}
  std::vector<std::vector<BYTE>> m_Sections;
};

}  // namespace

const CPmtInfo* CTransportDemux::CFirstTables::FindPmt(WORD wProgram) const {
  for (const CPmtInfo& pmt : pmts) {
    if (pmt.wProgram == wProgram) return &pmt;
  }
  return nullptr;
}

// The table versions start at 0xFF, which a five-bit version (0 to 31) cannot equal, and the PIDs
// at the null PID, which MapPids gives no role.
CTransportDemux::CTransportDemux(CStreamParser* pParser, CParserCallback* pCallback)
    : m_pParser(pParser),
      m_pCallback(pCallback),
      m_cbStride(TS_PACKET_BYTES),
      m_cbStrideLeft(0),
      m_wProgram(0),
      m_wPmtPid(TS_PID_NULL),
      m_wPcrPid(TS_PID_NULL),
      m_bPmtVersion(0xFF),
      m_bPatVersion(0xFF),
      m_bPatSeen(FALSE),
      m_Roles(TS_PID_COUNT, PID_NONE),
      m_StreamOf(TS_PID_COUNT, 0),
      m_Continuity(TS_PID_COUNT),
      m_wSectionPid(TS_PID_NULL),
      m_bHavePcr(FALSE),
      m_llLastPcr(0),
      m_llPcrStep(0),
      m_llJumpOldPcr(0),
      m_llJumpNewPcr(0),
      m_llJumpShift(0) {}

CTransportDemux::~CTransportDemux() {
  // The streams and their codec deliveries are owned here; the sinks are not, and are left alone.
  for (CTsStream* pStream : m_Streams) {
    delete pStream->pCodec;
    delete pStream;
  }
}

BOOL CTransportDemux::IsTransportStream(const BYTE* p, ULONG cb) {
  ULONG cbStride = 0;
  ULONG ulFirst = 0;
  return p != nullptr && FindTsLayout(p, cb, TS_SYNC_PACKETS, &cbStride, &ulFirst);
}

template <class F>
void CTransportDemux::ForEachFirstPacket(const BYTE* p, ULONG cb, F f) {
  // Needs m_cbStride, so FindTsLayout must have run. FindTsSync returns cb when it finds no place,
  // which ends the loop.
  ULONG k = FindTsSync(p, cb, 0, m_cbStride, TS_SYNC_PACKETS);
  // The last step can take k past cb; testing k < cb first keeps the unsigned cb - k from
  // wrapping.
  while (k < cb && cb - k >= TS_PACKET_BYTES) {
    if (p[k] != TS_SYNC_BYTE) {
      k = FindTsSync(p, cb, k, m_cbStride, TS_SYNC_PACKETS);
      continue;
    }
    CTsPacket packet;
    if (ReadTsPacket(p + k, cb - k, &packet)) f(packet);
    k += m_cbStride;
  }
}

void CTransportDemux::ReadFirstTables(const BYTE* p, ULONG cb, CFirstTables* pTables) {
  // The PAT first; then, knowing the PMT PIDs, the PMTs.
  CSectionAssembler pat;
  CTableCollector patSections;
  ForEachFirstPacket(p, cb, [&](const CTsPacket& packet) {
    if (packet.bError || packet.bScrambled) return;
    if (packet.wPid == TS_PID_PAT && packet.bHasPayload && !pTables->bHavePat) {
      pat.Add(packet.pPayload, packet.cbPayload, packet.bPayloadStart, &patSections);
      for (const std::vector<BYTE>& section : patSections.m_Sections) {
        // One payload can complete several sections; the first one that reads as a PAT in force is
        // kept.
        if (!pTables->bHavePat && ReadPat(section.data(), ULONG(section.size()), &pTables->pat))
          pTables->bHavePat = TRUE;
      }
      patSections.m_Sections.clear();
    }
  });
  if (!pTables->bHavePat) return;

  // One assembler per PAT entry, even where two programs share a PMT PID. The second pass starts
  // again from the first packet, so a PMT sent ahead of the PAT is found too.
  std::vector<CSectionAssembler> assemblers(pTables->pat.programs.size());
  CTableCollector pmtSections;
  ForEachFirstPacket(p, cb, [&](const CTsPacket& packet) {
    if (!packet.bHasPayload || packet.bError || packet.bScrambled) return;
    for (size_t i = 0; i < pTables->pat.programs.size(); ++i) {
      const CPatEntry& entry = pTables->pat.programs[i];
      if (entry.wPmtPid != packet.wPid || pTables->FindPmt(entry.wProgram) != nullptr) continue;
      assemblers[i].Add(packet.pPayload, packet.cbPayload, packet.bPayloadStart, &pmtSections);
      for (const std::vector<BYTE>& section : pmtSections.m_Sections) {
        CPmtInfo pmt;
        // A PID may carry PMTs of several programs; only the entry's own is stored, and only once.
        if (ReadPmt(section.data(), ULONG(section.size()), &pmt) && pmt.wProgram == entry.wProgram &&
            pTables->FindPmt(pmt.wProgram) == nullptr)
          pTables->pmts.push_back(pmt);
      }
      pmtSections.m_Sections.clear();
    }
  });
}

// On success *ppPmt points into tables.pmts, so the caller must keep the tables alive and
// unchanged while using it. Program 0 asks for a choice. A number missing from the PAT gives
// VFW_E_NOT_FOUND; one that is listed but whose PMT was not seen gives VFW_E_UNSUPPORTED_STREAM.
HRESULT CTransportDemux::ChooseProgram(const CFirstTables& tables, ULONG ulProgram, const CPmtInfo** ppPmt) {
  *ppPmt = nullptr;
  if (!tables.bHavePat) return VFW_E_UNSUPPORTED_STREAM;
  if (ulProgram != 0) {
    for (const CPatEntry& entry : tables.pat.programs) {
      if (entry.wProgram != ulProgram) continue;
      *ppPmt = tables.FindPmt(entry.wProgram);
      return *ppPmt ? S_OK : VFW_E_UNSUPPORTED_STREAM;
    }
    return VFW_E_NOT_FOUND;
  }
  // In PAT order: the first program with a stream the table types, else the first PMT seen.
  const CPmtInfo* pFirst = nullptr;
  for (const CPatEntry& entry : tables.pat.programs) {
    const CPmtInfo* pPmt = tables.FindPmt(entry.wProgram);
    if (!pPmt) continue;
    if (!pFirst) pFirst = pPmt;
    for (const CPmtStream& stream : pPmt->streams) {
      if (TsCodecOf(stream) != TS_CODEC_NONE) {
        *ppPmt = pPmt;
        return S_OK;
      }
    }
  }
  *ppPmt = pFirst;
  return pFirst ? S_OK : VFW_E_UNSUPPORTED_STREAM;
}

// Joins the elementary bytes of one PID for the header search. The limit is tested before a
// payload is added, so the result may exceed it by less than one packet.
void CTransportDemux::GatherPayloads(const BYTE* p, ULONG cb, WORD wPid, std::vector<BYTE>* pBytes) {
  pBytes->clear();
  BOOL bStarted = FALSE;
  CContinuity continuity;
  ForEachFirstPacket(p, cb, [&](const CTsPacket& packet) {
    // A damaged packet may have been this PID's: what follows waits for the next PES start.
    if (packet.bError) bStarted = FALSE;
    if (packet.bError || packet.wPid != wPid || pBytes->size() >= kMaxFirstPayloadBytes) return;
    const CContinuity::Result result = continuity.Check(packet);
    if (result == CContinuity::CC_REPEAT) return;
    // A gap or a scrambled packet breaks the run, yet a packet that itself starts a PES after a
    // gap is still used, since bStarted is set again below.
    if (result == CContinuity::CC_GAP || packet.bScrambled) bStarted = FALSE;
    if (!packet.bHasPayload || packet.bScrambled) return;
    const BYTE* q = packet.pPayload;
    ULONG r = packet.cbPayload;
    if (packet.bPayloadStart) {
      // The PES header, when this packet holds all of it, is left out.
      if (r < kPesFixedBytes || q[0] != 0 || q[1] != 0 || q[2] != 1 || kPesFixedBytes + q[8] > r) {
        bStarted = FALSE;
        return;
      }
      bStarted = TRUE;
      // The ninth byte counts the header bytes after it: with q[8] = 5 the header is 14 bytes, and
      // a 184-byte payload leaves 170.
      const ULONG cbHeader = kPesFixedBytes + q[8];
      q += cbHeader;
      r -= cbHeader;
    } else if (!bStarted) {
      return;
    }
    pBytes->insert(pBytes->end(), q, q + r);
  });
}

HRESULT CTransportDemux::ReadFirstData(const BYTE* p, ULONG cb, ULONG ulProgram, CFirstTables* pTables,
                                       const CPmtInfo** ppPmt) {
  *ppPmt = nullptr;
  ULONG ulFirst = 0;
  // Sets the member stride that ForEachFirstPacket walks by, so it comes before the tables are
  // read.
  if (!FindTsLayout(p, cb, TS_SYNC_PACKETS, &m_cbStride, &ulFirst)) return VFW_E_UNSUPPORTED_STREAM;
  ReadFirstTables(p, cb, pTables);
  return ChooseProgram(*pTables, ulProgram, ppPmt);
}

// Stricter than Init: one stream with a known codec but no readable header yet makes this FALSE,
// where Init would leave out that pin and go on. Streams without a codec do not matter.
BOOL CTransportDemux::HasPinInformation(const BYTE* p, ULONG cb, ULONG ulProgram) {
  CFirstTables tables;
  const CPmtInfo* pPmt = nullptr;
  if (ReadFirstData(p, cb, ulProgram, &tables, &pPmt) != S_OK) return FALSE;
  std::vector<BYTE> bytes;
  for (const CPmtStream& stream : pPmt->streams) {
    const TsCodec codec = TsCodecOf(stream);
    if (codec == TS_CODEC_NONE) continue;
    GatherPayloads(p, cb, stream.wPid, &bytes);
    CMediaType mt;
    if (BuildTsMediaType(codec, bytes.data(), ULONG(bytes.size()), &mt) != S_OK) return FALSE;
  }
  return TRUE;
}

HRESULT CTransportDemux::Init(const BYTE* p, ULONG cb, ULONG ulProgram) {
  CFirstTables tables;
  const CPmtInfo* pPmt = nullptr;
  const HRESULT hrChoice = ReadFirstData(p, cb, ulProgram, &tables, &pPmt);
  if (hrChoice != S_OK) return hrChoice;

  m_wProgram = pPmt->wProgram;
  for (const CPatEntry& entry : tables.pat.programs) {
    if (entry.wProgram == m_wProgram) m_wPmtPid = entry.wPmtPid;
  }
  m_bPatVersion = tables.pat.bVersion;
  m_bPatSeen = TRUE;
  m_bPmtVersion = pPmt->bVersion;
  m_wPcrPid = pPmt->wPcrPid;

  // One pin per stream that the table types and whose header the first data holds, in PMT order.
  std::vector<BOOL> typed(pPmt->streams.size(), FALSE);
  std::vector<BYTE> bytes;
  for (size_t i = 0; i < pPmt->streams.size(); ++i) {
    const CPmtStream& stream = pPmt->streams[i];
    const TsCodec codec = TsCodecOf(stream);
    if (codec == TS_CODEC_NONE) continue;
    // Set before the header is looked for: a stream of a known codec gets no entry in the untyped
    // list even when its header is not found and it gets no pin.
    typed[i] = TRUE;
    GatherPayloads(p, cb, stream.wPid, &bytes);
    CMediaType mt;
    const HRESULT hr = BuildTsMediaType(codec, bytes.data(), ULONG(bytes.size()), &mt);
    if (hr == E_OUTOFMEMORY) return hr;
    if (hr != S_OK) continue;

    CTsStream* pStream = new (std::nothrow) CTsStream();
    if (!pStream) return E_OUTOFMEMORY;
    pStream->wPid = stream.wPid;
    pStream->bStreamType = stream.bStreamType;
    pStream->codec = codec;
    // Listed before the next step that can fail, so that the destructor frees it if Init returns
    // early.
    m_Streams.push_back(pStream);
    // The callback is given the address of pSink, which stays valid when m_Streams grows because
    // the vector holds pointers. If the sink stays null, Deliver discards the stream's data.
    if (m_pCallback) m_pCallback->CreateOutputPin(TsPinName(codec), &pStream->pSink);
    if (pStream->pSink) {
      pStream->pSink->AddMediaType(&mt);
      // The same type with only its major type changed, offered second. If the pin connects with
      // it, RefreshDeliveryModes switches the stream to whole PES packets.
      if (TsOffersPes(codec)) {
        mt.SetType(&MEDIATYPE_MPEG2_PES);
        pStream->pSink->AddMediaType(&mt);
      }
      if (TsIsCodecStream(codec)) {
        CMediaType second;
        if (FAILED(BuildTsSecondMediaType(stream, bytes.data(), ULONG(bytes.size()), &second))) return E_OUTOFMEMORY;
        if (!IsEqualGUID(*second.Type(), GUID_NULL)) pStream->pSink->AddMediaType(&second);
        pStream->pCodec = new (std::nothrow) CCodecDelivery(stream.bStreamType, pStream->pSink);
        if (!pStream->pCodec) return E_OUTOFMEMORY;
      }
    }
  }
  LogUntyped(*pPmt, typed);
  // Remembered so that ApplyPmt can tell streams that are new in a later PMT from those already
  // logged here.
  for (const CPmtStream& stream : pPmt->streams) m_PmtPids.push_back(stream.wPid);
  MapPids();
  return S_OK;
}

void CTransportDemux::LogUntyped(const CPmtInfo& pmt, const std::vector<BOOL>& typed) {
  char szList[768] = "";
  size_t cbUsed = 0;
  ULONG cUntyped = 0;
  for (size_t i = 0; i < pmt.streams.size(); ++i) {
    if (typed[i]) continue;
    ++cUntyped;
    m_pParser->GetTransportCounters().untypedStreams.Add();
    if (m_Untyped.size() < STATS_MAX_UNTYPED) {
      STREAM_UNTYPED_STREAM untyped = {};
      untyped.wProgram = pmt.wProgram;
      untyped.wPid = pmt.streams[i].wPid;
      untyped.bStreamType = pmt.streams[i].bStreamType;
      m_Untyped.push_back(untyped);
    }
    // An entry takes at most 22 characters (", PID 0x1FFF type 0xFF"), so 32 free bytes hold it
    // and its terminator, and cbUsed stays the true length. Streams beyond that are still counted
    // but not listed.
    if (cbUsed + 32 < sizeof szList) {
      cbUsed +=
          size_t(std::snprintf(szList + cbUsed, sizeof szList - cbUsed, "%sPID 0x%X type 0x%02X", cbUsed ? ", " : "",
                               unsigned(pmt.streams[i].wPid), unsigned(pmt.streams[i].bStreamType)));
    }
  }
  if (cUntyped > 0) LogMessage(MSG_TS_UNTYPED, unsigned(pmt.wProgram), szList);
}

// Rebuilds the PID lookup from m_wPmtPid and the streams' PIDs, so it must run after a change to
// either. Stale m_StreamOf entries do no harm: they are read only where the role is PID_STREAM.
void CTransportDemux::MapPids() {
  for (ULONG wPid = 0; wPid < TS_PID_COUNT; ++wPid) m_Roles[wPid] = PID_NONE;
  m_Roles[TS_PID_PAT] = PID_PAT;
  if (m_wPmtPid < TS_PID_NULL) m_Roles[m_wPmtPid] = PID_PMT;
  for (size_t i = 0; i < m_Streams.size(); ++i) {
    const WORD wPid = m_Streams[i]->wPid;
    // The null PID marks a stream without a source. A PID already taken keeps its first role, so
    // the PAT and PMT win over a stream, and an earlier stream over a later one.
    if (wPid >= TS_PID_NULL || m_Roles[wPid] != PID_NONE) continue;
    m_Roles[wPid] = PID_STREAM;
    m_StreamOf[wPid] = WORD(i);
  }
}

void CTransportDemux::RefreshDeliveryModes() {
  for (CTsStream* pStream : m_Streams) {
    if (!pStream->pSink) continue;
    if (pStream->pCodec) {
      pStream->pCodec->RefreshDeliveryMode();
      continue;
    }
    // Zeroed first, so that if the call fills in nothing the comparison fails and FreeMediaType
    // has nothing to release.
    AM_MEDIA_TYPE mt = {};
    pStream->pSink->ConnectionMediaType(&mt);
    pStream->bWholePacket = IsEqualGUID(mt.majortype, MEDIATYPE_MPEG2_PES) ? TRUE : FALSE;
    FreeMediaType(mt);
  }
}

// A PES of open length is ended only by the next start, which will not come now. One with a stated
// length that is still gathering is incomplete and is not sent.
void CTransportDemux::EndOfStream() {
  for (CTsStream* pStream : m_Streams) {
    if (pStream->bGathering && pStream->bHeaderRead && pStream->cbExpected == 0) Deliver(pStream);
  }
}

void CTransportDemux::Parse(const BYTE* p, ULONG cb, ULONG* pcbConsumed) {
  CStatCounter& skipped = m_pParser->SkippedBytes();
  // The bytes needed to test one position for sync. After a failed search the last cbSpan - 1
  // bytes stay for the next window: with a span of 940 and 2000 bytes left, 1061 are skipped and
  // 939 kept.
  const ULONG cbSpan = (TS_SYNC_PACKETS - 1) * m_cbStride + TS_PACKET_BYTES;
  // The bytes after a packet (the next one's prefix, or parity) go with it, in this window
  // or at the start of the next.
  ULONG k = m_cbStrideLeft < cb ? m_cbStrideLeft : cb;
  m_cbStrideLeft -= k;
  while (cb - k >= TS_PACKET_BYTES) {
    if (p[k] != TS_SYNC_BYTE) {
      const ULONG ulSync = FindTsSync(p, cb, k, m_cbStride, TS_SYNC_PACKETS);
      if (ulSync == cb) {
        // No place the bytes can show yet: those that can no longer begin one are stepped over.
        const ULONG ulKeep = cb - k > cbSpan ? cb - cbSpan + 1 : k;
        skipped.Add(ulKeep - k);
        k = ulKeep;
        break;
      }
      // The time-stamp prefix of the 192-byte form belongs to the packet it precedes.
      const ULONG cbPrefix = m_cbStride == 192 ? 4 : 0;
      // With a 192-byte stride and sync found 10 bytes on, 6 count as skipped; for 4 or fewer the
      // count is 0, which also keeps the unsigned difference from wrapping.
      skipped.Add(ulSync - k > cbPrefix ? ulSync - k - cbPrefix : 0);
      k = ulSync;
      continue;
    }
    ReadPacket(p + k);
    // A packet may be whole while its trailer is not: with a stride of 192 and 190 bytes left, 190
    // are used and the next window steps over the remaining 2.
    const ULONG cbStep = cb - k < m_cbStride ? cb - k : m_cbStride;
    m_cbStrideLeft = m_cbStride - cbStep;
    k += cbStep;
  }
  *pcbConsumed = k;
}

void CTransportDemux::ReadPacket(const BYTE* p) {
  TransportCounters& counters = m_pParser->GetTransportCounters();
  counters.packets.Add();
  CTsPacket packet;
  if (!ReadTsPacket(p, TS_PACKET_BYTES, &packet)) {
    // An adaptation field past the packet: nothing in it can be trusted.
    counters.errorPackets.Add();
    return;
  }
  // Ends before the continuity check, because the PID of a damaged packet may itself be wrong and
  // would disturb another PID's counter.
  if (packet.bError) {
    counters.errorPackets.Add();
    return;
  }
  if (packet.wPid == TS_PID_NULL) return;

  const PidRole role = PidRole(m_Roles[packet.wPid]);
  const CContinuity::Result continuity = m_Continuity[packet.wPid].Check(packet);
  // A repeated packet stops here, before its payload could be added to the PES or section a second
  // time.
  if (continuity == CContinuity::CC_REPEAT) return;
  CTsStream* pStream = role == PID_STREAM ? m_Streams[m_StreamOf[packet.wPid]] : nullptr;
  if (continuity == CContinuity::CC_GAP) {
    counters.continuityErrors.Add();
    if (pStream) {
      // Read before Drop, which clears bGathering.
      const BOOL bCut = pStream->bGathering;
      if (pStream->pSink) pStream->pSink->CountBreak(TRUE, bCut);
      Drop(pStream, TRUE);
      // Stays set until Deliver hands a payload to the sink, so payloads lost in between do not
      // hide the break.
      pStream->bDiscontinuity = TRUE;
    } else if (role == PID_PAT) {
      m_PatSections.Break();
    } else if (role == PID_PMT) {
      m_PmtSections.Break();
    }
  }
  if (packet.bScrambled) {
    counters.scrambled.Add();
    // What follows of a payload cut here cannot be delivered whole.
    if (pStream && pStream->bGathering) {
      if (pStream->pSink) pStream->pSink->CountBreak(FALSE, TRUE);
      Drop(pStream, TRUE);
      pStream->bDiscontinuity = TRUE;
    }
    return;
  }
  // Comes before the payload, so that a PES starting in this packet is timed against the clock
  // after any jump.
  if (packet.bHasPcr && packet.wPid == m_wPcrPid) CheckPcr(packet);
  if (!packet.bHasPayload) return;

  switch (role) {
    case PID_PAT:
      // OnSection is not told the PID and runs inside Add, so it is noted here first.
      m_wSectionPid = TS_PID_PAT;
      m_PatSections.Add(packet.pPayload, packet.cbPayload, packet.bPayloadStart, this);
      break;
    case PID_PMT:
      m_wSectionPid = packet.wPid;
      m_PmtSections.Add(packet.pPayload, packet.cbPayload, packet.bPayloadStart, this);
      break;
    case PID_STREAM:
      AddToStream(pStream, packet);
      break;
    default:
      break;
  }
}

// A PES being gathered is not dropped; the mark goes out with the next one delivered, which may be
// that very one.
void CTransportDemux::MarkDiscontinuities() {
  for (CTsStream* pStream : m_Streams) pStream->bDiscontinuity = TRUE;
}

void CTransportDemux::CheckPcr(const CTsPacket& packet) {
  const LONGLONG llPcr = packet.llPcr;
  if (m_bHavePcr) {
    const LONGLONG d = ClockDifference(llPcr, m_llLastPcr);
    // A flagged discontinuity counts as a jump whatever its size; without the flag a difference of
    // exactly 90000 ticks, one second, does not.
    if (packet.bDiscontinuity || d > kPcrJumpTicks || d < -kPcrJumpTicks) {
      // The clock goes on from where the last step would have taken it: the time base moves
      // by the jump. Payloads stamped on the old clock may still follow (a sender muxes
      // audio late); each stream marks its first payload stamped on the new one.
      m_llJumpOldPcr = m_llLastPcr + m_llPcrStep;
      // With a last PCR of 900000, a step of 3600 and a new PCR of 5000000, the old clock would
      // stand at 903600, so the base moves by 4096400.
      m_llJumpNewPcr = llPcr;
      m_llJumpShift = ClockDifference(llPcr, m_llJumpOldPcr);
      m_pParser->ShiftTimeBase(m_llJumpShift);
      for (CTsStream* pStream : m_Streams) pStream->bClockJumped = TRUE;
    } else if (d > 0) {
      // Only a forward step within the limit is learned, so a jump or a small step back does not
      // spoil the estimate used at the next jump.
      m_llPcrStep = d;
    }
  }
  m_bHavePcr = TRUE;
  m_llLastPcr = llPcr;
}

void CTransportDemux::AddToStream(CTsStream* pStream, const CTsPacket& packet) {
  if (packet.bPayloadStart) {
    if (pStream->bGathering) {
      // A PES of open length ends where the next begins; one whose length said more is short.
      if (pStream->bHeaderRead && pStream->cbExpected == 0) {
        Deliver(pStream);
      } else {
        if (pStream->pSink) pStream->pSink->CountBreak(FALSE, TRUE);
        Drop(pStream, TRUE);
      }
    }
    pStream->pes.clear();
    pStream->bGathering = TRUE;
    pStream->bHeaderRead = FALSE;
    // Taken from the packet that starts the PES; later packets do not change it.
    pStream->bRandomAccess = packet.bRandomAccess;
  } else if (!pStream->bGathering) {
    return;  // the rest of a PES whose start was not seen
  }

  // Drop ends the gathering, so the rest of this PES is ignored until the next payload start.
  if (pStream->pes.size() + packet.cbPayload > kMaxPesBytes) {
    if (pStream->pSink) pStream->pSink->CountBreak(FALSE, TRUE);
    Drop(pStream, TRUE);
    return;
  }
  pStream->pes.insert(pStream->pes.end(), packet.pPayload, packet.pPayload + packet.cbPayload);
  // FALSE means the PES has been dropped. TRUE may only mean that the header is still incomplete,
  // hence the second test of bHeaderRead.
  if (!pStream->bHeaderRead && !ReadPesHeader(pStream)) return;
  if (pStream->bHeaderRead && pStream->cbExpected != 0 && pStream->pes.size() >= pStream->cbExpected) {
    // Stuffing after the packet's end is no part of it.
    pStream->pes.resize(pStream->cbExpected);
    Deliver(pStream);
  }
}

BOOL CTransportDemux::ReadPesHeader(CTsStream* pStream) {
  const std::vector<BYTE>& pes = pStream->pes;
  if (pes.size() < kPesFixedBytes) return TRUE;  // wait for the next packet
  const BYTE* p = pes.data();
  const ULONG cbHeader = kPesFixedBytes + p[8];
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || (p[6] & 0xC0) != 0x80) {
    // Not a PES header of the form read here, so it is dropped without counting in pesDropped.
    Drop(pStream, FALSE);
    return FALSE;
  }
  // bHeaderRead is still FALSE, so the next packet's bytes bring another try.
  if (pes.size() < cbHeader) return TRUE;
  const ULONG cbLength = (ULONG(p[4]) << 8) | p[5];
  // The length field counts the bytes after itself, hence the 6: a length of 100 gives a packet of
  // 106 bytes, and a 14-byte header leaves 92 of payload. A length of 0 means open, ended by the
  // next start.
  pStream->cbExpected = cbLength ? 6 + cbLength : 0;
  if (pStream->cbExpected != 0 && pStream->cbExpected < cbHeader) {
    Drop(pStream, FALSE);
    return FALSE;
  }
  pStream->cbHeader = cbHeader;
  pStream->bHeaderRead = TRUE;

  const BYTE bFlags = p[7] >> 6;
  pStream->bHasPts = FALSE;
  pStream->bHasDts = FALSE;
  // The flags promise a PTS, but it is read only if the header data is long enough to hold it;
  // otherwise the payload goes out without a time.
  if ((bFlags & 0x02) && cbHeader >= kPesFixedBytes + PTS_FIELD_BYTES)
    pStream->bHasPts = ParsePts(p + kPesFixedBytes, PTS_FIELD_BYTES, &pStream->llPts);
  if (bFlags == 0x03 && cbHeader >= kPesFixedBytes + 2 * PTS_FIELD_BYTES)
    pStream->bHasDts = ReadDts(p + kPesFixedBytes + PTS_FIELD_BYTES, &pStream->llDts);

  // The time is taken as the PES begins, against the clock as it stands then; after a jump
  // a stamp nearer the old clock than the new goes on the old mapping.
  LONGLONG llPts = pStream->llPts;
  if (pStream->bClockJumped && pStream->bHasPts) {
    const LONGLONG llFromOld = ClockDifference(llPts, m_llJumpOldPcr),
                   llFromNew = ClockDifference(llPts, m_llJumpNewPcr);
    if ((llFromOld < 0 ? -llFromOld : llFromOld) < (llFromNew < 0 ? -llFromNew : llFromNew)) {
      // With the old clock at 903600, the new at 5000000 and a shift of 4096400, a stamp of 890000
      // is 13600 from the old and 4110000 from the new. It becomes 4986400, which the moved base
      // maps to the time 890000 had before. The mask keeps the sum on the 33-bit clock.
      llPts = LONGLONG(ULONGLONG(llPts) + ULONGLONG(m_llJumpShift)) & ((LONGLONG(1) << 33) - 1);
    } else {
      // The first stamp at least as near the new clock ends the comparison for this stream and
      // marks its payload; other streams cross over on their own.
      pStream->bClockJumped = FALSE;
      pStream->bDiscontinuity = TRUE;
    }
  }
  // The first stamp read, on whichever stream, sets the base for them all, and must do so before
  // the conversion below.
  if (pStream->bHasPts && !m_pParser->IsFirstPtsSet()) m_pParser->SetTimeBase(llPts);
  pStream->rtTime = pStream->bHasPts ? m_pParser->PtsToReferenceTime(llPts) : 0;
  pStream->bTimeValid = pStream->bHasPts && m_pParser->IsFirstPtsSet();
  return TRUE;
}

void CTransportDemux::Deliver(CTsStream* pStream) {
  pStream->bGathering = FALSE;
  const ULONG cbOffset = pStream->bWholePacket ? 0 : pStream->cbHeader;
  // Nothing is sent for a PES without payload or sink, and a pending discontinuity mark is kept
  // for the next one.
  if (!pStream->pSink || pStream->pes.size() <= cbOffset) {
    pStream->pes.clear();
    return;
  }
  if (pStream->pCodec) {
    pStream->pCodec->DeliverOwned(&pStream->pes, cbOffset, pStream->rtTime, pStream->bTimeValid,
                                  pStream->bDiscontinuity, pStream->bRandomAccess);
  } else {
    pStream->pSink->DeliverOwned(&pStream->pes, cbOffset, pStream->rtTime, pStream->bTimeValid,
                                 pStream->bDiscontinuity);
  }
  pStream->bDiscontinuity = FALSE;
  pStream->pes.clear();
}

// Forgets the PES being gathered. With bCount it adds to pesDropped only if one was in progress;
// marking a discontinuity is left to the caller.
void CTransportDemux::Drop(CTsStream* pStream, BOOL bCount) {
  if (pStream->bGathering && bCount) m_pParser->GetTransportCounters().pesDropped.Add();
  pStream->bGathering = FALSE;
  pStream->bHeaderRead = FALSE;
  pStream->pes.clear();
}

void CTransportDemux::OnCrcError() { m_pParser->GetTransportCounters().crcErrors.Add(); }

void CTransportDemux::OnSection(const BYTE* pSection, ULONG cbSection) {
  if (m_wSectionPid == TS_PID_PAT) {
    CPatInfo& pat = m_SectionPat;
    // Tables are repeated constantly, so one with the version already applied ends here.
    if (!ReadPat(pSection, cbSection, &pat) || pat.bVersion == m_bPatVersion) return;
    m_bPatVersion = pat.bVersion;
    for (const CPatEntry& entry : pat.programs) {
      if (entry.wProgram != m_wProgram || entry.wPmtPid == m_wPmtPid) continue;
      // The program's PMT moved.
      m_wPmtPid = entry.wPmtPid;
      // A section half gathered on the old PID must not be joined to bytes from the new one, nor
      // the new PID be judged by an earlier counter.
      m_PmtSections.Break();
      m_Continuity[m_wPmtPid].Reset();
      MapPids();
    }
    return;
  }
  CPmtInfo& pmt = m_SectionPmt;
  // The PMT PID may also carry other programs; their tables are ignored.
  if (!ReadPmt(pSection, cbSection, &pmt) || pmt.wProgram != m_wProgram || pmt.bVersion == m_bPmtVersion) return;
  ApplyPmt(pmt);
}

void CTransportDemux::ApplyPmt(const CPmtInfo& pmt) {
  // The pins stay as they are: a stream keeps its pin at the same PID, or at another PID of
  // its type; one that went stops; new ones get no pin.
  m_bPmtVersion = pmt.bVersion;
  m_wPcrPid = pmt.wPcrPid;
  std::vector<BOOL> claimed(pmt.streams.size(), FALSE);
  std::vector<BOOL> kept(m_Streams.size(), FALSE);
  // Streams that keep their PID claim it before others move. With two audio pins at 0x101 and
  // 0x102 and a new PMT listing 0x102 and 0x103, the second stays and the first moves to 0x103; in
  // a single pass the first would take 0x102.
  for (size_t i = 0; i < m_Streams.size(); ++i) {
    for (size_t j = 0; j < pmt.streams.size(); ++j) {
      if (!claimed[j] && pmt.streams[j].wPid == m_Streams[i]->wPid &&
          TsCodecOf(pmt.streams[j]) == m_Streams[i]->codec) {
        claimed[j] = kept[i] = TRUE;
        break;
      }
    }
  }
  for (size_t i = 0; i < m_Streams.size(); ++i) {
    if (kept[i]) continue;
    CTsStream* pStream = m_Streams[i];
    Drop(pStream, FALSE);
    // Without a match the stream keeps the null PID and gets no data, but a later PMT with a free
    // stream of its codec can revive it.
    pStream->wPid = TS_PID_NULL;
    for (size_t j = 0; j < pmt.streams.size(); ++j) {
      if (claimed[j] || TsCodecOf(pmt.streams[j]) != pStream->codec) continue;
      claimed[j] = TRUE;
      pStream->wPid = pmt.streams[j].wPid;
      pStream->bStreamType = pmt.streams[j].bStreamType;
      pStream->bDiscontinuity = TRUE;
      m_Continuity[pStream->wPid].Reset();
      break;
    }
  }
  // Streams the last version listed too were logged and counted then.
  std::vector<BOOL> known = claimed;
  for (size_t j = 0; j < pmt.streams.size(); ++j) {
    for (WORD wPid : m_PmtPids) {
      if (wPid == pmt.streams[j].wPid) known[j] = TRUE;
    }
  }
  LogUntyped(pmt, known);
  m_PmtPids.clear();
  for (const CPmtStream& stream : pmt.streams) m_PmtPids.push_back(stream.wPid);
  // Last, when the PIDs are settled; until then the roles still describe the old table.
  MapPids();
}
