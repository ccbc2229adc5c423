// COutputQueue: samples and the stream's markers (end of stream, new segment, send now) go
// through one list in order; a worker thread collects samples into batches and calls the
// downstream pin without holding the queue's lock.
#include <baseclasses/outputq.h>

#include <new>

namespace {

// A sub-allocator's pool starts at 800 samples; a queue holds at most those and a marker
// after each chunk's payloads.
const LONG kInitialRing = 1024;

// Entries queued in place of samples. Their addresses are compared, never dereferenced.
struct CMarker {
  void* unused;
};
CMarker g_SendAnywayMarker;
CMarker g_EndOfStreamMarker;
CMarker g_NewSegmentMarker;

IMediaSample* SendAnywayEntry() { return reinterpret_cast<IMediaSample*>(&g_SendAnywayMarker); }
IMediaSample* EndOfStreamEntry() { return reinterpret_cast<IMediaSample*>(&g_EndOfStreamMarker); }
IMediaSample* NewSegmentEntry() { return reinterpret_cast<IMediaSample*>(&g_NewSegmentMarker); }

}  // namespace

COutputQueue::CEntryRing::CEntryRing(LONG lCapacity)
    : m_ppEntries(new (std::nothrow) IMediaSample*[lCapacity]), m_lCapacity(lCapacity) {}

BOOL COutputQueue::CEntryRing::AddTail(IMediaSample* pEntry) {
  if (m_lCount == m_lCapacity) {
    IMediaSample** ppGrown = new (std::nothrow) IMediaSample*[2 * m_lCapacity];
    if (!ppGrown) return FALSE;
    for (LONG i = 0; i < m_lCount; i++) ppGrown[i] = m_ppEntries[(m_lHead + i) % m_lCapacity];
    delete[] m_ppEntries;
    m_ppEntries = ppGrown;
    m_lCapacity *= 2;
    m_lHead = 0;
  }
  m_ppEntries[(m_lHead + m_lCount) % m_lCapacity] = pEntry;
  m_lCount++;
  return TRUE;
}

IMediaSample* COutputQueue::CEntryRing::RemoveHead() {
  if (m_lCount == 0) return nullptr;
  IMediaSample* pEntry = m_ppEntries[m_lHead];
  m_lHead = (m_lHead + 1) % m_lCapacity;
  m_lCount--;
  return pEntry;
}

COutputQueue::COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG lBatchSize, BOOL bBatchExact,
                           LONG lListSize, DWORD dwPriority, bool bFlushingOpt)
    : m_pPin(pInputPin),
      m_pInputPin(nullptr),
      m_bBatchExact(bBatchExact),
      m_lBatchSize(lBatchSize < 1 ? 1 : lBatchSize),
      m_List(nullptr),
      m_hSem(nullptr),
      m_evFlushComplete(FALSE, phr),
      m_hThread(nullptr),
      m_ppSamples(nullptr),
      m_nBatched(0),
      m_lWaiting(0),
      m_bFlushing(FALSE),
      m_bFlushed(FALSE),
      m_bFlushingOpt(bFlushingOpt),
      m_bTerminate(FALSE),
      m_bSendAnyway(FALSE),
      m_hr(S_OK),
      m_hEventPop(nullptr),
      m_pSegments(nullptr),
      m_bSending(FALSE),
      m_bWakeWorker(FALSE),
      m_ppRefused(nullptr),
      m_pObserver(nullptr) {
  if (!pInputPin) {
    if (phr) *phr = E_POINTER;
    return;
  }
  HRESULT hr = pInputPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    if (phr) *phr = FAILED(hr) ? hr : E_NOINTERFACE;
    return;
  }
  if (bAuto) bQueue = m_pInputPin->ReceiveCanBlock() == S_OK;
  if (!bQueue) return;

  // Room for the samples a source's pool holds at once, with their markers, from the start.
  m_List = new (std::nothrow) CEntryRing(lListSize > kInitialRing ? lListSize : kInitialRing);
  if (m_List && !m_List->IsValid()) {
    delete m_List;
    m_List = nullptr;
  }
  m_pSegments = new (std::nothrow) CGenericList<CSegment>(TEXT("output queue segments"));
  m_ppSamples = new (std::nothrow) IMediaSample*[m_lBatchSize];
  m_ppRefused = new (std::nothrow) IMediaSample*[m_lBatchSize];
  m_hSem = CreateSemaphore(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (m_List && m_pSegments && m_ppSamples && m_ppRefused && m_hSem) {
    DWORD threadId = 0;
    m_hThread = CreateThread(nullptr, 0, InitialThreadProc, this, 0, &threadId);
  }
  if (!m_hThread) {
    // Without a worker nothing would ever leave the list: fall back to direct delivery,
    // but report the failure.
    delete m_List;
    m_List = nullptr;
    if (phr) *phr = E_OUTOFMEMORY;
    return;
  }
  if (dwPriority != THREAD_PRIORITY_NORMAL) SetThreadPriority(m_hThread, static_cast<int>(dwPriority));
}

