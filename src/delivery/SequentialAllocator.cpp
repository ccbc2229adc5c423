#include "delivery/SequentialAllocator.h"

#include <cstdint>
#include <cstring>
#include <new>

CSequentialAllocator::CSequentialAllocator(LPUNKNOWN pUnk, HRESULT* phr)
    : CMemAllocator(TEXT("CSequential Allocator"), pUnk, phr),
      m_pNextBuffer(nullptr),
      m_ppChunkSamples(nullptr),
      m_lValidLength(0),
      m_pValidStart(nullptr),
      m_pRegionStart(nullptr),
      m_lChunkCount(0),
      m_lChunkSize(0),
      m_hWaitAbort(nullptr) {}

CSequentialAllocator::~CSequentialAllocator() {
  delete[] m_ppChunkSamples;
  m_ppChunkSamples = nullptr;
}

STDMETHODIMP CSequentialAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                             REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  // Times and flags are ignored; AM_GBF_NOWAIT too: the ring order is only kept by waiting.
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;

  CMediaSample* pTaken = nullptr;
  for (;;) {
    HANDLE hWaits[2];
    DWORD nWaits = 0;
    {
      CAutoLock lock(this);
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;

      for (CMediaSample* pSample = m_lFree.Head(); pSample; pSample = CSampleList::Next(pSample)) {
        BYTE* pBuffer = nullptr;
        pSample->GetPointer(&pBuffer);
        if (pBuffer == m_pNextBuffer) {
          m_lFree.Remove(pSample);
          pTaken = pSample;
          break;
        }
      }

      if (pTaken) {
        if (m_lValidLength == 0) m_pValidStart = m_pNextBuffer;
        m_pNextBuffer += m_lChunkSize;
        if (m_pNextBuffer == RegionEnd()) m_pNextBuffer = m_pRegionStart;
        pTaken->m_cRef = 1;
        break;
      }

      // Someone may be waiting for a chunk that is on the list now; let them look again.
      if (m_lFree.GetCount() > 0) NotifySample();
      SetWaiting();
      // The abort goes first: while it is signalled it ends the wait, however often chunks
      // come back meanwhile.
      if (m_hWaitAbort) hWaits[nWaits++] = m_hWaitAbort;
      hWaits[nWaits++] = m_hSem;
    }
    if (WaitForMultipleObjects(nWaits, hWaits, FALSE, INFINITE) == WAIT_OBJECT_0 && nWaits == 2) {
      // No longer waiting. Still counted as a waiter, it is counted out; otherwise a chunk
      // that came back has given this wait its wake already, and it is taken here. Left on
      // the semaphore, it would wake the next wait at once, with that wait still counted,
      // which then wakes itself again on every round and never sees the abort.
      BOOL bWakeGiven;
      {
        CAutoLock lock(this);
        bWakeGiven = m_lWaiting == 0;
        if (!bWakeGiven) --m_lWaiting;
      }
      // Given by a releaser that has left the lock, or is just leaving it.
      if (bWakeGiven) WaitForSingleObject(m_hSem, INFINITE);
      return VFW_E_TIMEOUT;
    }
  }

  *ppBuffer = pTaken;
  return S_OK;
}

void CSequentialAllocator::SetWaitAbort(HANDLE hAbort) {
  CAutoLock lock(this);
  m_hWaitAbort = hAbort;
}

