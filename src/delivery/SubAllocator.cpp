#include "delivery/SubAllocator.h"

#include <cstdint>
#include <new>

#include "delivery/SequentialAllocator.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {
const LONG kInitialSamples = 800;
const LONG kRefillSamples = 100;

// Addresses go into the log as 32-bit values, whatever the pointer width.
unsigned LogAddress(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

CSubAllocator::CSubAllocator(LPUNKNOWN pUnk, HRESULT* phr, CSequentialAllocator* pSequentialAllocator)
    : CBaseAllocator(nullptr, pUnk, phr, TRUE, FALSE),
      m_pMediaSampleList(nullptr),
      m_bRelease(FALSE),
      m_pSequentialAllocator(pSequentialAllocator),
      m_iBatch(0),
      m_nBatch(0),
      m_pReturned(nullptr) {
  m_pMediaSampleList = new (std::nothrow) CGenericList<CMediaSample>(TEXT("CMediaSample"));
  CreateSamples(kInitialSamples, TRUE);
}

CSubAllocator::~CSubAllocator() {
  LogMessage(MSG_SUBALLOCATOR_GONE);
  CAutoLock lock(&m_csSampleList);
  DeleteSampleList();
}

void CSubAllocator::CreateSamples(LONG lCount, BOOL bLogFirst) {
  for (LONG i = 0; i < lCount; i++) {
    HRESULT hr = S_OK;
    CMediaSample* pSample = new (std::nothrow) CMediaSample(nullptr, this, &hr, nullptr, 0);
    if (bLogFirst && i == 0) LogMessage(MSG_NEW_SAMPLE, LogAddress(pSample), LogAddress(this));
    if (!pSample) continue;
    if (!m_pMediaSampleList || !m_pMediaSampleList->AddTail(pSample)) delete pSample;
  }
}

void CSubAllocator::DeleteSampleList() {
  // Every free sample goes: the batch, the returned ones and the list.
  for (LONG i = m_iBatch; i < m_nBatch; i++) delete m_ppBatch[i];
  m_iBatch = m_nBatch = 0;
  CMediaSample* pReturned = m_pReturned.exchange(nullptr, std::memory_order_acquire);
  while (pReturned) {
    CMediaSample* pNext = pReturned->m_pNext;
    delete pReturned;
    pReturned = pNext;
  }
  if (!m_pMediaSampleList) return;
  while (CMediaSample* pSample = m_pMediaSampleList->RemoveHead()) delete pSample;
  delete m_pMediaSampleList;
  m_pMediaSampleList = nullptr;
}

void CSubAllocator::TakeReturnedSamples() {
  CMediaSample* pReturned = m_pReturned.exchange(nullptr, std::memory_order_acquire);
  if (!pReturned) return;
  // Newest first on the stack: turned round, the oldest joins the list first.
  CMediaSample* pOldest = nullptr;
  while (pReturned) {
    CMediaSample* pNext = pReturned->m_pNext;
    pReturned->m_pNext = pOldest;
    pOldest = pReturned;
    pReturned = pNext;
  }
  while (pOldest) {
    CMediaSample* pNext = pOldest->m_pNext;
    pOldest->m_pNext = nullptr;
    if (!m_pMediaSampleList || !m_pMediaSampleList->AddTail(pOldest)) delete pOldest;
    pOldest = pNext;
  }
}

BOOL CSubAllocator::TakeBatch() {
  if (!m_pMediaSampleList) return FALSE;
  TakeReturnedSamples();
  if (m_pMediaSampleList->GetCount() == 0) {
    LogMessage(MSG_SAMPLE_REFILL);
    CreateSamples(kRefillSamples, FALSE);
  }
  m_iBatch = m_nBatch = 0;
  while (m_nBatch < kBatchSamples) {
    CMediaSample* pSample = m_pMediaSampleList->RemoveHead();
    if (!pSample) break;
    m_ppBatch[m_nBatch++] = pSample;
  }
  return m_nBatch > 0;
}

CMediaSample* CSubAllocator::GetSample(const BYTE* pData, LONG cbData) {
  if (m_iBatch == m_nBatch) {
    BOOL bTaken;
    {
      CAutoLock lock(&m_csSampleList);
      bTaken = TakeBatch();
    }
    if (!bTaken) {
      LogMessage(MSG_SAMPLE_NONE, 0);
      return nullptr;
    }
  }
  CMediaSample* pSample = m_ppBatch[m_iBatch];

  // The sample protects its bytes through the chunk holding the first one; bytes outside
  // the chunk pool cannot be protected, so they get no sample (and this one stays first).
  CMediaSample* pChunk = m_pSequentialAllocator ? m_pSequentialAllocator->SampleFromPointer(pData) : nullptr;
  if (!pChunk || FAILED(pSample->SetPointer(const_cast<BYTE*>(pData), cbData))) return nullptr;
  m_iBatch++;

  pChunk->AddRef();
  // No other thread knows the sample yet: its count goes from 0 to 1 without an interlock.
  pSample->m_cRef = 1;
  static_cast<IMemAllocator*>(this)->AddRef();
  return pSample;
}

STDMETHODIMP CSubAllocator::ReleaseBuffer(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  CMediaSample* pMediaSample = static_cast<CMediaSample*>(pSample);

  // The chunk goes back first, outside our list lock: the two allocators' locks are never
  // held together.
  BYTE* pBuffer = nullptr;
  pMediaSample->GetPointer(&pBuffer);
  if (CMediaSample* pChunk = m_pSequentialAllocator ? m_pSequentialAllocator->SampleFromPointer(pBuffer) : nullptr)
    pChunk->Release();

  if (m_bRelease.load(std::memory_order_acquire)) {
    LogMessage(MSG_SAMPLE_DELETED);
    delete pMediaSample;
  } else {
    // Onto the returned stack, without the list lock. One that lands just after
    // ReleaseSamples has emptied the stack is deleted by the destructor.
    CMediaSample* pHead = m_pReturned.load(std::memory_order_relaxed);
    do {
      pMediaSample->m_pNext = pHead;
    } while (
        !m_pReturned.compare_exchange_weak(pHead, pMediaSample, std::memory_order_release, std::memory_order_relaxed));
  }

  // The reference taken in GetSample; this may be the last one.
  static_cast<IMemAllocator*>(this)->Release();
  return S_OK;
}

STDMETHODIMP CSubAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  if (ppBuffer) *ppBuffer = nullptr;
  return E_NOTIMPL;
}

void CSubAllocator::ReleaseSamples() {
  CAutoLock lock(&m_csSampleList);
  // Set first: a sample that comes back from now on is deleted, not stacked.
  m_bRelease.store(TRUE, std::memory_order_release);
  DeleteSampleList();
}

LONG CSubAllocator::FreeSampleCount() {
  CAutoLock lock(&m_csSampleList);
  if (!m_pMediaSampleList) return -1;
  LONG lCount = m_pMediaSampleList->GetCount() + (m_nBatch - m_iBatch);
  for (CMediaSample* p = m_pReturned.load(std::memory_order_acquire); p; p = p->m_pNext) lCount++;
  return lCount;
}
