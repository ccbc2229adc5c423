// Media samples, the base allocator with its free list and lazy waiting, and the
// memory allocator that backs every buffer with one block.
#include <baseclasses/allocator.h>
#include <baseclasses/mtype.h>

#include <cstdint>
#include <cstdlib>
#include <new>

// ---- CMediaSample --------------------------------------------------------------------

CMediaSample::CMediaSample(LPCTSTR, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer, LONG length)
    : m_pNext(nullptr),
      m_cRef(0),
      m_dwFlags(0),
      m_dwTypeSpecificFlags(0),
      m_pBuffer(pBuffer),
      m_lActual(length),
      m_cbBuffer(length),
      m_pAllocator(pAllocator),
      m_Start(0),
      m_End(0),
      m_MediaStart(0),
      m_MediaEnd(0),
      m_pMediaType(nullptr),
      m_dwStreamId(0) {
  // A negative length leaves an empty sample and reports the failure through phr, so the creator
  // has to look at phr before using the sample.
  if (length < 0) {
    m_lActual = 0;
    m_cbBuffer = 0;
    if (phr) *phr = VFW_E_BUFFER_OVERFLOW;
  }
}

// The media type is the sample's own copy and goes with it. The buffer is only pointed to, so it
// is not freed here.
CMediaSample::~CMediaSample() {
  if (m_pMediaType) DeleteMediaType(m_pMediaType);
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IMediaSample) || IsEqualIID(riid, IID_IUnknown)) {
    *ppv = static_cast<IMediaSample*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

// Reaching zero does not delete the sample. It goes back to the allocator's free list, and
// GetBuffer later sets the count to 1 again.
STDMETHODIMP_(ULONG) CMediaSample::Release() {
  const LONG lRef = InterlockedDecrement(&m_cRef);
  if (lRef == 0) {
    // Back to a clean state before the allocator sees it; the allocator may hand it out
    // again, or delete it, at once, so nothing here touches the sample afterwards.
    if (m_pMediaType) {
      DeleteMediaType(m_pMediaType);
      m_pMediaType = nullptr;
    }
    // Clearing the flags is enough to invalidate the times, because GetTime and GetMediaTime test
    // the flags before they look at the stored values. m_lActual is not reset, so a reused sample
    // still carries the length set by its last user until someone calls SetActualDataLength.
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = 0;
    if (m_pAllocator) m_pAllocator->ReleaseBuffer(this);
  }
  return static_cast<ULONG>(lRef);
}

// Points the sample at other memory and counts all of it as filled. The previous buffer is not
// freed, so its owner must still keep track of it.
HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes) {
  if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = ptr;
  m_cbBuffer = cBytes;
  m_lActual = cBytes;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (ppBuffer == nullptr) return E_POINTER;
  *ppBuffer = m_pBuffer;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
  // SetTime sets the stop flag only together with the start flag, so a valid stop implies a valid
  // start. With a start of 500 and no stop the caller gets 500 and 501 together with
  // VFW_S_NO_STOP_TIME, which is a success code.
  if (!(m_dwFlags & Sample_StopValid)) {
    if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
    *pTimeStart = m_Start;
    *pTimeEnd = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *pTimeStart = m_Start;
  *pTimeEnd = m_End;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  // No start means no times at all: a stop passed without a start is ignored and both flags are
  // cleared.
  if (pTimeStart == nullptr) {
    m_dwFlags &= ~static_cast<DWORD>(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= Sample_TimeValid;
  if (pTimeEnd == nullptr) {
    m_dwFlags &= ~static_cast<DWORD>(Sample_StopValid);
  } else {
    m_End = *pTimeEnd;
    m_dwFlags |= Sample_StopValid;
  }
  return S_OK;
}

// S_FALSE is a success code too, so callers of IsSyncPoint, IsPreroll and IsDiscontinuity must
// compare with S_OK; SUCCEEDED would be true either way.
static HRESULT FlagResult(DWORD flags, DWORD flag) { return (flags & flag) ? S_OK : S_FALSE; }
static void SetFlag(DWORD& flags, DWORD flag, BOOL on) {
  if (on)
    flags |= flag;
  else
    flags &= ~flag;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return FlagResult(m_dwFlags, Sample_SyncPoint); }
STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint) {
  SetFlag(m_dwFlags, Sample_SyncPoint, bIsSyncPoint);
  return S_OK;
}
STDMETHODIMP CMediaSample::IsPreroll() { return FlagResult(m_dwFlags, Sample_Preroll); }
STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll) {
  SetFlag(m_dwFlags, Sample_Preroll, bIsPreroll);
  return S_OK;
}
STDMETHODIMP CMediaSample::IsDiscontinuity() { return FlagResult(m_dwFlags, Sample_Discontinuity); }
STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity) {
  SetFlag(m_dwFlags, Sample_Discontinuity, bDiscontinuity);
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG lActual) {
  // Zero is allowed, and so is the full buffer size. A refused length leaves the old one in place.
  if (lActual < 0 || lActual > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = lActual;
  return S_OK;
}

// Hands out a fresh copy that the caller must free with DeleteMediaType. Without a type change the
// result is S_FALSE and a null pointer.
STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (ppMediaType == nullptr) return E_POINTER;
  *ppMediaType = nullptr;
  if (!(m_dwFlags & Sample_TypeChanged) || m_pMediaType == nullptr) return S_FALSE;
  *ppMediaType = CreateMediaType(m_pMediaType);
  return *ppMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  // The old type is dropped before the new one is copied, so after E_OUTOFMEMORY the sample has no
  // type and the flag is clear. Flag and pointer thus always agree once this method returns.
  if (m_pMediaType) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
  }
  if (pMediaType == nullptr) {
    m_dwFlags &= ~static_cast<DWORD>(Sample_TypeChanged);
    return S_OK;
  }
  m_pMediaType = CreateMediaType(pMediaType);
  if (m_pMediaType == nullptr) {
    m_dwFlags &= ~static_cast<DWORD>(Sample_TypeChanged);
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= Sample_TypeChanged;
  return S_OK;
}

