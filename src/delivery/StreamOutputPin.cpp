#include "delivery/StreamOutputPin.h"

#include <new>

#include "delivery/PayloadAllocator.h"
#include "delivery/SequentialAllocator.h"
#include "delivery/SubAllocator.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {
// What the pin imposes on every connection; bookkeeping only, the samples point into chunks.
const LONG kAllocatorBuffers = 100;
const LONG kAllocatorBufferSize = 65536;

const LONG kQueueListSize = 50;

// Every payload belongs to one open-ended segment.
const REFERENCE_TIME kSegmentStop = 0x7F00000000000000LL;
}  // namespace

CStreamOutputPin::CStreamOutputPin(CBaseFilter* pFilter, CCritSec* pLock, CSequentialAllocator* pChunkAllocator,
                                   HRESULT* phr, LPCWSTR pName)
    : CBaseOutputPin(nullptr, pFilter, pLock, phr, pName),
      m_pSubAllocator(nullptr),
      m_pPayloadAllocator(nullptr),
      m_bNewSegmentPending(TRUE),
      m_Sink(this),
      m_bDiscontinuity(FALSE),
      m_pOutputQueue(nullptr),
      m_MediaTypes(TEXT("CMediaType")),
      m_pChunkAllocator(pChunkAllocator),
      m_nCollected(0),
      m_hrQueue(S_OK),
      m_QueueObserver(&m_Counters) {}

CStreamOutputPin::~CStreamOutputPin() {
  ReleaseCollected();
  delete m_pOutputQueue;
  m_pOutputQueue = nullptr;
  while (CMediaType* pmt = m_MediaTypes.RemoveHead()) delete pmt;
  if (m_pPayloadAllocator) {
    // Samples still downstream keep it until they come back.
    m_pPayloadAllocator->ReleaseSamples();
    static_cast<IMemAllocator*>(m_pPayloadAllocator)->Release();
  }
}

HRESULT CStreamOutputPin::AddMediaType(CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  HRESULT hr = S_OK;
  CMediaType* pCopy = new (std::nothrow) CMediaType(*pmt, &hr);
  if (!pCopy) return E_OUTOFMEMORY;
  if (FAILED(hr) || !m_MediaTypes.AddTail(pCopy)) {
    delete pCopy;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CStreamOutputPin::CheckMediaType(const CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  for (POSITION pos = m_MediaTypes.GetHeadPosition(); pos;) {
    const CMediaType* pOffered = m_MediaTypes.GetNext(pos);
    if (*pOffered == *pmt) return S_OK;
  }
  return S_FALSE;
}

HRESULT CStreamOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (!pMediaType) return E_POINTER;
  if (iPosition < 0 || iPosition >= m_MediaTypes.GetCount()) return VFW_S_NO_MORE_ITEMS;
  POSITION pos = m_MediaTypes.GetHeadPosition();
  for (int i = 0; i < iPosition; i++) m_MediaTypes.GetNext(pos);
  return pMediaType->Set(*m_MediaTypes.Get(pos));
}

HRESULT CStreamOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
  if (!ppAlloc) return E_POINTER;
  *ppAlloc = nullptr;
  HRESULT hr = S_OK;
  CSubAllocator* pSubAllocator = new (std::nothrow) CSubAllocator(nullptr, &hr, m_pChunkAllocator);
  if (!pSubAllocator) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete pSubAllocator;
    return hr;
  }
  IMemAllocator* pAllocator = pSubAllocator;
  pAllocator->AddRef();
  m_pSubAllocator = pSubAllocator;
  *ppAlloc = pAllocator;
  return S_OK;
}

HRESULT CStreamOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) {
  if (!pAlloc || !pProperties) return E_POINTER;
  pProperties->cBuffers = kAllocatorBuffers;
  pProperties->cbBuffer = kAllocatorBufferSize;
  pProperties->cbAlign = 1;
  pProperties->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual = {};
  return pAlloc->SetProperties(pProperties, &actual);
}

HRESULT CStreamOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  // Downstream is never asked for its allocator: the samples must point into our chunks.
  if (!pPin || !ppAlloc) return E_POINTER;
  HRESULT hr = InitAllocator(ppAlloc);
  if (FAILED(hr)) return hr;

  ALLOCATOR_PROPERTIES properties = {};
  hr = DecideBufferSize(*ppAlloc, &properties);
  if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(*ppAlloc, TRUE);
  if (FAILED(hr)) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
    m_pSubAllocator = nullptr;
    return hr;
  }
  return S_OK;
}

