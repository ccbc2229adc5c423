// CSequentialAllocator: the pool of stream chunks. It hands chunks out in strict ring
// order and keeps the window of received, unconsumed bytes (the valid region) contiguous
// in memory across chunk boundaries.
#pragma once
#include <baseclasses/streams.h>

class CSequentialAllocator : public CMemAllocator {
 public:
  CSequentialAllocator(LPUNKNOWN pUnk, HRESULT* phr);
  ~CSequentialAllocator() override;

  // The next chunk in ring order; waits for it even when other chunks are free. The wait
  // ends with VFW_E_TIMEOUT while the wait-abort event is signalled.
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override;

  // A manual-reset event (or null) that ends every wait for a chunk while it is signalled:
  // the receiver's interrupt, so that whatever downstream holds, the worker's wait ends when
  // the filter has a request for it. The owner clears it before the event goes.
  void SetWaitAbort(HANDLE hAbort);

  // Valid region; the caller serialises these (the filter's data lock).
  void AppendSample(IMediaSample* pSample);
  BYTE* GetValidRegion(LONG* plLength);
  // The chunk that holds the window's last byte, the one received last; null while the
  // window is empty. No reference.
  CMediaSample* NewestChunk();
  HRESULT Advance(LONG lConsumed);
  HRESULT AdvanceAll();

  // Address -> chunk. No lock, no reference; valid while committed.
  LONG BufferIndex(const BYTE* p) const;
  CMediaSample* SampleFromPointer(const BYTE* p) const;

  // Whether GetBuffer can hand out chunks; an uncommitted pool also counts none free.
  BOOL IsCommitted();

 protected:
  HRESULT Alloc() override;
  HRESULT WrapAround();

  BYTE* m_pNextBuffer;
  CMediaSample** m_ppChunkSamples;
  LONG m_lValidLength;
  BYTE* m_pValidStart;
  BYTE* m_pRegionStart;

 private:
  BYTE* RegionEnd() const;
  // Releases the region's reference on chunks lFirst..lLast (clamped to the table).
  void ReleaseChunks(LONG lFirst, LONG lLast);
  // Empties the valid region and gives back the chunks it held.
  void DropValidRegion();

  // The table's geometry as of the last Alloc, so that later property changes cannot make
  // an index run past the table.
  LONG m_lChunkCount;
  LONG m_lChunkSize;
  HANDLE m_hWaitAbort;  // not owned
};
