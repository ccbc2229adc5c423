// The payloads of one elementary stream in the first data, joined end to end. A live
// stream joined mid-way has its headers anywhere: a video sequence header may start in one
// packet and end in the next, and the frame after an audio header usually lies in a later
// packet. Detection reads them here; delivery never copies.
#pragma once
#include <baseclasses/streams.h>

class CJoinedPayloads {
 public:
  CJoinedPayloads();
  ~CJoinedPayloads();
  CJoinedPayloads(const CJoinedPayloads&) = delete;
  CJoinedPayloads& operator=(const CJoinedPayloads&) = delete;

  // One payload, used where it lies.
  void SetSingle(const BYTE* p, ULONG cb, ULONG nTag);
  // Room for up to cPieces payloads of cbTotal bytes in all; FALSE when out of memory.
  BOOL Reserve(ULONG cPieces, ULONG cbTotal);
  // Copies a payload after the others; the tag names where it came from.
  void Append(const BYTE* p, ULONG cb, ULONG nTag);

  const BYTE* Data() const { return m_pData; }
  ULONG Size() const { return m_cbData; }
  ULONG PieceCount() const { return m_cPieces; }
  ULONG PieceStart(ULONG i) const { return m_pPieces[i].ulStart; }
  ULONG PieceEnd(ULONG i) const { return i + 1 < m_cPieces ? m_pPieces[i + 1].ulStart : m_cbData; }
  ULONG PieceTag(ULONG i) const { return m_pPieces[i].nTag; }
  // The piece with this tag, or PieceCount() when there is none.
  ULONG FindTag(ULONG nTag) const;

  // Detection's note of the first confirmed frame header at or after a position, so that a
  // stream whose header cannot be confirmed is searched once, not once per packet.
  BOOL Recall(ULONG ulFrom, BOOL* pbFound, ULONG* pulAt) const;
  void Remember(ULONG ulFrom, BOOL bFound, ULONG ulAt) const;

 private:
  struct CPiece {
    ULONG ulStart;
    ULONG nTag;
  };
  void Free();

  const BYTE* m_pData;
  BYTE* m_pOwned;
  ULONG m_cbData;
  ULONG m_cbRoom;
  CPiece* m_pPieces;
  ULONG m_cPieces;
  ULONG m_cPieceRoom;
  CPiece m_Single;
  mutable BOOL m_bNoted;
  mutable ULONG m_ulNotedFrom;
  mutable BOOL m_bNotedFound;
  mutable ULONG m_ulNotedAt;
};
