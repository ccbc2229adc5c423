/*
 * Parses RTP datagrams and puts their payloads back in sequence order. Push sorts each datagram by
 * its distance from m_wHead: into a slot of the window, into the single deferred place, or away.
 * Next then moves the head forward, handing out payloads, stepping over places given up as lost,
 * and bringing the deferred datagram in as soon as it fits. Init has to succeed before datagrams
 * are taken, and Next should be called until it returns FALSE after each Push, since the deferred
 * place holds just one.
 */
#include "receiver/RtpReader.h"

#include <cstring>
#include <new>

namespace {

const BYTE kPayloadTypeTransportStream = 33;
const BYTE kFirstDynamicPayloadType = 96;

// The distance from b to a in sequence space, -32768 to 32767.
int SequenceDistance(WORD a, WORD b) { return static_cast<int>(static_cast<short>(static_cast<WORD>(a - b))); }

// Shifting a 64-bit value by 64 or more is undefined in C++, so a skip that long yields an empty
// history.
unsigned long long ShiftHistory(unsigned long long ullHistory, int nBy) { return nBy >= 64 ? 0 : ullHistory << nBy; }

}  // namespace

// Fills pPacket after the last check has passed; on FALSE it is left untouched.
BOOL ReadRtpPacket(const BYTE* pData, ULONG cbData, RtpPacket* pPacket) {
  if (pData == nullptr || cbData < 12) return FALSE;
  if ((pData[0] >> 6) != 2) return FALSE;
  const BOOL bPadding = (pData[0] & 0x20) != 0;
  const BOOL bExtension = (pData[0] & 0x10) != 0;
  const ULONG nCsrc = pData[0] & 0x0F;
  const BYTE bType = pData[1] & 0x7F;
  if (bType != kPayloadTypeTransportStream && bType < kFirstDynamicPayloadType) return FALSE;
  // Twelve fixed bytes and four for each CSRC: two of them make 20.
  ULONG cbHeader = 12 + 4 * nCsrc;
  if (cbHeader > cbData) return FALSE;
  if (bExtension) {
    if (cbHeader + 4 > cbData) return FALSE;
    // The length field counts 32-bit words behind the extension's own four bytes: a value of 2
    // means 8 bytes more.
    const ULONG cbExtension = 4 * ((ULONG(pData[cbHeader + 2]) << 8) | pData[cbHeader + 3]);
    cbHeader += 4;
    // cbHeader is at most cbData here, so the subtraction cannot wrap below zero.
    if (cbExtension > cbData - cbHeader) return FALSE;
    cbHeader += cbExtension;
  }
  ULONG cbEnd = cbData;
  if (bPadding) {
    // The last byte counts the padding, itself included.
    const ULONG cbPadding = pData[cbData - 1];
    // Padding may fill all that follows the header; the payload is then empty, and Next passes
    // over it as over a discarded one.
    if (cbPadding == 0 || cbPadding > cbEnd - cbHeader) return FALSE;
    cbEnd -= cbPadding;
  }
  pPacket->pPayload = pData + cbHeader;
  pPacket->cbPayload = cbEnd - cbHeader;
  pPacket->wSequence = WORD((pData[2] << 8) | pData[3]);
  pPacket->dwTimestamp = (DWORD(pData[4]) << 24) | (DWORD(pData[5]) << 16) | (DWORD(pData[6]) << 8) | pData[7];
  pPacket->dwSsrc = (DWORD(pData[8]) << 24) | (DWORD(pData[9]) << 16) | (DWORD(pData[10]) << 8) | pData[11];
  pPacket->bPayloadType = bType;
  return TRUE;
}

CRtpReader::CRtpReader() : m_pCounters(nullptr), m_cbLimit(0) {
  std::memset(m_Slots, 0, sizeof m_Slots);
  std::memset(&m_Deferred, 0, sizeof m_Deferred);
  Reset();
}