HRESULT CStreamOutputPin::Active() {
  m_bDiscontinuity = TRUE;
  if (!IsConnected()) return S_OK;

  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;

  hr = S_OK;
  m_hrQueue = S_OK;
  m_pOutputQueue = new (std::nothrow) COutputQueue(m_Connected, &hr, FALSE, TRUE, kQueueBatchSize, TRUE,
                                                   kQueueListSize, THREAD_PRIORITY_NORMAL, false);
  if (!m_pOutputQueue) {
    LogMessage(MSG_QUEUE_ALLOC_FAILED);
    return E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    LogMessage(MSG_QUEUE_FAILED);
    delete m_pOutputQueue;
    m_pOutputQueue = nullptr;
    return hr;
  }
  m_pOutputQueue->SetObserver(&m_QueueObserver);
  return S_OK;
}

HRESULT CStreamOutputPin::Inactive() {
  HRESULT hr = CBaseOutputPin::Inactive();
  if (FAILED(hr)) return hr;
  // As the queue's destructor does with what it still holds, the samples collected for a
  // send request that never came go back unsent.
  ReleaseCollected();
  // What the end of stream queued goes downstream first: a source stopped ahead of its
  // sinks gets its last samples there. Bounded, for a downstream that does not return.
  for (int i = 0; m_pOutputQueue && i < 1000 && !m_pOutputQueue->IsIdle(); ++i) Sleep(1);
  // The queue's destructor ends its worker and releases every sample it still holds.
  delete m_pOutputQueue;
  m_pOutputQueue = nullptr;
  return S_OK;
}

HRESULT CStreamOutputPin::DeliverPayload(const BYTE* pData, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid) {
  return DeliverSample(pData, cbData, rtTime, bTimeValid, SYNC_FROM_TIME, nullptr);
}

HRESULT CStreamOutputPin::DeliverAccessUnit(const BYTE* pData, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid,
                                            BOOL bSyncPoint, const CMediaType* pmtChange) {
  return DeliverSample(pData, cbData, rtTime, bTimeValid, bSyncPoint ? SYNC_YES : SYNC_NO, pmtChange);
}

HRESULT CStreamOutputPin::DeliverSample(const BYTE* pData, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid,
                                        SyncMode sync, const CMediaType* pmtChange) {
  // Not connected, or connected but not active (or activation failed): nowhere to send,
  // so the payload is dropped.
  if (!IsConnected() || !m_pOutputQueue || !m_pSubAllocator) {
    m_Counters.noQueue.Add();
    return S_FALSE;
  }

  CMediaSample* pSample = m_pSubAllocator->GetSample(pData, cbData);
  if (!pSample) {
    m_Counters.noQueue.Add();
    return S_FALSE;
  }
  return Send(pSample, cbData, rtTime, bTimeValid, sync, pmtChange);
}

HRESULT CStreamOutputPin::DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime,
                                       BOOL bTimeValid, BOOL bDiscontinuity) {
  return DeliverOwnedSample(pBuffer, cbOffset, rtTime, bTimeValid, bDiscontinuity, SYNC_FROM_TIME, nullptr);
}

HRESULT CStreamOutputPin::DeliverOwnedAccessUnit(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime,
                                                 BOOL bTimeValid, BOOL bDiscontinuity, BOOL bSyncPoint,
                                                 const CMediaType* pmtChange) {
  return DeliverOwnedSample(pBuffer, cbOffset, rtTime, bTimeValid, bDiscontinuity, bSyncPoint ? SYNC_YES : SYNC_NO,
                            pmtChange);
}

HRESULT CStreamOutputPin::DeliverOwnedSample(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime,
                                             BOOL bTimeValid, BOOL bDiscontinuity, SyncMode sync,
                                             const CMediaType* pmtChange) {
  // Kept for the next sample that goes out, whatever becomes of this one.
  if (bDiscontinuity) m_bDiscontinuity = TRUE;
  if (!pBuffer) return E_POINTER;
  if (!IsConnected() || !m_pOutputQueue || !m_pSubAllocator) {
    m_Counters.noQueue.Add();
    pBuffer->clear();
    return S_FALSE;
  }
  if (!m_pPayloadAllocator) {
    HRESULT hr = S_OK;
    m_pPayloadAllocator = new (std::nothrow) CPayloadAllocator(&hr);
    if (m_pPayloadAllocator) static_cast<IMemAllocator*>(m_pPayloadAllocator)->AddRef();
  }
  const LONG cbData = cbOffset < pBuffer->size() ? LONG(pBuffer->size() - cbOffset) : 0;
  // The chunk just received completed this payload; the sample holds it as a sample pointing
  // into it would.
  CMediaSample* pChunk = m_pChunkAllocator ? m_pChunkAllocator->NewestChunk() : nullptr;
  CMediaSample* pSample =
      m_pPayloadAllocator ? m_pPayloadAllocator->GetSample(pBuffer, cbOffset, pChunk) : nullptr;
  if (!pSample) {
    m_Counters.noQueue.Add();
    pBuffer->clear();
    return S_FALSE;
  }
  return Send(pSample, cbData, rtTime, bTimeValid, sync, pmtChange);
}

