/*
 * Records pointers to found packets in the order they are added, and joins one stream's payloads
 * into a contiguous buffer on first request. Add copies no packet bytes, so the data it points
 * into must outlive this object. A joined result is kept and never rebuilt, so all of a stream's
 * packets must be added before Joined is called for it.
 */
#include "parser/DetectionPackets.h"

#include <cstring>
#include <new>

#include "parser/SystemStream.h"

CDetectionPackets::CDetectionPackets() : m_pPackets(nullptr), m_cPackets(0), m_cRoom(0), m_apJoined() {}

CDetectionPackets::~CDetectionPackets() {
  for (CJoinedPayloads* pJoined : m_apJoined) delete pJoined;
  delete[] m_pPackets;
}

BOOL CDetectionPackets::Add(const BYTE* pPacket, const CPesInfo& info) {
  if (m_cPackets == m_cRoom) {
    // Room goes 64, 128, 256 and so on; the old array is freed only after the copy, so a failed
    // allocation keeps the packets already found.
    const ULONG cRoom = m_cRoom == 0 ? 64 : m_cRoom * 2;
    CFoundPacket* pPackets = new (std::nothrow) CFoundPacket[cRoom];
    if (pPackets == nullptr) return FALSE;
    if (m_cPackets > 0) std::memcpy(pPackets, m_pPackets, m_cPackets * sizeof *pPackets);
    delete[] m_pPackets;
    m_pPackets = pPackets;
    m_cRoom = cRoom;
  }
  m_pPackets[m_cPackets].pPacket = pPacket;
  m_pPackets[m_cPackets].cbHeader = info.cbHeader;
  m_pPackets[m_cPackets].cbPacket = info.cbPacket;
  ++m_cPackets;
  return TRUE;
}

BOOL CDetectionPackets::InStream(const CFoundPacket& packet, BYTE bStreamId, BYTE bSubstreamId) const {
  if (packet.StreamId() != bStreamId) return FALSE;
  // Key() gives 0 for an empty payload, which would pass for substream id 0 without the length
  // test.
  return bStreamId != PRIVATE_STREAM_1 || (packet.PayloadLength() > 0 && packet.Key() == bSubstreamId);
}

const CJoinedPayloads* CDetectionPackets::Joined(BYTE bStreamId, BYTE bSubstreamId, ULONG cbSkip) {
  if (bStreamId < 0xBC) return nullptr;
  // Stream ids 0xBC to 0xFF take slots 0 to 67 and substream ids follow: substream 0x80 lands in
  // slot 68 + 128 = 196.
  const ULONG nSlot = bStreamId == PRIVATE_STREAM_1 ? (0x100 - 0xBC) + bSubstreamId : ULONG(bStreamId - 0xBC);
  if (m_apJoined[nSlot] != nullptr) return m_apJoined[nSlot];

  ULONG cPieces = 0;
  ULONG cbTotal = 0;
  for (ULONG i = 0; i < m_cPackets; ++i) {
    const CFoundPacket& packet = m_pPackets[i];
    if (!InStream(packet, bStreamId, bSubstreamId)) continue;
    ++cPieces;
    if (packet.PayloadLength() > cbSkip) cbTotal += packet.PayloadLength() - cbSkip;
  }
  CJoinedPayloads* pJoined = new (std::nothrow) CJoinedPayloads;
  if (pJoined == nullptr) return nullptr;
  if (!pJoined->Reserve(cPieces, cbTotal)) {
    delete pJoined;
    return nullptr;
  }
  for (ULONG i = 0; i < m_cPackets; ++i) {
    const CFoundPacket& packet = m_pPackets[i];
    if (!InStream(packet, bStreamId, bSubstreamId)) continue;
    // A payload shorter than its substream header adds an empty piece.
    const ULONG cbSkipped = packet.PayloadLength() > cbSkip ? cbSkip : packet.PayloadLength();
    // The index as tag rises with each piece, which FindTag's binary search depends on.
    pJoined->Append(packet.Payload() + cbSkipped, packet.PayloadLength() - cbSkipped, i);
  }
  // The skip is the same for every use of a slot: each substream id has one kind.
  m_apJoined[nSlot] = pJoined;
  return pJoined;
}