BOOL CRtpReader::Init(ULONG cbDatagramLimit, Counters* pCounters) {
  m_pCounters = pCounters;
  if (m_cbLimit != cbDatagramLimit || m_Memory.empty()) {
    try {
      // One block holds 33 equal rooms, 32 for the slots and the last for the deferred datagram.
      // The slots point into it, so it must not be resized without setting the pointers again.
      m_Memory.assign(size_t(kWindowPackets + 1) * cbDatagramLimit, 0);
    } catch (const std::bad_alloc&) {
      m_Memory.clear();
      return FALSE;
    }
    m_cbLimit = cbDatagramLimit;
    for (int i = 0; i < kWindowPackets; ++i) m_Slots[i].pData = &m_Memory[size_t(i) * cbDatagramLimit];
    m_Deferred.pData = &m_Memory[size_t(kWindowPackets) * cbDatagramLimit];
  }
  Reset();
  return TRUE;
}

void CRtpReader::Reset() {
  for (Slot& slot : m_Slots) slot.bFull = FALSE;
  m_Deferred.bFull = FALSE;
  m_nDeferred = DEFER_NONE;
  m_dwDeferredSsrc = 0;
  m_bStarted = FALSE;
  m_wHead = 0;
  m_wNewest = 0;
  m_dwSsrc = 0;
  m_nHeld = 0;
  m_ullHistory = 0;
  m_bNewRunNext = FALSE;
  m_bFlush = FALSE;
  m_dwNow = 0;
}

void CRtpReader::Store(Slot& slot, const RtpPacket& packet, BOOL bKeep) {
  slot.bFull = TRUE;
  slot.wSequence = packet.wSequence;
  slot.dwArrival = m_dwNow;
  slot.cbPayload = bKeep ? packet.cbPayload : 0;
  if (slot.cbPayload > 0) std::memcpy(slot.pData, packet.pPayload, slot.cbPayload);
}

void CRtpReader::Defer(const RtpPacket& packet, BOOL bKeep, DeferredKind kind) {
  // Room for one: the caller takes what is ready before it pushes again.
  if (m_nDeferred != DEFER_NONE) return;
  Store(m_Deferred, packet, bKeep);
  m_nDeferred = kind;
  m_dwDeferredSsrc = packet.dwSsrc;
}

void CRtpReader::Push(const BYTE* pDatagram, ULONG cbDatagram, DWORD dwNow, BOOL bKeep) {
  m_dwNow = dwNow;
  RtpPacket packet;
  // The size limit also keeps the copy in Store inside one room.
  if (m_pCounters == nullptr || cbDatagram > m_cbLimit || !ReadRtpPacket(pDatagram, cbDatagram, &packet)) {
    if (m_pCounters) m_pCounters->notRtp.Add();
    return;
  }
  // The first datagram sets the head without marking a new run.
  if (!m_bStarted) {
    m_bStarted = TRUE;
    m_wHead = packet.wSequence;
    m_wNewest = packet.wSequence;
    m_dwSsrc = packet.dwSsrc;
    m_ullHistory = 0;
  } else if (packet.dwSsrc != m_dwSsrc) {
    Defer(packet, bKeep, DEFER_NEW_RUN);
    return;
  }
  // Distances 0 to 31 fit the window, 32 to 1023 are deferred as a gap, and 1024 or more as a new
  // run. The signed distance holds across the wrap: 2 is 4 ahead of 65534.
  const int nDelta = SequenceDistance(packet.wSequence, m_wHead);
  if (nDelta < 0) {
    const int nBehind = -nDelta;
    // With the head at 100, number 98 is 2 behind and is looked up in bit 1.
    if (nBehind <= 64 && ((m_ullHistory >> (nBehind - 1)) & 1)) {
      m_pCounters->duplicates.Add();
    } else if (nBehind >= kFarJump) {
      Defer(packet, bKeep, DEFER_NEW_RUN);
    }
    // Else too late: its place was given up and counted lost.
    return;
  }
  if (nDelta >= kFarJump) {
    Defer(packet, bKeep, DEFER_NEW_RUN);
    return;
  }
  if (nDelta >= kWindowPackets) {
    Defer(packet, bKeep, DEFER_GAP);
    return;
  }
  // Numbers in the window are less than 32 apart, so no two share a slot, even across the wrap, as
  // 65536 is a multiple of 32.
  Slot& slot = m_Slots[packet.wSequence % kWindowPackets];
  if (slot.bFull) {
    m_pCounters->duplicates.Add();
    return;
  }
  if (m_nHeld > 0 && SequenceDistance(packet.wSequence, m_wNewest) < 0) m_pCounters->reordered.Add();
  Store(slot, packet, bKeep);
  if (m_nHeld == 0 || SequenceDistance(packet.wSequence, m_wNewest) > 0) m_wNewest = packet.wSequence;
  ++m_nHeld;
}