COutputQueue::~COutputQueue() {
  if (m_hThread) {
    Lock();
    m_bTerminate = TRUE;
    NotifyThread();
    UnlockAndWake();
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  FreeSamples();
  delete m_List;
  delete m_pSegments;
  delete[] m_ppSamples;
  delete[] m_ppRefused;
  if (m_hSem) CloseHandle(m_hSem);
  if (m_pInputPin) m_pInputPin->Release();
}

DWORD WINAPI COutputQueue::InitialThreadProc(LPVOID pv) { return static_cast<COutputQueue*>(pv)->ThreadProc(); }

BOOL COutputQueue::IsSpecialSample(IMediaSample* pSample) const {
  return pSample == SendAnywayEntry() || pSample == EndOfStreamEntry() || pSample == NewSegmentEntry();
}

BOOL COutputQueue::QueueSample(IMediaSample* pSample) { return m_List->AddTail(pSample); }

void COutputQueue::NotifyThread() {
  if (m_lWaiting > 0) {
    m_lWaiting = 0;
    m_bWakeWorker = TRUE;
  }
}

void COutputQueue::UnlockAndWake() {
  const BOOL bWake = m_bWakeWorker;
  m_bWakeWorker = FALSE;
  Unlock();
  // Woken only now, the worker does not run straight into the lock still held. The waiting
  // count was cleared under the lock, so this release pairs with exactly one wait.
  if (bWake) ReleaseSemaphore(m_hSem, 1, nullptr);
}

void COutputQueue::TakeQueuedSamples(std::vector<IMediaSample*>& samples) {
  if (m_List) {
    while (m_List->GetCount() > 0) {
      IMediaSample* pEntry = m_List->RemoveHead();
      if (!IsSpecialSample(pEntry)) samples.push_back(pEntry);
    }
  }
  if (m_pSegments) {
    while (m_pSegments->GetCount() > 0) delete m_pSegments->RemoveHead();
  }
  for (LONG i = 0; i < m_nBatched; ++i) samples.push_back(m_ppSamples[i]);
  m_nBatched = 0;
}

void COutputQueue::ReleaseUnsent(IMediaSample* const* ppSamples, size_t nSamples) {
  // The worker calls this every round, nearly always with nothing to release.
  if (nSamples == 0) return;
  Lock();
  COutputQueueObserver* pObserver = m_pObserver;
  Unlock();
  for (size_t i = 0; i < nSamples; ++i) {
    if (pObserver) pObserver->OnUnsent(ppSamples[i]);
    ppSamples[i]->Release();
  }
}

void COutputQueue::SetObserver(COutputQueueObserver* pObserver) {
  Lock();
  m_pObserver = pObserver;
  Unlock();
}

void COutputQueue::FreeSamples() {
  std::vector<IMediaSample*> samples;
  Lock();
  TakeQueuedSamples(samples);
  Unlock();
  // Outside the lock: a release may go back into an allocator that takes locks of its own.
  ReleaseUnsent(samples.data(), samples.size());
}

HRESULT COutputQueue::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  Lock();
  HRESULT hr = m_hr != S_OK ? static_cast<HRESULT>(m_hr) : (m_bFlushing ? S_FALSE : S_OK);
  if (hr == S_OK && IsQueued()) {
    if (QueueSample(pSample)) {
      // With exact batches the worker has nothing to do until a batch is full or a marker
      // comes; waking it for every sample cost a thread switch per sample.
      if (!m_bBatchExact || m_List->GetCount() + m_nBatched >= m_lBatchSize) NotifyThread();
      UnlockAndWake();
      return S_OK;
    }
    hr = E_OUTOFMEMORY;
  }
  Unlock();

  if (hr == S_OK) {
    // Direct delivery.
    hr = m_pInputPin->Receive(pSample);
    if (hr != S_OK) {
      Lock();
      m_hr = hr;
      Unlock();
    }
  }
  pSample->Release();
  return hr;
}

HRESULT COutputQueue::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  return QueueSamples(pSamples, nSamples, nSamplesProcessed, FALSE);
}

