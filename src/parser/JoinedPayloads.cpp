/*
 * Presents a stream's payloads as one run of bytes, with a table of where each piece starts and
 * its tag. The bytes are either borrowed through SetSingle or copied by Append into room that
 * Reserve made first. The result of one search can be noted beside them, and Free drops it with
 * the data.
 */
#include "parser/JoinedPayloads.h"

#include <cstring>
#include <new>

CJoinedPayloads::CJoinedPayloads()
    : m_pData(nullptr),
      m_pOwned(nullptr),
      m_cbData(0),
      m_cbRoom(0),
      m_pPieces(nullptr),
      m_cPieces(0),
      m_cPieceRoom(0),
      m_Single{0, 0},
      m_bNoted(FALSE),
      m_ulNotedFrom(0),
      m_bNotedFound(FALSE),
      m_ulNotedAt(0) {}

CJoinedPayloads::~CJoinedPayloads() { Free(); }

void CJoinedPayloads::Free() {
  delete[] m_pOwned;
  // The table may be the member m_Single, which must not be deleted.
  if (m_pPieces != &m_Single) delete[] m_pPieces;
  m_pOwned = nullptr;
  m_pPieces = nullptr;
  m_pData = nullptr;
  m_cbData = m_cbRoom = m_cPieces = m_cPieceRoom = 0;
  m_bNoted = FALSE;
}

void CJoinedPayloads::SetSingle(const BYTE* p, ULONG cb, ULONG nTag) {
  Free();
  // Borrowed: m_pOwned stays null, so Free leaves these bytes alone and Append refuses to write.
  m_pData = p;
  m_cbData = cb;
  m_Single.ulStart = 0;
  m_Single.nTag = nTag;
  m_pPieces = &m_Single;
  m_cPieces = m_cPieceRoom = 1;
}

BOOL CJoinedPayloads::Reserve(ULONG cPieces, ULONG cbTotal) {
  Free();
  // Room for one byte at least, so that Data() points somewhere for an empty stream.
  m_pOwned = new (std::nothrow) BYTE[cbTotal > 0 ? cbTotal : 1];
  m_pPieces = new (std::nothrow) CPiece[cPieces > 0 ? cPieces : 1];
  if (m_pOwned == nullptr || m_pPieces == nullptr) {
    Free();
    return FALSE;
  }
  m_pData = m_pOwned;
  m_cbRoom = cbTotal;
  m_cPieceRoom = cPieces;
  return TRUE;
}

void CJoinedPayloads::Append(const BYTE* p, ULONG cb, ULONG nTag) {
  // A piece that does not fit is dropped whole, without a report; m_cbData never exceeds m_cbRoom,
  // so the subtraction cannot wrap.
  if (m_pOwned == nullptr || m_cPieces >= m_cPieceRoom || cb > m_cbRoom - m_cbData) return;
  m_pPieces[m_cPieces].ulStart = m_cbData;
  m_pPieces[m_cPieces].nTag = nTag;
  ++m_cPieces;
  if (cb > 0) std::memcpy(m_pOwned + m_cbData, p, cb);
  m_cbData += cb;
}

ULONG CJoinedPayloads::FindTag(ULONG nTag) const {
  // Tags rise with the pieces: the packets' order in the first data.
  ULONG lo = 0, hi = m_cPieces;
  while (lo < hi) {
    const ULONG mid = lo + (hi - lo) / 2;
    if (m_pPieces[mid].nTag < nTag) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // With tags 2, 5, 9, looking for 5 gives 1; looking for 6 stops at 9 and gives 3, the piece
  // count, meaning not found.
  return lo < m_cPieces && m_pPieces[lo].nTag == nTag ? lo : m_cPieces;
}

// A hit noted from 100 at 250 answers a search from 200, but not one from 50 or 300.
BOOL CJoinedPayloads::Recall(ULONG ulFrom, BOOL* pbFound, ULONG* pulAt) const {
  // A search from an earlier position answers for a later one unless what it found lies
  // before it.
  if (!m_bNoted || m_ulNotedFrom > ulFrom || (m_bNotedFound && m_ulNotedAt < ulFrom)) return FALSE;
  *pbFound = m_bNotedFound;
  *pulAt = m_ulNotedAt;
  return TRUE;
}

// Only the latest search is held, without what it looked for, so callers must not mix different
// searches on one object.
void CJoinedPayloads::Remember(ULONG ulFrom, BOOL bFound, ULONG ulAt) const {
  m_bNoted = TRUE;
  m_ulNotedFrom = ulFrom;
  m_bNotedFound = bFound;
  m_ulNotedAt = ulAt;
}
