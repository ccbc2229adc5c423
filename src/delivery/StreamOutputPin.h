// CStreamOutputPin: one output pin per elementary stream. It offers the parser's media
// types, imposes its own read-only CSubAllocator, and sends samples that point into chunk
// memory downstream through an output queue with a worker thread.
//
// The payloads of a chunk collect in the pin and go to the queue together, at SendAnyway
// or when a whole batch has collected, so that the queue's lock is taken once per chunk
// and not once per sample. DeliverPayload, SendAnyway, DeliverEndOfStream and
// DeliverBeginFlush are therefore not called concurrently (the filter's data lock).
#pragma once
#include <baseclasses/streams.h>

#include "delivery/SampleSink.h"
#include "support/StatCounter.h"

class CPayloadAllocator;
class CSequentialAllocator;
class CStreamFilter;
class CSubAllocator;

class CStreamOutputPin : public CBaseOutputPin {
 public:
  CStreamOutputPin(CStreamFilter* pFilter, HRESULT* phr, LPCWSTR pName);
  // The same with the filter's parts given one by one: the seam for tests with a filter of
  // their own. pLock is the lock the filter hands its pins.
  CStreamOutputPin(CBaseFilter* pFilter, CCritSec* pLock, CSequentialAllocator* pChunkAllocator, HRESULT* phr,
                   LPCWSTR pName);
  ~CStreamOutputPin() override;

  // The pin counts its own references (not the filter's).
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override { return CUnknown::NonDelegatingAddRef(); }
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override { return CUnknown::NonDelegatingRelease(); }

  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) override;
  HRESULT InitAllocator(IMemAllocator** ppAlloc) override;
  HRESULT DeliverEndOfStream() override;
  HRESULT DeliverBeginFlush() override;
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override { return E_NOTIMPL; }

  CSampleSink* GetSink() { return &m_Sink; }
  HRESULT AddMediaType(CMediaType* pmt);
  HRESULT DeliverPayload(const BYTE* pData, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid);
  // A payload assembled elsewhere, in a sample of the pin's own (see CSampleSink).
  HRESULT DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime, BOOL bTimeValid,
                       BOOL bDiscontinuity);
  void CountBreak(BOOL bContinuityError, BOOL bPayloadDropped);
  void SendAnyway();
  // The next payload delivered is marked a discontinuity (the stream started again).
  void MarkDiscontinuity() { m_bDiscontinuity = TRUE; }
  CSubAllocator* GetSubAllocator();

  // Payloads delivered and dropped, for the statistics; advanced on the receiver's worker.
  struct Counters {
    CStatCounter packets, bytes, noQueue, refused;
    // Samples marked as a discontinuity; transport gaps on the stream, and payloads they cut.
    CStatCounter discontinuities, continuityErrors, breakDropped;
  };
  Counters& GetCounters() { return m_Counters; }

  static const LONG kQueueBatchSize = 50;

 private:
  // Hands the collected samples to the queue (with a send request when bSend) and
  // remembers what it answered.
  void PassCollected(BOOL bSend);
  void ReleaseCollected();  // lets go of the collected samples unsent
  // Stamps, marks and collects a sample of cbData bytes for the queue.
  HRESULT Send(CMediaSample* pSample, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid);

  class CPinSampleSink : public CSampleSink {
   public:
    explicit CPinSampleSink(CStreamOutputPin* pPin) : m_pPin(pPin) {}
    HRESULT Deliver(const BYTE* pData, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid) override {
      return m_pPin->DeliverPayload(pData, cbData, rtTime, bTimeValid);
    }
    HRESULT DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime, BOOL bTimeValid,
                         BOOL bDiscontinuity) override {
      return m_pPin->DeliverOwned(pBuffer, cbOffset, rtTime, bTimeValid, bDiscontinuity);
    }
    void CountBreak(BOOL bContinuityError, BOOL bPayloadDropped) override {
      m_pPin->CountBreak(bContinuityError, bPayloadDropped);
    }
    HRESULT AddMediaType(CMediaType* pmt) override { return m_pPin->AddMediaType(pmt); }
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override { return m_pPin->ConnectionMediaType(pmt); }

   private:
    CStreamOutputPin* m_pPin;
  };

  CSubAllocator* m_pSubAllocator;          // held through m_pAllocator
  CPayloadAllocator* m_pPayloadAllocator;  // made at the first owned payload; one reference held
  BOOL m_bNewSegmentPending;
  CPinSampleSink m_Sink;
  BOOL m_bDiscontinuity;
  COutputQueue* m_pOutputQueue;
  CGenericList<CMediaType> m_MediaTypes;
  CSequentialAllocator* m_pChunkAllocator;       // the filter's
  IMediaSample* m_ppCollected[kQueueBatchSize];  // this chunk's samples, not yet queued
  LONG m_nCollected;
  // What the queue last answered: S_OK, the remembered downstream failure, or S_FALSE
  // after a flush. Samples are not collected once it is other than S_OK.
  HRESULT m_hrQueue;
  Counters m_Counters;
};
