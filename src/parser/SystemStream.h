// Byte-level reading of MPEG system streams: packet headers of MPEG-1 system streams and
// MPEG-2 program streams, time stamps, pack and system headers. Each reader takes the bytes
// available, (p, cb), and never reads beyond them.
#pragma once
#include <baseclasses/streams.h>

// What a packet header parser found.
struct CPesInfo {
  ULONG cbHeader;  // start code to first payload byte
  ULONG cbPacket;  // start code to the end of the packet: 6 plus the length field
  BOOL bHasPts;
  LONGLONG llPts;  // 33 bits of 90 kHz ticks; all bits set for a damaged MPEG-2 field
};

// Results of the header parsers and checks besides a length.
const ULONG HEADER_INCOMPLETE = 0;  // the bytes do not yet hold the whole header or packet
const ULONG HEADER_MALFORMED = 4;

const ULONG PTS_FIELD_BYTES = 5;

// TRUE when the four bytes at p, read big-endian, lie from 0x000001BC to 0x000001FF.
inline BOOL IsPacketStart(const BYTE* p, ULONG cb) {
  return cb >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0xBC;
}
inline BOOL IsAudioStreamId(BYTE bId) { return (bId & 0xE0) == 0xC0; }
inline BOOL IsVideoStreamId(BYTE bId) { return (bId & 0xF0) == 0xE0; }
const BYTE PRIVATE_STREAM_1 = 0xBD;
const BYTE VIDEO_SEQUENCE_STREAM_ID = 0xE5;

BOOL ParsePts(const BYTE* p, ULONG cb, LONGLONG* pllPts);
ULONG ParseMpeg1PesHeader(const BYTE* p, ULONG cb, CPesInfo* pInfo);
ULONG ParseMpeg2PesHeader(const BYTE* p, ULONG cb, CPesInfo* pInfo);
ULONG GetPackHeaderLength(const BYTE* p, ULONG cb);
// The length of an MPEG-1 (12 bytes) or MPEG-2 pack header; 0 when cb does not hold it.
ULONG GetAnyPackHeaderLength(const BYTE* p, ULONG cb);
ULONG CheckSystemHeader(const BYTE* p, ULONG cb);