HRESULT COutputQueue::ReceiveMultipleAndSend(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  return QueueSamples(pSamples, nSamples, nSamplesProcessed, TRUE);
}

HRESULT COutputQueue::QueueSamples(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed, BOOL bSend) {
  if (nSamplesProcessed) *nSamplesProcessed = 0;
  if (!pSamples && nSamples > 0) return E_POINTER;
  HRESULT hrResult = S_OK;
  LONG processed = 0;
  if (!IsQueued()) {
    // Direct delivery: every sample's reference is taken over, also those after a refusal.
    for (LONG i = 0; i < nSamples; ++i) {
      const HRESULT hr = Receive(pSamples[i]);
      if (hr == S_OK) {
        ++processed;
      } else if (hrResult == S_OK) {
        hrResult = hr;
      }
    }
    if (nSamplesProcessed) *nSamplesProcessed = processed;
    return hrResult;
  }

  LONG nLookedAt = 0;  // every sample before this index was queued, or was null
  Lock();
  const HRESULT hrStatus = m_hr != S_OK ? static_cast<HRESULT>(m_hr) : (m_bFlushing ? S_FALSE : S_OK);
  if (hrStatus != S_OK) {
    hrResult = hrStatus;
  } else {
    for (; nLookedAt < nSamples; ++nLookedAt) {
      IMediaSample* pSample = pSamples[nLookedAt];
      if (!pSample) {
        if (hrResult == S_OK) hrResult = E_POINTER;
        continue;
      }
      if (!QueueSample(pSample)) {
        if (hrResult == S_OK) hrResult = E_OUTOFMEMORY;
        break;
      }
      ++processed;
    }
    const LONG lWaiting = m_List->GetCount() + m_nBatched;
    BOOL bNotify = processed > 0 && (!m_bBatchExact || lWaiting >= m_lBatchSize);
    // With nothing queued and no partial batch the send request would send nothing.
    if (bSend && lWaiting > 0 && QueueSample(SendAnywayEntry())) bNotify = TRUE;
    if (bNotify) NotifyThread();
  }
  UnlockAndWake();

  // What was not queued is released unsent, outside the lock.
  for (LONG i = nLookedAt; i < nSamples; ++i) {
    if (pSamples[i]) pSamples[i]->Release();
  }
  if (nSamplesProcessed) *nSamplesProcessed = processed;
  return hrResult;
}

void COutputQueue::BeginFlush() {
  std::vector<IMediaSample*> discarded;
  Lock();
  m_bFlushing = TRUE;
  if (IsQueued()) {
    m_bFlushed = FALSE;
    m_evFlushComplete.Reset();
    TakeQueuedSamples(discarded);
    NotifyThread();
  }
  UnlockAndWake();
  ReleaseUnsent(discarded.data(), discarded.size());

  // Downstream first: it releases a worker that is blocked in a Receive.
  m_pPin->BeginFlush();
  // Then wait until the worker is out of any call downstream, so that nothing from before
  // the flush arrives after it.
  if (IsQueued()) m_evFlushComplete.Wait();
}

void COutputQueue::EndFlush() {
  m_pPin->EndFlush();
  Lock();
  m_bFlushing = FALSE;
  m_bFlushed = FALSE;
  m_hr = S_OK;  // a flush begins the stream anew
  Unlock();
}

void COutputQueue::EOS() {
  // An end of stream during a flush belongs to the data being flushed; after a failure
  // downstream wants nothing more until the stream begins anew.
  if (IsDropping(TRUE)) return;
  if (!IsQueued()) {
    m_pPin->EndOfStream();
    return;
  }
  Lock();
  if (QueueSample(EndOfStreamEntry())) NotifyThread();
  UnlockAndWake();
}

void COutputQueue::SendAnyway() {
  if (!IsQueued()) return;
  Lock();
  // With nothing queued and no partial batch the marker would send nothing.
  if ((m_List->GetCount() > 0 || m_nBatched > 0) && QueueSample(SendAnywayEntry())) NotifyThread();
  UnlockAndWake();
}

void COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (IsDropping(FALSE)) return;
  if (!IsQueued()) {
    m_pPin->NewSegment(tStart, tStop, dRate);
    return;
  }
  CSegment* pSegment = new (std::nothrow) CSegment{tStart, tStop, dRate};
  if (!pSegment) return;
  Lock();
  if (!m_pSegments->AddTail(pSegment)) {
    Unlock();
    delete pSegment;
    return;
  }
  if (!QueueSample(NewSegmentEntry())) {
    delete m_pSegments->RemoveTail();
    Unlock();
    return;
  }
  NotifyThread();
  UnlockAndWake();
}

