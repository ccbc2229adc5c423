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
      m_pSequentialAllocator(pSequentialAllocator) {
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
  if (!m_pMediaSampleList) return;
  while (CMediaSample* pSample = m_pMediaSampleList->RemoveHead()) delete pSample;
  delete m_pMediaSampleList;
  m_pMediaSampleList = nullptr;
}

CMediaSample* CSubAllocator::GetSample(const BYTE* pData, LONG cbData) {
  CAutoLock lock(&m_csSampleList);

  CMediaSample* pSample = m_pMediaSampleList ? m_pMediaSampleList->RemoveHead() : nullptr;
  if (!pSample && m_pMediaSampleList) {
    LogMessage(MSG_SAMPLE_REFILL);
    CreateSamples(kRefillSamples, FALSE);
    pSample = m_pMediaSampleList->RemoveHead();
  }
  if (!pSample) {
    LogMessage(MSG_SAMPLE_NONE, 0);
    return nullptr;
  }

  // The sample protects its bytes through the chunk holding the first one; bytes outside
  // the chunk pool cannot be protected, so they get no sample.
  CMediaSample* pChunk = m_pSequentialAllocator ? m_pSequentialAllocator->SampleFromPointer(pData) : nullptr;
  if (!pChunk || FAILED(pSample->SetPointer(const_cast<BYTE*>(pData), cbData))) {
    if (!m_pMediaSampleList->AddHead(pSample)) delete pSample;
    return nullptr;
  }

  pChunk->AddRef();
  pSample->AddRef();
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

  BOOL bReleased;
  BOOL bListed = FALSE;
  {
    CAutoLock lock(&m_csSampleList);
    bReleased = m_bRelease;
    if (!bReleased && m_pMediaSampleList) bListed = m_pMediaSampleList->AddTail(pMediaSample) != nullptr;
  }
  if (bReleased) LogMessage(MSG_SAMPLE_DELETED);
  if (!bListed) delete pMediaSample;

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
  DeleteSampleList();
  m_bRelease = TRUE;
}
