// Packet headers, time stamps, pack and system headers.
#include "parser/SystemStream.h"

#include <cstring>

namespace {

// Callers check for six bytes first, since p[4] and p[5] are read. The result runs from 6 to
// 65541, so it never equals HEADER_INCOMPLETE or HEADER_MALFORMED.
ULONG PacketLength(const BYTE* p) { return 256 * ULONG(p[4]) + p[5] + 6; }

// Ids whose packets carry no optional PES header.
bool HasNoPesHeader(BYTE bId) {
  switch (bId) {
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

}  // namespace

BOOL ParsePts(const BYTE* p, ULONG cb, LONGLONG* pllPts) {
  if (cb < PTS_FIELD_BYTES) return FALSE;
  // Only the top three bits of p[0] are compared, so prefixes 0x2 and 0x3 both pass. Bytes 21 00
  // 05 BF 21 give 65536 + 24448 + 16 = 90000, one second.
  if ((p[0] >> 5) != 0x01 || (p[2] & 0x01) == 0 || (p[4] & 0x01) == 0) return FALSE;
  *pllPts = (LONGLONG(p[0] & 0x0E) << 29) | (LONGLONG(p[1]) << 22) | (LONGLONG(p[2] >> 1) << 15) |
            (LONGLONG(p[3]) << 7) | (p[4] >> 1);
  return TRUE;
}

ULONG ParseMpeg1PesHeader(const BYTE* p, ULONG cb, CPesInfo* pInfo) {
  std::memset(pInfo, 0, sizeof *pInfo);
  if (cb < 6) return HEADER_INCOMPLETE;
  const ULONG cbPacket = PacketLength(p);
  if (cbPacket > cb) return HEADER_INCOMPLETE;
  // Set before the header is read, so a later HEADER_MALFORMED still carries the packet's length,
  // with cbHeader 0.
  pInfo->cbPacket = cbPacket;

  if (p[3] == 0xBF) {
    pInfo->cbHeader = 6;
    return cbPacket;
  }

  ULONG i = 6;
  // With FF FF 40 20 from offset 6, i goes 7, 8, 10 and the stamp is read at 10, giving cbHeader
  // 15. Running out of packet before a closing field is malformed.
  while (i < cbPacket) {
    const BYTE b = p[i];
    if (b & 0x80) {
      if (b != 0xFF) return HEADER_MALFORMED;
      i += 1;  // stuffing
    } else if ((b & 0xC0) == 0x40) {
      i += 2;  // buffer size
    } else if (b == 0x0F) {
      pInfo->cbHeader = i + 1;
      return cbPacket;
    } else {
      ULONG end;
      if ((b & 0xF0) == 0x20) {
        end = i + 5;
      } else if ((b & 0xF0) == 0x30) {
        end = i + 10;  // the DTS that follows is not read
      } else {
        return HEADER_MALFORMED;
      }
      if (end > cbPacket) return HEADER_MALFORMED;
      LONGLONG llPts;
      if (!ParsePts(p + i, cbPacket - i, &llPts)) return HEADER_MALFORMED;
      pInfo->bHasPts = TRUE;
      pInfo->llPts = llPts;
      pInfo->cbHeader = end;
      return cbPacket;
    }
  }
  return HEADER_MALFORMED;
}

ULONG ParseMpeg2PesHeader(const BYTE* p, ULONG cb, CPesInfo* pInfo) {
  std::memset(pInfo, 0, sizeof *pInfo);
  if (cb < 6) return HEADER_INCOMPLETE;
  const ULONG cbPacket = PacketLength(p);
  // The packet and the first four bytes after it must be present.
  if (cb < cbPacket + 4) return HEADER_INCOMPLETE;

  if (HasNoPesHeader(p[3])) {
    pInfo->cbHeader = 6;
    pInfo->cbPacket = cbPacket;
    return cbPacket;
  }

  if (cbPacket < 9) return HEADER_MALFORMED;
  const ULONG cbHeader = 9 + ULONG(p[8]);
  // A header longer than its packet leaves no payload to speak of: step over it.
  if (cbHeader > cbPacket) return HEADER_MALFORMED;
  pInfo->cbHeader = cbHeader;
  pInfo->cbPacket = cbPacket;
  if (p[7] & 0x80) {
    // The time stamp must lie inside the packet.
    if (cbPacket < 9 + PTS_FIELD_BYTES) {
      // Undoes the lengths already filled in: unlike the MPEG-1 parser, this one reports no
      // cbPacket with HEADER_MALFORMED.
      std::memset(pInfo, 0, sizeof *pInfo);
      return HEADER_MALFORMED;
    }
    pInfo->bHasPts = TRUE;
    // A damaged stamp costs only the time, not the packet. bHasPts stays TRUE, so callers must
    // test for -1 before using llPts.
    if (!ParsePts(p + 9, cbPacket - 9, &pInfo->llPts)) pInfo->llPts = -1;  // all 64 bits set
  }
  return cbPacket;
}

ULONG GetPackHeaderLength(const BYTE* p, ULONG cb) {
  if (cb < 14) return 0;
  // The low three bits count stuffing bytes: 0xFB in p[13] gives 14 + 3 = 17.
  const ULONG cbHeader = 14 + (p[13] & 0x07);
  return cbHeader > cb ? 0 : cbHeader;
}

ULONG GetAnyPackHeaderLength(const BYTE* p, ULONG cb) {
  if (cb >= 12 && (p[4] & 0xF0) == 0x20) return 12;
  return GetPackHeaderLength(p, cb);
}

ULONG CheckSystemHeader(const BYTE* p, ULONG cb) {
  if (cb < 6) return HEADER_INCOMPLETE;
  const ULONG cbHeader = PacketLength(p);
  // Tested before the wait for more bytes, so a bad length is refused at once; it also keeps the
  // reads up to p[10] inside the header.
  if (cbHeader < 12) return HEADER_MALFORMED;
  if (cb < cbHeader) return HEADER_INCOMPLETE;
  if ((p[6] & 0x80) == 0 || (p[8] & 0x01) == 0 || (p[10] & 0x20) == 0) return HEADER_MALFORMED;
  ULONG i = 12;
  for (; i + 3 <= cbHeader; i += 3) {
    const BYTE bId = p[i];
    if (bId != 0xB8 && bId != 0xB9 && bId < 0xBC) return HEADER_MALFORMED;
  }
  // The entries must fill the header exactly: a length of 18 ends at i = 18, but 16 stops at 15
  // and is refused.
  if (i != cbHeader) return HEADER_MALFORMED;
  return cbHeader;
}