// m_MediaEnd holds a distance, not an end: a start of 10000 and a stop of 10500 are kept as 10000
// and 500, and the stop is added up again here.
STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  *pTimeStart = m_MediaStart;
  *pTimeEnd = m_MediaStart + m_MediaEnd;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (pTimeStart == nullptr) {
    m_dwFlags &= ~static_cast<DWORD>(Sample_MediaTimeValid);
    return S_OK;
  }
  if (pTimeEnd == nullptr) return E_POINTER;
  // The stop is kept as a 32-bit distance from the start.
  const LONGLONG length = *pTimeEnd - *pTimeStart;
  // A distance beyond 32 bits would be cut by the cast below. The check comes before the
  // assignments, so a refused call leaves the earlier media times valid.
  if (length < INT32_MIN || length > INT32_MAX) return E_INVALIDARG;
  m_MediaStart = *pTimeStart;
  m_MediaEnd = static_cast<LONG>(length);
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

// ---- CBaseAllocator::CSampleList -----------------------------------------------------

void CBaseAllocator::CSampleList::Add(CMediaSample* pSample) {
  // Samples go in and come out at the head, so the one returned last is handed out first. The
  // caller holds the allocator's lock; the list has none of its own.
  pSample->m_pNext = m_List;
  m_List = pSample;
  ++m_nOnList;
}

void CBaseAllocator::CSampleList::Remove(CMediaSample* pSample) {
  // Walking the links rather than the samples lets the head be unlinked just like any other entry.
  // A sample that is not on the list changes nothing.
  for (CMediaSample** ppLink = &m_List; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNext) {
    if (*ppLink == pSample) {
      *ppLink = pSample->m_pNext;
      pSample->m_pNext = nullptr;
      --m_nOnList;
      return;
    }
  }
}

CMediaSample* CBaseAllocator::CSampleList::RemoveHead() {
  CMediaSample* pSample = m_List;
  if (pSample != nullptr) {
    m_List = pSample->m_pNext;
    pSample->m_pNext = nullptr;
    --m_nOnList;
  }
  return pSample;
}

// ---- CBaseAllocator ------------------------------------------------------------------

CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent, BOOL fEnableReleaseCallback)
    : CUnknown(pName, pUnk),
      m_hSem(nullptr),
      m_lWaiting(0),
      m_lCount(0),
      m_lAllocated(0),
      m_lSize(0),
      m_lAlignment(0),
      m_lPrefix(0),
      m_bChanged(FALSE),
      m_bCommitted(FALSE),
      m_bDecommitInProgress(FALSE),
      m_pNotify(nullptr),
      m_fEnableReleaseCallback(fEnableReleaseCallback) {
  // Without a semaphore nobody can wait: GetBuffer then answers VFW_E_TIMEOUT when the list is
  // empty, as if AM_GBF_NOWAIT had been passed.
  if (bEvent) {
    m_hSem = CreateSemaphore(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (m_hSem == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  }
}

CBaseAllocator::~CBaseAllocator() {
  if (m_pNotify) m_pNotify->Release();
  if (m_hSem) CloseHandle(m_hSem);
}

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IMemAllocator) || IsEqualIID(riid, IID_IMemAllocatorCallbackTemp))
    return GetInterface(static_cast<IMemAllocatorCallbackTemp*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Takes the request as it is; values of zero or less are only refused by Alloc when Commit calls
// it. The properties may change only while decommitted and with every sample back on the free
// list.
STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (pRequest == nullptr || pActual == nullptr) return E_POINTER;
  CAutoLock lock(this);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != m_lFree.GetCount()) return VFW_E_BUFFERS_OUTSTANDING;
  *pActual = *pRequest;
  m_lCount = pRequest->cBuffers;
  m_lSize = pRequest->cbBuffer;
  m_lAlignment = pRequest->cbAlign;
  m_lPrefix = pRequest->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (pProps == nullptr) return E_POINTER;
  CAutoLock lock(this);
  pProps->cBuffers = m_lCount;
  pProps->cbBuffer = m_lSize;
  pProps->cbAlign = m_lAlignment;
  pProps->cbPrefix = m_lPrefix;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock lock(this);
  if (m_bCommitted) return S_OK;
  m_bCommitted = TRUE;
  // A decommit still waiting for its samples is simply called off: the samples and the
  // commit reference are still here.
  if (m_bDecommitInProgress) {
    m_bDecommitInProgress = FALSE;
    return S_OK;
  }
  // Runs under the lock, so no other thread can take a sample from a half-built pool. On success
  // the allocator holds a reference on itself until the decommit is complete.
  HRESULT hr = Alloc();
  if (FAILED(hr)) {
    m_bCommitted = FALSE;
    return hr;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  bool bRelease = false;
  {
    CAutoLock lock(this);
    if (!m_bCommitted) return S_OK;
    m_bCommitted = FALSE;
    // With samples still out, freeing is put off: ReleaseBuffer calls Free and drops the commit
    // reference when the last one returns. With 40 allocated and 37 free, that happens on the
    // third return.
    if (m_lFree.GetCount() < m_lAllocated) {
      m_bDecommitInProgress = TRUE;
    } else {
      m_bDecommitInProgress = FALSE;
      Free();
      bRelease = true;
    }
    // Waiters wake, find the allocator decommitted and fail.
    NotifySample();
  }
  // The commit reference may be the last one: drop it outside the lock.
  if (bRelease) Release();
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*, DWORD dwFlags) {
  if (ppBuffer == nullptr) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* pSample = nullptr;
  // A woken thread starts over, since another caller may have taken the sample first or the
  // allocator may have been decommitted meanwhile.
  for (;;) {
    {
      CAutoLock lock(this);
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      pSample = m_lFree.RemoveHead();
      if (pSample == nullptr) {
        if ((dwFlags & AM_GBF_NOWAIT) || m_hSem == nullptr) return VFW_E_TIMEOUT;
        // The wait is registered under the same lock that found the list empty. A sample returned
        // before the wait below begins still raises the semaphore, whose count keeps the wake-up
        // from being lost.
        SetWaiting();
      }
    }
    if (pSample != nullptr) break;
    WaitForSingleObject(m_hSem, INFINITE);
  }
  // A sample on the free list has a count of 0, and nobody else can reach this one now, so the
  // count is set directly without the lock.
  pSample->m_cRef = 1;
  *ppBuffer = pSample;
  return S_OK;
}

