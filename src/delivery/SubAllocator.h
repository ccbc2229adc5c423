// CSubAllocator: media samples that point straight into chunk memory. Each sample keeps
// the chunk holding its first byte, and this allocator, referenced until it comes back.
#pragma once
#include <baseclasses/streams.h>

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

 protected:
  void Free() override {}

  CCritSec m_csSampleList;
  CGenericList<CMediaSample>* m_pMediaSampleList;
  BOOL m_bRelease;
  CSequentialAllocator* m_pSequentialAllocator;  // not counted

 private:
  // Creates up to lCount samples at the tail of the list; the first one is logged when bLogFirst.
  void CreateSamples(LONG lCount, BOOL bLogFirst);
  void DeleteSampleList();
};
