// The packet layer of an MPEG transport stream: 188-byte packets that open with the sync
// byte 0x47, at a stride of 188, 192 (a 4-byte prefix before each) or 204 (16 parity bytes
// after each); the packet header, the adaptation field and its PCR, and the continuity
// counter of each PID. Pure functions over (p, cb) that never read past cb.
#pragma once
#include <baseclasses/streams.h>

const ULONG TS_PACKET_BYTES = 188;
const BYTE TS_SYNC_BYTE = 0x47;
const WORD TS_PID_PAT = 0x0000;
const WORD TS_PID_NULL = 0x1FFF;
const ULONG TS_PID_COUNT = 0x2000;
// Packets in a row that must open with the sync byte at the stride before it is believed.
const ULONG TS_SYNC_PACKETS = 5;

// One packet's header and adaptation field as read.
struct CTsPacket {
  WORD wPid;
  BOOL bError;         // transport error indicator
  BOOL bPayloadStart;  // payload unit start indicator
  BOOL bScrambled;     // transport scrambling control other than 0
  BOOL bHasPayload;
  BYTE bContinuity;
  BOOL bDiscontinuity;  // discontinuity indicator of the adaptation field
  BOOL bRandomAccess;   // random access indicator of the adaptation field
  BOOL bHasPcr;
  LONGLONG llPcr;  // the 33-bit base of the PCR, 90 kHz
  const BYTE* pPayload;
  ULONG cbPayload;
};

// Reads the 188 bytes at p. FALSE when they are no packet: no sync byte, or an adaptation
// field longer than the packet leaves room for.
BOOL ReadTsPacket(const BYTE* p, ULONG cb, CTsPacket* pPacket);

// The packet stride whose sync bytes line up from some place in (p, cb), and the first
// such place: cPackets sync bytes in a row at that stride. FALSE when no stride does.
BOOL FindTsLayout(const BYTE* p, ULONG cb, ULONG cPackets, ULONG* pcbStride, ULONG* pulFirst);

// The first place at or after ulFrom where cPackets sync bytes follow each other at the
// stride; cb when there is none that the bytes can show.
ULONG FindTsSync(const BYTE* p, ULONG cb, ULONG ulFrom, ULONG cbStride, ULONG cPackets);

// The continuity counter of one PID.
class CContinuity {
 public:
  enum Result { CC_IN_ORDER, CC_REPEAT, CC_GAP };

  // A packet of this PID. Counters move only with a payload; one repeat of the last
  // counter is a duplicate packet (dropped); anything else out of order is a gap. The first
  // packet, and one that marks a discontinuity, start the count again.
  Result Check(const CTsPacket& packet);
  void Reset() { m_bLast = NONE; }

 private:
  enum { NONE = 0xFF };
  BYTE m_bLast = NONE;
  BYTE m_cRepeats = 0;
};