// Normally reached from CMediaSample::Release when the count falls to 0. The sample must belong to
// this allocator, because it is cast and put on the free list unchecked. Waking, notifying and the
// final Release all happen after the lock is left.
STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (pBuffer == nullptr) return E_POINTER;
  bool bRelease = false;
  LONG lWake = 0;
  IMemAllocatorNotifyCallbackTemp* pNotify = nullptr;
  {
    CAutoLock lock(this);
    m_lFree.Add(static_cast<CMediaSample*>(pBuffer));
    // The waiters are woken once the lock is left, so that they do not run straight into
    // it; a reference keeps the semaphore until then.
    if (m_lWaiting != 0 && m_hSem != nullptr) {
      lWake = m_lWaiting;
      m_lWaiting = 0;
      AddRef();
    }
    if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
      Free();
      m_bDecommitInProgress = FALSE;
      bRelease = true;
    }
    pNotify = m_pNotify;
    // The reference keeps the callback object alive through the call below, even if SetNotify
    // replaces it once the lock is left.
    if (pNotify) pNotify->AddRef();
  }
  if (lWake > 0) {
    ReleaseSemaphore(m_hSem, lWake, nullptr);
    Release();
  }
  if (pNotify) {
    pNotify->NotifyRelease();
    pNotify->Release();
  }
  // The last sample of a decommit brings back the commit reference, perhaps the last.
  if (bRelease) Release();
  return S_OK;
}

STDMETHODIMP CBaseAllocator::SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) {
  CAutoLock lock(this);
  // The new object is referenced before the old one is released, so setting the same object again
  // cannot destroy it in between.
  if (pNotify) pNotify->AddRef();
  if (m_pNotify) m_pNotify->Release();
  m_pNotify = pNotify;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetFreeCount(LONG* plBuffersFree) {
  if (plBuffersFree == nullptr) return E_POINTER;
  CAutoLock lock(this);
  *plBuffersFree = m_lCount - m_lAllocated + m_lFree.GetCount();
  return S_OK;
}

// Wakes every registered waiter, not just one. The caller must hold the lock, which guards
// m_lWaiting.
void CBaseAllocator::NotifySample() {
  if (m_lWaiting != 0 && m_hSem != nullptr) {
    ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
    m_lWaiting = 0;
  }
}

// S_OK tells the subclass to build its buffers, S_FALSE that the properties are the same as when
// it last did; a failure code stops the commit.
HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  // Unchanged properties: the subclass keeps what it has.
  return m_bChanged ? S_OK : S_FALSE;
}

// ---- CMemAllocator -------------------------------------------------------------------

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr, TRUE, TRUE), m_pBuffer(nullptr) {}

// No sample is out here: a committed allocator holds a reference on itself, and a
// decommit keeps it until the last sample is back.
CMemAllocator::~CMemAllocator() { ReallyFree(); }

CUnknown* WINAPI CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  CMemAllocator* pAllocator = new (std::nothrow) CMemAllocator(TEXT("CMemAllocator"), pUnk, &hr);
  if (pAllocator == nullptr) hr = E_OUTOFMEMORY;
  // The constructor reports a failed semaphore through hr, so an object may exist and still be
  // unusable. Deleting a null pointer does nothing, which lets both failures share this path.
  if (FAILED(hr)) {
    delete pAllocator;
    pAllocator = nullptr;
  }
  if (phr) *phr = hr;
  return pAllocator;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (pRequest == nullptr || pActual == nullptr) return E_POINTER;
  CAutoLock lock(this);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != m_lFree.GetCount()) return VFW_E_BUFFERS_OUTSTANDING;
  const LONG alignment = pRequest->cbAlign;
  // Only powers of two pass: 16 & 15 is 0, while 12 & 11 is 8 and is refused.
  if (alignment <= 0 || (alignment & (alignment - 1)) != 0) return VFW_E_BADALIGN;
  // A count or size of 0 is accepted here, but the next Commit then fails with VFW_E_SIZENOTSET.
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  *pActual = *pRequest;
  // Asking again for what is already there keeps the block, so that a recommit with the
  // same properties reuses the memory.
  if (m_lCount != pRequest->cBuffers || m_lSize != pRequest->cbBuffer || m_lAlignment != alignment ||
      m_lPrefix != pRequest->cbPrefix || m_pBuffer == nullptr) {
    m_bChanged = TRUE;
    // Every sample is back (checked above), so the old block can go now.
    ReallyFree();
  }
  m_lCount = pRequest->cBuffers;
  m_lSize = pRequest->cbBuffer;
  m_lAlignment = alignment;
  m_lPrefix = pRequest->cbPrefix;
  return S_OK;
}

