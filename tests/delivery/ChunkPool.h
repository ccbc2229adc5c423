// Test helpers for the delivery tests: a committed chunk allocator with small chunks, a
// receiver-like feeder that fills chunks with a known byte sequence, and a view of the main log.
#pragma once
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/SequentialAllocator.h"

namespace delivery_test {

// The byte at a given offset of the stream every feeder sends.
inline BYTE StreamByte(LONGLONG offset) { return static_cast<BYTE>((offset * 7 + offset / 251) & 0xFF); }

// The allocator with its ring positions in view.
class InspectableAllocator : public CSequentialAllocator {
 public:
  using CSequentialAllocator::CSequentialAllocator;
  BYTE* RegionStart() const { return m_pRegionStart; }
  BYTE* NextBuffer() const { return m_pNextBuffer; }
};

class ChunkPool {
 public:
  ChunkPool(LONG lChunks, LONG lChunkSize) : m_lChunks(lChunks), m_lChunkSize(lChunkSize) {
    HRESULT hr = S_OK;
    m_pAllocator = new InspectableAllocator(nullptr, &hr);
    m_hrCreate = hr;
    m_pAllocator->AddRef();
    ALLOCATOR_PROPERTIES request = {lChunks, lChunkSize, 1, 0};
    ALLOCATOR_PROPERTIES actual = {};
    m_hrSetProperties = m_pAllocator->SetProperties(&request, &actual);
    m_hrCommit = m_pAllocator->Commit();
    m_pRegionStart = m_pAllocator->RegionStart();
  }
  ~ChunkPool() {
    // As the filter does on teardown: the window lets go of its chunks, then the decommit
    // completes once every chunk is back and the commit's reference goes with it.
    m_pAllocator->AdvanceAll();
    m_pAllocator->Decommit();
    m_pAllocator->Release();
  }
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  void ExpectReady() const {
    ASSERT_EQ(m_hrCreate, S_OK);
    ASSERT_EQ(m_hrSetProperties, S_OK);
    ASSERT_EQ(m_hrCommit, S_OK);
    ASSERT_NE(m_pRegionStart, nullptr);
  }

  InspectableAllocator* Allocator() const { return m_pAllocator; }
  BYTE* Chunk(LONG i) const { return m_pRegionStart + static_cast<ptrdiff_t>(i) * m_lChunkSize; }
  BYTE* RegionStart() const { return m_pRegionStart; }
  BYTE* RegionEnd() const { return Chunk(m_lChunks); }
  LONG Chunks() const { return m_lChunks; }
  LONG ChunkSize() const { return m_lChunkSize; }

  LONG IndexOf(const BYTE* p) const { return static_cast<LONG>((p - m_pRegionStart) / m_lChunkSize); }
  // An interlocked read: the queues' threads may be letting go of references meanwhile.
  LONG References(LONG i) const {
    return InterlockedCompareExchange(&m_pAllocator->SampleFromPointer(Chunk(i))->m_cRef, 0, 0);
  }
  LONG FreeCount() const {
    LONG lFree = -1;
    m_pAllocator->GetFreeCount(&lFree);
    return lFree;
  }

  // Checks the region invariants: inside the pool, one reference on each chunk it overlaps
  // and none on the others (when nothing else holds a chunk), and the free count to match.
  void ExpectAccounting() const {
    LONG lLength = 0;
    BYTE* pStart = m_pAllocator->GetValidRegion(&lLength);
    ASSERT_GE(lLength, 0);
    LONG lFirst = 0, lLast = -1;
    if (lLength > 0) {
      ASSERT_GE(pStart, RegionStart());
      ASSERT_LE(pStart + lLength, RegionEnd());
      lFirst = IndexOf(pStart);
      lLast = IndexOf(pStart + lLength - 1);
    }
    for (LONG i = 0; i < m_lChunks; i++) {
      EXPECT_EQ(References(i), (i >= lFirst && i <= lLast) ? 1 : 0) << "chunk " << i;
    }
    EXPECT_EQ(FreeCount(), m_lChunks - (lLast - lFirst + 1));
  }

 private:
  LONG m_lChunks;
  LONG m_lChunkSize;
  InspectableAllocator* m_pAllocator = nullptr;
  HRESULT m_hrCreate = E_FAIL;
  HRESULT m_hrSetProperties = E_FAIL;
  HRESULT m_hrCommit = E_FAIL;
  BYTE* m_pRegionStart = nullptr;
};

// Plays the receiver and the filter's data entry: takes the next chunk, fills it with the
// next stream bytes, appends it, advances by what the "parser" consumed, releases the chunk.
class Feeder {
 public:
  explicit Feeder(ChunkPool& pool) : m_Pool(pool) {}

  IMediaSample* Take() {
    IMediaSample* pChunk = nullptr;
    EXPECT_EQ(m_Pool.Allocator()->GetBuffer(&pChunk, nullptr, nullptr, 0), S_OK);
    return pChunk;
  }
  void Fill(IMediaSample* pChunk, LONG lLength) {
    BYTE* p = nullptr;
    pChunk->GetPointer(&p);
    for (LONG i = 0; i < lLength; i++) p[i] = StreamByte(m_llReceived + i);
    pChunk->SetActualDataLength(lLength);
    m_llReceived += lLength;
  }
  // One whole chunk through the data entry; lConsume is clamped to what the window holds.
  HRESULT Feed(LONG lConsume) {
    IMediaSample* pChunk = Take();
    if (!pChunk) return E_FAIL;
    Fill(pChunk, m_Pool.ChunkSize());
    m_Pool.Allocator()->AppendSample(pChunk);
    HRESULT hr = Consume(lConsume);
    pChunk->Release();
    return hr;
  }
  HRESULT Consume(LONG lConsume) {
    LONG lLength = 0;
    m_Pool.Allocator()->GetValidRegion(&lLength);
    if (lConsume > lLength) lConsume = lLength;
    HRESULT hr = m_Pool.Allocator()->Advance(lConsume);
    m_llConsumed += lConsume;
    return hr;
  }
  // The window must hold exactly the stream bytes from the consumed offset on.
  void ExpectWindowHoldsStream() const {
    LONG lLength = 0;
    const BYTE* p = m_Pool.Allocator()->GetValidRegion(&lLength);
    ASSERT_EQ(lLength, m_llReceived - m_llConsumed);
    for (LONG i = 0; i < lLength; i++) {
      ASSERT_EQ(p[i], StreamByte(m_llConsumed + i)) << "window byte " << i;
    }
  }
  // The stream lost bytes (a dropped window): from now on expect only the last llKept received.
  void ForgetAllBut(LONGLONG llKept) { m_llConsumed = m_llReceived - llKept; }

  LONGLONG Received() const { return m_llReceived; }

 private:
  ChunkPool& m_Pool;
  LONGLONG m_llReceived = 0;
  LONGLONG m_llConsumed = 0;
};

// The main log of this test program.
inline std::string MainLogPath() {
#ifdef _WIN32
  // The system's logs have a fixed place on Windows.
  return "c:\\quillcast.ini";
#else
  const char* pszDir = std::getenv("QUILLCAST_LOG_DIR");
  return std::string(pszDir && *pszDir ? pszDir : ".") + "/quillcast.ini";
#endif
}

inline std::vector<std::string> MainLogLines() {
  std::vector<std::string> lines;
  std::ifstream file(MainLogPath(), std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline int CountLines(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  int count = 0;
  for (size_t i = from; i < lines.size(); i++)
    if (lines[i] == text) count++;
  return count;
}

}  // namespace delivery_test
