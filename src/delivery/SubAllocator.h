// CSubAllocator: media samples that point straight into chunk memory. Each sample keeps
// the chunk holding its first byte, and this allocator, referenced until it comes back.
//
// The free samples are the list, a batch taken off its head for GetSample, and the samples
// come back since (a stack without a lock, which the next batch moves to the list's tail):
// the list lock is taken once per batch, not once per sample on either side, and the order
// of reuse stays first in, first out. GetSample is called by one thread at a time (the
// pin's delivery), never alongside ReleaseSamples.
#pragma once
#include <baseclasses/streams.h>

#include <atomic>

class CSequentialAllocator;

class CSubAllocator : public CBaseAllocator {
 public:
  CSubAllocator(LPUNKNOWN pUnk, HRESULT* phr, CSequentialAllocator* pSequentialAllocator);
  ~CSubAllocator() override;

  // A sample over exactly these bytes with reference count 1, or null.
  CMediaSample* GetSample(const BYTE* pData, LONG cbData);
  STDMETHODIMP ReleaseBuffer(IMediaSample* pSample) override;
  // Nothing to hand out (the samples come only from GetSample): fails at once with
  // E_NOTIMPL instead of waiting for a buffer that never comes.
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override;
  // Deletes the pool; samples that come back later are deleted too.
  void ReleaseSamples();

  static const LONG kBatchSamples = 32;

 protected:
  void Free() override {}
  // The free samples, wherever they wait; -1 once ReleaseSamples has deleted the pool. For
  // a caller that knows no sample is handed out or comes back meanwhile.
  LONG FreeSampleCount();

  CCritSec m_csSampleList;
  CGenericList<CMediaSample>* m_pMediaSampleList;
  std::atomic<BOOL> m_bRelease;                  // written under m_csSampleList, read by ReleaseBuffer without it
  CSequentialAllocator* m_pSequentialAllocator;  // not counted

 private:
  // Creates up to lCount samples at the tail of the list; the first one is logged when bLogFirst.
  void CreateSamples(LONG lCount, BOOL bLogFirst);
  // Under m_csSampleList: the returned samples go to the list's tail in the order they came back.
  void TakeReturnedSamples();
  // Under m_csSampleList: the next batch off the list's head, growing the pool when every
  // free sample is out. FALSE when there is none.
  BOOL TakeBatch();
  void DeleteSampleList();

  // GetSample's batch: m_ppBatch[m_iBatch .. m_nBatch) are free, in list order.
  CMediaSample* m_ppBatch[kBatchSamples];
  LONG m_iBatch;
  LONG m_nBatch;
  // Samples come back since the last batch, newest first, linked through m_pNext. On a
  // cache line of its own: the threads that release samples write it for every sample, and
  // beside the batch, which the delivering thread writes for every sample, the line went
  // back and forth between them twice a sample.
  alignas(64) std::atomic<CMediaSample*> m_pReturned;
};