// Decommitting keeps the block and its samples, so that a later Commit can reuse them. ReallyFree
// does the actual freeing.
void CMemAllocator::Free() {}

// Deletes only samples on the free list and then the block they point into, so no sample may be
// out when this is called. SetProperties and Alloc call it with the lock already held, which works
// because a thread may enter the critical section again.
void CMemAllocator::ReallyFree() {
  CAutoLock lock(this);
  while (CMediaSample* pSample = m_lFree.RemoveHead()) {
    delete pSample;
    --m_lAllocated;
  }
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
}

HRESULT CMemAllocator::Alloc() {
  CAutoLock lock(this);
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  // The recommit case: the samples are all on the free list from last time and the block is still
  // there.
  if (hr == S_FALSE && m_pBuffer != nullptr) return S_OK;

  if (m_pBuffer != nullptr) ReallyFree();
  m_lAllocated = 0;

  // Every buffer starts on the alignment, with its prefix in front of it.
  const uint64_t alignment = static_cast<uint64_t>(m_lAlignment);
  const uint64_t prefix = static_cast<uint64_t>(m_lPrefix);
  // Size and prefix together are rounded up to the alignment, which leaves room at the end of each
  // stride for the next buffer's prefix. For size 1000, prefix 12 and alignment 16 this is 1027 /
  // 16 * 16 = 1024.
  const uint64_t stride = (static_cast<uint64_t>(m_lSize) + prefix + alignment - 1) / alignment * alignment;
  // The extra alignment - 1 bytes pay for moving the first buffer up to its boundary. Three
  // buffers of the example above need 12 + 3072 + 15 = 3099 bytes.
  const uint64_t total = prefix + stride * static_cast<uint64_t>(m_lCount) + alignment - 1;
  if (total > SIZE_MAX || total > static_cast<uint64_t>(INT32_MAX)) return E_OUTOFMEMORY;
  m_pBuffer = static_cast<LPBYTE>(std::malloc(static_cast<size_t>(total)));
  if (m_pBuffer == nullptr) return E_OUTOFMEMORY;

  const uintptr_t base = reinterpret_cast<uintptr_t>(m_pBuffer);
  // Rounds up the first address that leaves room for the prefix. With a block at 1008, prefix 12
  // and alignment 16, the result is 1035 / 16 * 16 = 1024, so the prefix lies at 1012 to 1023,
  // inside the block.
  const uintptr_t firstData = (base + static_cast<uintptr_t>(prefix) + static_cast<uintptr_t>(alignment) - 1) /
                              static_cast<uintptr_t>(alignment) * static_cast<uintptr_t>(alignment);
  LPBYTE pNext = m_pBuffer + static_cast<ptrdiff_t>(firstData - base);
  for (LONG i = 0; i < m_lCount; ++i) {
    HRESULT hrSample = S_OK;
    CMediaSample* pSample =
        new (std::nothrow) CMediaSample(TEXT("Default memory media sample"), this, &hrSample, pNext, m_lSize);
    if (pSample == nullptr || FAILED(hrSample)) {
      // This sample is not on the free list yet, so ReallyFree would miss it. It takes care of the
      // earlier ones and the block.
      delete pSample;
      ReallyFree();
      return E_OUTOFMEMORY;
    }
    m_lFree.Add(pSample);
    ++m_lAllocated;
    pNext += static_cast<ptrdiff_t>(stride);
  }
  // Cleared only after complete success, so that a Commit after a failed attempt builds the pool
  // again.
  m_bChanged = FALSE;
  return S_OK;
}
