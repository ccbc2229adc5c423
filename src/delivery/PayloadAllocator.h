// CPayloadAllocator: samples of a pin's own for payloads that cannot point into chunk
// memory (a transport stream cuts each PES payload into 184-byte pieces). Each sample owns
// a buffer; the payload's assembled bytes move into it without another copy, and the
// caller gets the buffer of a sample come back, so the steady state allocates nothing.
// Each sample also holds the chunk its payload was completed in, so that payloads held
// downstream hold the ring as samples pointing into chunks do: the receive loop's flow
// control then bounds them, instead of their number growing for as long as downstream waits.
//
// GetSample is called by one thread at a time (the pin's delivery); samples come back on
// any thread. Each sample out keeps the allocator referenced until it comes back.
#pragma once
#include <baseclasses/streams.h>

#include <vector>

class CPayloadAllocator : public CBaseAllocator {
 public:
  explicit CPayloadAllocator(HRESULT* phr);
  ~CPayloadAllocator() override;

  // A sample over (*pBuffer)[cbOffset..] with reference count 1, or null; *pBuffer is left
  // empty, holding the memory of a sample that came back. pChunk (may be null): the chunk
  // the sample keeps a reference on until it comes back.
  CMediaSample* GetSample(std::vector<BYTE>* pBuffer, ULONG cbOffset, CMediaSample* pChunk);
  STDMETHODIMP ReleaseBuffer(IMediaSample* pSample) override;
  // Nothing to hand out but through GetSample.
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override;
  // Deletes the free samples; those that come back later are deleted too.
  void ReleaseSamples();

 protected:
  void Free() override {}

 private:
  class CPayloadSample : public CMediaSample {
   public:
    CPayloadSample(CBaseAllocator* pAllocator, HRESULT* phr) : CMediaSample(nullptr, pAllocator, phr) {}
    std::vector<BYTE> m_Bytes;
    CMediaSample* m_pChunk = nullptr;  // referenced while the sample is out
  };

  CCritSec m_csFree;
  CPayloadSample* m_pFree;  // linked through m_pNext
  BOOL m_bRelease;
  size_t m_cbLargest;  // the most room a sample's buffer has had; GetSample's thread only
};