HRESULT CSequentialAllocator::Alloc() {
  CAutoLock lock(this);

  delete[] m_ppChunkSamples;
  m_ppChunkSamples = new (std::nothrow) CMediaSample*[m_lCount > 0 ? m_lCount : 1];
  if (!m_ppChunkSamples) return E_OUTOFMEMORY;
  m_lChunkCount = 0;
  m_lChunkSize = 0;

  HRESULT hr = CMemAllocator::Alloc();
  if (hr == S_OK) {
    for (LONG i = 0; i < m_lCount; i++) m_ppChunkSamples[i] = nullptr;

    uintptr_t lowest = UINTPTR_MAX;
    for (CMediaSample* pSample = m_lFree.Head(); pSample; pSample = CSampleList::Next(pSample)) {
      BYTE* pBuffer = nullptr;
      pSample->GetPointer(&pBuffer);
      if (reinterpret_cast<uintptr_t>(pBuffer) < lowest) lowest = reinterpret_cast<uintptr_t>(pBuffer);
    }
    m_pRegionStart = reinterpret_cast<BYTE*>(lowest);
    m_lChunkCount = m_lCount;
    m_lChunkSize = m_lSize;

    for (CMediaSample* pSample = m_lFree.Head(); pSample; pSample = CSampleList::Next(pSample)) {
      BYTE* pBuffer = nullptr;
      pSample->GetPointer(&pBuffer);
      LONG index = BufferIndex(pBuffer);
      if (index >= 0) m_ppChunkSamples[index] = pSample;
    }
    m_pValidStart = m_pRegionStart;
    m_pNextBuffer = m_pRegionStart;
  }
  return hr;
}

LONG CSequentialAllocator::BufferIndex(const BYTE* p) const {
  // Out of the region (or before any commit) there is no chunk: -1, so that no caller can
  // index past the table.
  if (!m_ppChunkSamples || m_lChunkCount <= 0 || m_lChunkSize <= 0 || !p) return -1;
  const ptrdiff_t offset = p - m_pRegionStart;
  if (offset < 0 || offset >= static_cast<ptrdiff_t>(m_lChunkCount) * m_lChunkSize) return -1;
  return static_cast<LONG>(offset / m_lChunkSize);
}

CMediaSample* CSequentialAllocator::SampleFromPointer(const BYTE* p) const {
  LONG index = BufferIndex(p);
  return index < 0 ? nullptr : m_ppChunkSamples[index];
}

BYTE* CSequentialAllocator::RegionEnd() const {
  return m_pRegionStart + static_cast<ptrdiff_t>(m_lChunkCount) * m_lChunkSize;
}

void CSequentialAllocator::ReleaseChunks(LONG lFirst, LONG lLast) {
  if (lFirst < 0) lFirst = 0;
  if (lLast >= m_lChunkCount) lLast = m_lChunkCount - 1;
  for (LONG i = lFirst; i <= lLast; i++) {
    if (m_ppChunkSamples[i]) m_ppChunkSamples[i]->Release();
  }
}

void CSequentialAllocator::DropValidRegion() {
  LONG lFirst = 0;
  LONG lLast = -1;
  {
    CAutoLock lock(this);
    if (m_lValidLength > 0) {
      lFirst = BufferIndex(m_pValidStart);
      lLast = BufferIndex(m_pValidStart + m_lValidLength - 1);
    }
    m_lValidLength = 0;
    m_pValidStart = m_pRegionStart;
  }
  if (lFirst >= 0 && lLast >= lFirst) ReleaseChunks(lFirst, lLast);
}

void CSequentialAllocator::AppendSample(IMediaSample* pSample) {
  if (!pSample) return;
  LONG n = pSample->GetActualDataLength();
  if (n <= 0) return;

  BYTE* pBuffer = nullptr;
  pSample->GetPointer(&pBuffer);
  // Only our own chunks can join the region, and only as far as the chunk reaches.
  LONG index = BufferIndex(pBuffer);
  if (index < 0 || m_ppChunkSamples[index] != pSample || n > m_lChunkSize) return;

  // A chunk that does not directly follow the region (a chunk skipped, a short chunk, or a
  // wrap that could not be made) would put stale bytes, or memory past the region end, in
  // the window: drop what is left of the old window instead and start over at this chunk.
  // The usual case, a chunk right after the region, takes the lock once.
  pSample->AddRef();
  for (;;) {
    {
      CAutoLock lock(this);
      if (m_lValidLength == 0 || m_pValidStart + m_lValidLength == pBuffer) {
        if (m_lValidLength == 0) m_pValidStart = pBuffer;
        m_lValidLength += n;
        return;
      }
    }
    DropValidRegion();
  }
}

BYTE* CSequentialAllocator::GetValidRegion(LONG* plLength) {
  CAutoLock lock(this);
  if (plLength) *plLength = m_lValidLength;
  return m_pValidStart;
}

