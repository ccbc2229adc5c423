#include "delivery/PayloadAllocator.h"

#include <new>

CPayloadAllocator::CPayloadAllocator(HRESULT* phr)
    : CBaseAllocator(nullptr, nullptr, phr, TRUE, FALSE), m_pFree(nullptr), m_bRelease(FALSE), m_cbLargest(0) {}

CPayloadAllocator::~CPayloadAllocator() { ReleaseSamples(); }

CMediaSample* CPayloadAllocator::GetSample(std::vector<BYTE>* pBuffer, ULONG cbOffset, CMediaSample* pChunk) {
  if (!pBuffer || cbOffset > pBuffer->size()) return nullptr;
  CPayloadSample* pSample = nullptr;
  {
    CAutoLock lock(&m_csFree);
    if (m_bRelease) return nullptr;
    pSample = m_pFree;
    if (pSample) m_pFree = static_cast<CPayloadSample*>(pSample->m_pNext);
  }
  if (!pSample) {
    HRESULT hr = S_OK;
    pSample = new (std::nothrow) CPayloadSample(this, &hr);
    if (!pSample) return nullptr;
  }
  pSample->m_pNext = nullptr;
  pSample->m_Bytes.swap(*pBuffer);
  pBuffer->clear();
  // The caller fills the buffer it gets with the next payload: one that has never held as
  // much as this one (a sample new to the pool, when more are out than ever before) gets
  // the room at once, in one allocation, instead of growing step by step as it fills.
  if (pSample->m_Bytes.capacity() > m_cbLargest) m_cbLargest = pSample->m_Bytes.capacity();
  if (pBuffer->capacity() < m_cbLargest) {
    try {
      pBuffer->reserve(m_cbLargest);
    } catch (const std::bad_alloc&) {
      // Only room ahead of time: the buffer still grows as it fills.
    }
  }
  pSample->SetPointer(pSample->m_Bytes.data() + cbOffset, LONG(pSample->m_Bytes.size() - cbOffset));
  pSample->m_pChunk = pChunk;
  if (pChunk) pChunk->AddRef();
  // No other thread knows the sample yet.
  pSample->m_cRef = 1;
  static_cast<IMemAllocator*>(this)->AddRef();
  return pSample;
}

STDMETHODIMP CPayloadAllocator::ReleaseBuffer(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  CPayloadSample* pPayload = static_cast<CPayloadSample*>(static_cast<CMediaSample*>(pSample));
  // The chunk goes back first, outside our lock: the two allocators' locks are never held
  // together.
  if (pPayload->m_pChunk) {
    pPayload->m_pChunk->Release();
    pPayload->m_pChunk = nullptr;
  }
  {
    CAutoLock lock(&m_csFree);
    if (m_bRelease) {
      delete pPayload;
    } else {
      pPayload->m_pNext = m_pFree;
      m_pFree = pPayload;
    }
  }
  // The reference taken in GetSample; this may be the last one.
  static_cast<IMemAllocator*>(this)->Release();
  return S_OK;
}

STDMETHODIMP CPayloadAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                          DWORD dwFlags) {
  if (ppBuffer) *ppBuffer = nullptr;
  return E_NOTIMPL;
}

void CPayloadAllocator::ReleaseSamples() {
  CAutoLock lock(&m_csFree);
  m_bRelease = TRUE;
  while (m_pFree) {
    CPayloadSample* pNext = static_cast<CPayloadSample*>(m_pFree->m_pNext);
    delete m_pFree;
    m_pFree = pNext;
  }
}
