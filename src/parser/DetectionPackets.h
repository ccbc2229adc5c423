// The packets a detection pass found in the first data, in their order, and the joined
// payloads of each stream among them, built when first asked for.
#pragma once
#include <baseclasses/streams.h>

#include "parser/JoinedPayloads.h"

struct CPesInfo;

struct CFoundPacket {
  const BYTE* pPacket;
  ULONG cbHeader;
  ULONG cbPacket;

  BYTE StreamId() const { return pPacket[3]; }
  const BYTE* Payload() const { return pPacket + cbHeader; }
  ULONG PayloadLength() const { return cbPacket - cbHeader; }
  // The first payload byte: the substream id in private stream 1; 0 for an empty payload.
  BYTE Key() const { return cbPacket > cbHeader ? pPacket[cbHeader] : 0; }
};

class CDetectionPackets {
 public:
  CDetectionPackets();
  ~CDetectionPackets();
  CDetectionPackets(const CDetectionPackets&) = delete;
  CDetectionPackets& operator=(const CDetectionPackets&) = delete;

  // FALSE when out of memory; the packet is then left out.
  BOOL Add(const BYTE* pPacket, const CPesInfo& info);
  ULONG Count() const { return m_cPackets; }
  const CFoundPacket& Packet(ULONG i) const { return m_pPackets[i]; }

  // The payloads of the stream's packets, each without its first cbSkip bytes, tagged with
  // the packets' indices. In private stream 1 (and only there) the stream is the packets
  // whose payloads begin with bSubstreamId. Null when out of memory.
  const CJoinedPayloads* Joined(BYTE bStreamId, BYTE bSubstreamId, ULONG cbSkip);

 private:
  static const ULONG STREAM_SLOTS = (0x100 - 0xBC) + 0x100;

  BOOL InStream(const CFoundPacket& packet, BYTE bStreamId, BYTE bSubstreamId) const;

  CFoundPacket* m_pPackets;
  ULONG m_cPackets;
  ULONG m_cRoom;
  // By stream id from 0xBC, then by private stream 1 substream id.
  CJoinedPayloads* m_apJoined[STREAM_SLOTS];
};