BOOL CRtpReader::PlaceDeferred() {
  if (m_nDeferred == DEFER_NEW_RUN) {
    // The old run goes out first, whatever it still waits for.
    if (m_nHeld > 0) return FALSE;
    m_pCounters->newRuns.Add();
    m_wHead = m_Deferred.wSequence;
    m_dwSsrc = m_dwDeferredSsrc;
    m_ullHistory = 0;
    m_bNewRunNext = TRUE;
  } else {
    int nDelta = SequenceDistance(m_Deferred.wSequence, m_wHead);
    if (nDelta >= kWindowPackets && m_nHeld == 0) {
      // Nothing held in between: the whole gap is lost at once.
      const int nSkip = nDelta - (kWindowPackets - 1);
      // With the head at 100 and 150 deferred, nSkip is 19: the head moves to 119, and 150 takes
      // the window's last place, 31 ahead.
      m_pCounters->lost.Add(ULONGLONG(nSkip));
      m_wHead = WORD(m_wHead + nSkip);
      m_ullHistory = ShiftHistory(m_ullHistory, nSkip);
      nDelta -= nSkip;
    }
    // Until it fits, the waiting datagram makes GiveUpHead return TRUE, so Next keeps moving the
    // head towards it.
    if (nDelta >= kWindowPackets) return FALSE;
  }
  Slot& slot = m_Slots[m_Deferred.wSequence % kWindowPackets];
  // The slot's room and the deferred one's change places: no copy.
  BYTE* pRoom = slot.pData;
  slot = m_Deferred;
  m_Deferred.pData = pRoom;
  m_Deferred.bFull = FALSE;
  m_nDeferred = DEFER_NONE;
  if (m_nHeld == 0 || SequenceDistance(slot.wSequence, m_wNewest) > 0) m_wNewest = slot.wSequence;
  ++m_nHeld;
  return TRUE;
}

BOOL CRtpReader::GiveUpHead() const {
  if (m_bFlush || m_nDeferred != DEFER_NONE) return TRUE;
  // One held datagram that has waited 50 ms is enough, whichever slot it is in. The unsigned
  // difference stays right when the millisecond count wraps.
  for (const Slot& slot : m_Slots)
    if (slot.bFull && m_dwNow - slot.dwArrival >= kWindowMilliseconds) return TRUE;
  return FALSE;
}

BOOL CRtpReader::Next(const BYTE** ppPayload, ULONG* pcbPayload, BOOL* pbNewRun) {
  for (;;) {
    if (m_nDeferred != DEFER_NONE && PlaceDeferred()) continue;
    if (m_nHeld == 0) return FALSE;
    Slot& slot = m_Slots[m_wHead % kWindowPackets];
    if (slot.bFull && slot.wSequence == m_wHead) {
      slot.bFull = FALSE;
      --m_nHeld;
      m_wHead = WORD(m_wHead + 1);
      m_ullHistory = (m_ullHistory << 1) | 1;
      // A datagram that was thrown away only kept its place.
      if (slot.cbPayload == 0) continue;
      *ppPayload = slot.pData;
      *pcbPayload = slot.cbPayload;
      *pbNewRun = m_bNewRunNext;
      // Cleared only with a payload handed out: if the datagram that begins a run has none, the
      // mark passes to the next that does.
      m_bNewRunNext = FALSE;
      return TRUE;
    }
    if (!GiveUpHead()) return FALSE;
    m_pCounters->lost.Add();
    m_wHead = WORD(m_wHead + 1);
    // The zero bit records that this number never came, so a late arrival is not counted as a
    // duplicate.
    m_ullHistory <<= 1;
  }
}
