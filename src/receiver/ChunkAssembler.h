// CChunkAssembler: gathers datagrams shorter than a chunk until a whole chunk is there.
// One lives for one run of the stream loop, so a partly gathered chunk is lost when the
// loop restarts.
#pragma once
#include <baseclasses/streams.h>

class CChunkAssembler {
 public:
  CChunkAssembler();
  ~CChunkAssembler();
  CChunkAssembler(const CChunkAssembler&) = delete;
  CChunkAssembler& operator=(const CChunkAssembler&) = delete;

  // Sets the chunk size and makes room for two chunks and a little more; FALSE when the
  // memory cannot be had.
  BOOL Init(ULONG lChunkSize);
  // Stores the bytes behind those gathered so far; FALSE (nothing stored) when they would
  // not fit into two chunks.
  BOOL Append(const BYTE* pData, ULONG cbData);
  // The gathered bytes when at least one whole chunk is there, else none.
  const BYTE* GetChunk() const;
  // Removes the chunk just handed out; the bytes behind it move to the front.
  void Consume();

  ULONG GetFill() const { return m_lFill; }
  // The gathered bytes, a whole chunk or not.
  const BYTE* Data() const { return m_pBuffer; }
  // Empties the assembler and lends out its buffer, *pcbRoom bytes, to be filled from the
  // front; Keep then says how many of them it holds.
  BYTE* Restart(ULONG* pcbRoom);
  void Keep(ULONG cbKept);

 private:
  ULONG m_lChunkSize;
  ULONG m_lFill;  // bytes gathered and not yet handed out
  BYTE* m_pBuffer;
};