void COutputQueue::Reset() {
  Lock();
  m_hr = S_OK;
  Unlock();
}

BOOL COutputQueue::IsIdle() {
  if (!IsQueued()) return TRUE;
  Lock();
  const BOOL bIdle = m_List->GetCount() == 0 && m_nBatched == 0 && !m_bSending;
  Unlock();
  return bIdle;
}

void COutputQueue::SetPopEvent(HANDLE hEvent) {
  Lock();
  m_hEventPop = hEvent;
  Unlock();
}

void COutputQueue::SendSamples(LONG nSamples) {
  LONG processed = 0;
  const HRESULT hr = m_pInputPin->ReceiveMultiple(m_ppSamples, nSamples, &processed);
  if (hr != S_OK) {
    // Remembered before the samples go back, so that whoever sees them return also sees
    // the failure.
    Lock();
    m_hr = hr;
    Unlock();
  }
  for (LONG i = 0; i < nSamples; ++i) m_ppSamples[i]->Release();
}

BOOL COutputQueue::IsDropping(BOOL bDuringFlush) {
  Lock();
  const BOOL bDropping = m_hr != S_OK || (bDuringFlush && m_bFlushing);
  Unlock();
  return bDropping;
}

void COutputQueue::DeliverEntry(IMediaSample* pEntry, const CSegment& segment) {
  // A send-anyway entry has done its work by sending the batch ahead of it; it comes after
  // every chunk, so it costs no look at the queue's state.
  if (pEntry == SendAnywayEntry()) return;
  // A failure of the samples ahead of the marker drops it as well.
  if (IsDropping(FALSE)) return;
  if (pEntry == EndOfStreamEntry()) {
    m_pPin->EndOfStream();
  } else if (pEntry == NewSegmentEntry()) {
    m_pPin->NewSegment(segment.tStart, segment.tStop, segment.dRate);
  }
}

DWORD COutputQueue::ThreadProc() {
  Lock();
  for (;;) {
    IMediaSample* pMarker = nullptr;
    CSegment segment = {0, 0, 1.0};
    LONG nToSend = 0;
    LONG nRefused = 0;

    // Entered with the lock held: the calls of the last round are over.
    m_bSending = FALSE;
    for (;;) {
      if (m_bTerminate) {
        Unlock();
        return 0;
      }
      if (m_bFlushing && !m_bFlushed) {
        m_bFlushed = TRUE;
        m_evFlushComplete.Set();
      }
      if (m_List->GetCount() > 0) break;
      // Without exact batches, what has collected goes as soon as nothing else waits.
      if (!m_bBatchExact && m_nBatched > 0) break;
      ++m_lWaiting;
      Unlock();
      WaitForSingleObject(m_hSem, INFINITE);
      Lock();
    }

    // Everything up to the next marker or a full batch in one hold of the lock, so that a
    // chunk's samples cost one round, not one per sample.
    const BOOL bPopped = m_List->GetCount() > 0;
    while (m_List->GetCount() > 0 && m_nBatched + nRefused < m_lBatchSize) {
      IMediaSample* pEntry = m_List->RemoveHead();
      if (IsSpecialSample(pEntry)) {
        pMarker = pEntry;
        if (pEntry == NewSegmentEntry() && m_pSegments->GetCount() > 0) {
          CSegment* pSegment = m_pSegments->RemoveHead();
          segment = *pSegment;
          delete pSegment;
        }
        break;
      }
      if (m_hr != S_OK) {
        // Downstream has failed: later samples are not offered to it.
        m_ppRefused[nRefused++] = pEntry;
      } else {
        m_ppSamples[m_nBatched++] = pEntry;
      }
    }
    HANDLE hPopped = bPopped ? m_hEventPop : nullptr;

    // A marker sends the batch ahead of it, so that the order holds.
    const BOOL bSend = pMarker || m_nBatched >= m_lBatchSize || (!m_bBatchExact && m_List->GetCount() == 0);
    if (bSend && m_nBatched > 0) {
      nToSend = m_nBatched;
      m_nBatched = 0;
    }
    m_bSending = nToSend > 0 || pMarker;
    Unlock();

    if (hPopped) SetEvent(hPopped);
    ReleaseUnsent(m_ppRefused, size_t(nRefused));
    if (nToSend > 0) SendSamples(nToSend);
    if (pMarker) DeliverEntry(pMarker, segment);
    Lock();
  }
}