void CStreamOutputPin::CountBreak(BOOL bContinuityError, BOOL bPayloadDropped) {
  if (bContinuityError) m_Counters.continuityErrors.Add();
  if (bPayloadDropped) m_Counters.breakDropped.Add();
}

HRESULT CStreamOutputPin::Send(CMediaSample* pSample, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid,
                               SyncMode sync, const CMediaType* pmtChange) {
  if (bTimeValid) {
    REFERENCE_TIME rtStart = rtTime;
    REFERENCE_TIME rtStop = rtTime + 1;
    pSample->SetTime(&rtStart, &rtStop);
  }
  pSample->SetSyncPoint(sync == SYNC_FROM_TIME ? bTimeValid : sync == SYNC_YES);
  // The format change travels with the sample, as the downstream filter expects it.
  if (pmtChange != nullptr) pSample->SetMediaType(const_cast<CMediaType*>(pmtChange));

  if (m_bDiscontinuity) {
    m_bDiscontinuity = FALSE;
    pSample->SetDiscontinuity(TRUE);
    m_Counters.discontinuities.Add();
    if (m_bNewSegmentPending) {
      PassCollected(FALSE);  // the new segment goes after what came before it
      m_pOutputQueue->NewSegment(0, kSegmentStop, 1.0);
      m_bNewSegmentPending = FALSE;
    }
  }

  // The queue would release it unsent and answer the same.
  if (m_hrQueue != S_OK) {
    m_Counters.refused.AddShared();
    pSample->Release();
    return m_hrQueue;
  }
  m_ppCollected[m_nCollected++] = pSample;
  // A whole batch goes at once, as it would have from the queue.
  if (m_nCollected == kQueueBatchSize) PassCollected(FALSE);
  return S_OK;
}

void CStreamOutputPin::PassCollected(BOOL bSend) {
  if (!m_pOutputQueue) return;
  const LONG nCollected = m_nCollected;
  m_nCollected = 0;
  // Read before the hand-off: the queue owns the samples after it. A refused batch is
  // released unsent, so only what the queue took counts as delivered.
  ULONGLONG ullBytes[kQueueBatchSize];
  for (LONG i = 0; i < nCollected; i++) ullBytes[i] = static_cast<ULONGLONG>(m_ppCollected[i]->GetActualDataLength());
  HRESULT hr = S_OK;
  LONG nTaken = nCollected;
  if (bSend) {
    hr = m_pOutputQueue->ReceiveMultipleAndSend(m_ppCollected, nCollected, &nTaken);
  } else if (nCollected > 0) {
    hr = m_pOutputQueue->ReceiveMultiple(m_ppCollected, nCollected, &nTaken);
  }
  if (nTaken < 0 || nTaken > nCollected) nTaken = hr == S_OK ? nCollected : 0;
  // Shared: the queue's threads take back what they let go unsent. One locked addition per
  // count and hand-off, not per sample.
  ULONGLONG ullTakenBytes = 0;
  for (LONG i = 0; i < nTaken; i++) ullTakenBytes += ullBytes[i];
  if (nTaken > 0) {
    m_Counters.packets.AddShared(static_cast<unsigned long long>(nTaken));
    m_Counters.bytes.AddShared(ullTakenBytes);
  }
  if (nCollected > nTaken) m_Counters.refused.AddShared(static_cast<unsigned long long>(nCollected - nTaken));
  if (hr != S_OK) m_hrQueue = hr;
}

void CStreamOutputPin::ReleaseCollected() {
  const LONG nCollected = m_nCollected;
  m_nCollected = 0;
  for (LONG i = 0; i < nCollected; i++) m_ppCollected[i]->Release();
}

HRESULT CStreamOutputPin::DeliverEndOfStream() {
  if (m_pOutputQueue) {
    PassCollected(FALSE);
    m_pOutputQueue->EOS();
  }
  return S_OK;
}

HRESULT CStreamOutputPin::DeliverBeginFlush() {
  if (m_pOutputQueue) {
    // Discarded with what the queue holds; later payloads are dropped, as the queue would.
    ReleaseCollected();
    m_hrQueue = S_FALSE;
    m_pOutputQueue->BeginFlush();
  }
  return S_OK;
}

void CStreamOutputPin::SendAnyway() { PassCollected(TRUE); }

CSubAllocator* CStreamOutputPin::GetSubAllocator() { return m_pAllocator ? m_pSubAllocator : nullptr; }
