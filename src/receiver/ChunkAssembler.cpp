/*
 * Gathers bytes arriving in pieces into fixed-size chunks, in one buffer with room for two. Append
 * fills it, GetChunk lends the front chunk in place, and Consume drops that chunk and moves the
 * rest forward. Restart and Keep instead let a caller write into the buffer directly and then
 * record how much counts.
 */
#include "receiver/ChunkAssembler.h"

#include <cstring>
#include <new>

CChunkAssembler::CChunkAssembler() : m_lChunkSize(0), m_lFill(0), m_pBuffer(nullptr) {}

CChunkAssembler::~CChunkAssembler() { delete[] m_pBuffer; }

BOOL CChunkAssembler::Init(ULONG lChunkSize) {
  delete[] m_pBuffer;
  m_lChunkSize = lChunkSize;
  m_pBuffer = new (std::nothrow) BYTE[2 * static_cast<size_t>(lChunkSize) + 1024];
  m_lFill = 0;
  return m_pBuffer != nullptr;
}

BOOL CChunkAssembler::Append(const BYTE* pData, ULONG cbData) {
  // All or nothing: a refused piece leaves the fill unchanged.
  if (!m_pBuffer) return FALSE;
  // Compared as room left, so that a huge length cannot wrap the sum around.
  if (cbData > 2 * m_lChunkSize - m_lFill) return FALSE;
  std::memcpy(m_pBuffer + m_lFill, pData, cbData);
  m_lFill += cbData;
  return TRUE;
}

const BYTE* CChunkAssembler::GetChunk() const {
  if (m_pBuffer && m_lFill >= m_lChunkSize) return m_pBuffer;
  return nullptr;
}

void CChunkAssembler::Consume() {
  if (m_lFill < m_lChunkSize) return;  // nothing whole was handed out
  m_lFill -= m_lChunkSize;
  // With chunks of 188 and a fill of 300, 112 bytes move to the front, overwriting what GetChunk
  // returned.
  if (m_lFill > 0) std::memmove(m_pBuffer, m_pBuffer + m_lChunkSize, m_lFill);
}

BYTE* CChunkAssembler::Restart(ULONG* pcbRoom) {
  m_lFill = 0;
  *pcbRoom = m_pBuffer ? 2 * m_lChunkSize : 0;
  return m_pBuffer;
}

void CChunkAssembler::Keep(ULONG cbKept) { m_lFill = cbKept <= 2 * m_lChunkSize ? cbKept : 0; }