CMediaSample* CSequentialAllocator::NewestChunk() {
  CAutoLock lock(this);
  return m_lValidLength > 0 ? SampleFromPointer(m_pValidStart + m_lValidLength - 1) : nullptr;
}

HRESULT CSequentialAllocator::Advance(LONG lConsumed) {
  LONG lFirst;
  LONG lEnd;
  BOOL bWrap;
  {
    CAutoLock lock(this);
    if (!m_ppChunkSamples || m_lChunkCount <= 0) return S_OK;  // never committed: nothing to move
    // The parser can only consume what it was given.
    if (lConsumed < 0) lConsumed = 0;
    if (lConsumed > m_lValidLength) lConsumed = m_lValidLength;

    const ptrdiff_t size = m_lChunkSize;
    lFirst = static_cast<LONG>((m_pValidStart - m_pRegionStart) / size);
    lEnd = static_cast<LONG>((m_pValidStart + lConsumed - m_pRegionStart) / size);

    m_lValidLength -= lConsumed;
    m_pValidStart += lConsumed;

    if (m_lValidLength == 0 && (m_pValidStart - m_pRegionStart) % size != 0) {
      // Emptied inside a chunk: that chunk goes too, and the region restarts at the next boundary.
      lEnd += 1;
      m_pValidStart = m_pRegionStart + lEnd * size;
    }
    bWrap = m_pValidStart + m_lValidLength == RegionEnd();
  }

  if (lEnd > lFirst) ReleaseChunks(lFirst, lEnd - 1);

  return bWrap ? WrapAround() : S_OK;
}

HRESULT CSequentialAllocator::AdvanceAll() {
  LONG lLength;
  GetValidRegion(&lLength);
  return Advance(lLength);
}

HRESULT CSequentialAllocator::WrapAround() {
  const LONG size = m_lChunkSize;
  LONG k;
  LONG lFirst;
  LONG lLast;
  BOOL bDrop;
  {
    CAutoLock lock(this);
    if (m_lValidLength == 0) {
      m_pValidStart = m_pRegionStart;
      m_pNextBuffer = m_pRegionStart;
      return S_OK;
    }

    k = (m_lValidLength + size - 1) / size;
    lFirst = BufferIndex(m_pValidStart);
    const ptrdiff_t endOffset = m_pValidStart + m_lValidLength - m_pRegionStart;
    lLast = static_cast<LONG>(endOffset / size);
    if (endOffset % size == 0) lLast -= 1;

    // The front chunks can be taken only when they lie outside the region (it holds at most
    // half the ring) and the hand-out stands at the front. Otherwise GetBuffer would wait for
    // a chunk that only the region can give back, or the copy would land in a chunk that is in
    // use. Then the window is dropped instead: its unconsumed tail is lost, nothing hangs.
    bDrop = lFirst < k || m_pNextBuffer != m_pRegionStart;
    if (bDrop) {
      m_lValidLength = 0;
      m_pValidStart = m_pRegionStart;
      m_pNextBuffer = m_pRegionStart;
    }
  }
  if (bDrop) {
    ReleaseChunks(lFirst, lLast);
    return S_FALSE;
  }

  for (LONG i = 0; i < k; i++) {
    IMediaSample* pChunk = nullptr;
    HRESULT hr = GetBuffer(&pChunk, nullptr, nullptr, 0);
    if (FAILED(hr)) {
      // Give back the front chunks already taken, so that none leaks; the region stays.
      ReleaseChunks(0, i - 1);
      CAutoLock lock(this);
      m_pNextBuffer = m_pRegionStart;
      return hr;
    }
  }

  BYTE* pDestination = m_pRegionStart + static_cast<ptrdiff_t>(k) * size - m_lValidLength;
  memmove(pDestination, m_pValidStart, static_cast<size_t>(m_lValidLength));
  {
    CAutoLock lock(this);
    m_pValidStart = pDestination;
  }
  ReleaseChunks(lFirst, lLast);
  return S_OK;
}

BOOL CSequentialAllocator::IsCommitted() {
  CAutoLock lock(this);
  return m_bCommitted;
}
