// The program stream map.
#include "parser/ProgramStreamMap.h"

namespace {

ULONG Read16(const BYTE* p) { return (ULONG(p[0]) << 8) | p[1]; }

// Start code and length, the version bytes, the program info length.
const ULONG MAP_FIXED_BYTES = 10;
const ULONG MAP_CRC_BYTES = 4;

}  // namespace

BOOL ParseProgramStreamMap(const BYTE* p, ULONG cb, CStreamTypeMap* pMap) {
  if (cb < MAP_FIXED_BYTES || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != PROGRAM_STREAM_MAP) return FALSE;
  const ULONG cbPacket = 6 + Read16(p + 4);
  if (cbPacket > cb || cbPacket < MAP_FIXED_BYTES + 2 + MAP_CRC_BYTES) return FALSE;
  if ((p[6] & 0x80) == 0) return FALSE;  // current_next_indicator: a map for later

  ULONG i = MAP_FIXED_BYTES + Read16(p + 8);  // past the program descriptors
  if (i + 2 > cbPacket - MAP_CRC_BYTES) return FALSE;
  const ULONG cbMap = Read16(p + i);
  i += 2;
  const ULONG ulMapEnd = i + cbMap;
  if (ulMapEnd > cbPacket - MAP_CRC_BYTES) return FALSE;

  CStreamTypeMap map = *pMap;
  while (i + 4 <= ulMapEnd) {
    const BYTE bType = p[i];
    const BYTE bId = p[i + 1];
    const ULONG cbInfo = Read16(p + i + 2);
    i += 4 + cbInfo;
    if (i > ulMapEnd) return FALSE;
    map.abType[bId] = bType;
  }
  if (i != ulMapEnd) return FALSE;
  *pMap = map;
  return TRUE;
}
