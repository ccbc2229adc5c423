#include "transport/TransportPackets.h"

#include <cstring>

BOOL ReadTsPacket(const BYTE* p, ULONG cb, CTsPacket* pPacket) {
  std::memset(pPacket, 0, sizeof *pPacket);
  if (cb < TS_PACKET_BYTES || p[0] != TS_SYNC_BYTE) return FALSE;
  pPacket->bError = (p[1] & 0x80) != 0;
  pPacket->bPayloadStart = (p[1] & 0x40) != 0;
  pPacket->wPid = WORD(((p[1] & 0x1F) << 8) | p[2]);
  pPacket->bScrambled = (p[3] & 0xC0) != 0;
  const BYTE bControl = (p[3] >> 4) & 0x03;
  pPacket->bContinuity = p[3] & 0x0F;

  ULONG i = 4;
  if (bControl & 0x02) {
    const ULONG cbField = p[4];
    // 183 bytes at most; with a payload after it, 182.
    const ULONG cbRoom = (bControl & 0x01) ? TS_PACKET_BYTES - 6 : TS_PACKET_BYTES - 5;
    if (cbField > cbRoom) return FALSE;
    if (cbField > 0) {
      const BYTE bFlags = p[5];
      pPacket->bDiscontinuity = (bFlags & 0x80) != 0;
      pPacket->bRandomAccess = (bFlags & 0x40) != 0;
      if ((bFlags & 0x10) && cbField >= 7) {
        pPacket->bHasPcr = TRUE;
        pPacket->llPcr = (LONGLONG(p[6]) << 25) | (LONGLONG(p[7]) << 17) | (LONGLONG(p[8]) << 9) |
                         (LONGLONG(p[9]) << 1) | (p[10] >> 7);
      }
    }
    i = 5 + cbField;
  }
  if (bControl & 0x01) {
    pPacket->bHasPayload = TRUE;
    pPacket->pPayload = p + i;
    pPacket->cbPayload = TS_PACKET_BYTES - i;
  }
  return TRUE;
}

ULONG FindTsSync(const BYTE* p, ULONG cb, ULONG ulFrom, ULONG cbStride, ULONG cPackets) {
  const ULONG cbSpan = (cPackets - 1) * cbStride + TS_PACKET_BYTES;
  for (ULONG k = ulFrom; k < cb && cb - k >= cbSpan; ++k) {
    ULONG n = 0;
    while (n < cPackets && p[k + n * cbStride] == TS_SYNC_BYTE) ++n;
    if (n == cPackets) return k;
  }
  return cb;
}

BOOL FindTsLayout(const BYTE* p, ULONG cb, ULONG cPackets, ULONG* pcbStride, ULONG* pulFirst) {
  static const ULONG kStrides[] = {188, 192, 204};
  // The stride found earliest wins; at one place the shortest stride is tried first.
  ULONG ulBest = cb;
  ULONG cbBest = 0;
  for (ULONG cbStride : kStrides) {
    const ULONG k = FindTsSync(p, cb, 0, cbStride, cPackets);
    if (k < ulBest) {
      ulBest = k;
      cbBest = cbStride;
    }
  }
  if (cbBest == 0) return FALSE;
  *pcbStride = cbBest;
  *pulFirst = ulBest;
  return TRUE;
}

CContinuity::Result CContinuity::Check(const CTsPacket& packet) {
  if (!packet.bHasPayload) return CC_IN_ORDER;
  const BYTE bCounter = packet.bContinuity;
  if (m_bLast == NONE || packet.bDiscontinuity) {
    m_bLast = bCounter;
    m_cRepeats = 0;
    return CC_IN_ORDER;
  }
  if (bCounter == m_bLast) {
    if (m_cRepeats == 0) {
      m_cRepeats = 1;
      return CC_REPEAT;
    }
    m_cRepeats = 0;
    return CC_GAP;
  }
  const BOOL bNext = bCounter == ((m_bLast + 1) & 0x0F);
  m_bLast = bCounter;
  m_cRepeats = 0;
  return bNext ? CC_IN_ORDER : CC_GAP;
}
