// The test sink filter and its input pin.
#include "common/TestSinkFilter.h"

#include <chrono>
#include <new>

namespace {
// Identifies the sink's filter class; no registry knows it.
const GUID CLSID_TestSinkFilter = {0x5d1c0f6a, 0x3b7e, 0x4c21, {0x9a, 0x4f, 0x6e, 0x2b, 0x81, 0x0d, 0x57, 0xc3}};
}  // namespace

// ---- CTestSinkInputPin ---------------------------------------------------------------------
// Stream calls are recorded after the base class has taken them, so that a test that waits
// for the record also sees the pin's new state.

CTestSinkInputPin::CTestSinkInputPin(CTestSinkFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBaseInputPin(TEXT("test sink input pin"), pFilter, pLock, phr, pName), m_pSink(pFilter) {}

// Both type callbacks hand the question to the filter, so a test sets the pin's answers through
// CTestSinkFilter and can change them between connections.
HRESULT CTestSinkInputPin::CheckMediaType(const CMediaType* pmt) { return m_pSink->CheckType(pmt); }

HRESULT CTestSinkInputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  return m_pSink->OfferedType(iPosition, pMediaType);
}

STDMETHODIMP CTestSinkInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  const HRESULT hr = CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
  // An allocator the base class turns down leaves no trace, so NotifyAllocatorCount counts
  // accepted calls only.
  if (SUCCEEDED(hr)) m_pSink->RecordAllocator(pAllocator, bReadOnly);
  return hr;
}

STDMETHODIMP CTestSinkInputPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // The base class answers something other than S_OK when it does not take the sample, S_FALSE
  // during a flush for example. Such a sample is neither recorded nor counted as refused.
  if (hr != S_OK) return hr;
  hr = m_pSink->RecordSample(pSample);
  if (hr != S_OK) return hr;
  // The delay is read under the filter's mutex but slept without it, so a test can go on reading
  // records while the streaming thread sleeps. The sample is already recorded by then, and a
  // refused one is not delayed.
  const DWORD dwDelay = m_pSink->DelayPerSample();
  if (dwDelay) Sleep(dwDelay);
  return S_OK;
}

STDMETHODIMP CTestSinkInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  // Recorded before the base class hands the batch on to Receive one sample at a time. RecordBatch
  // may block here, so a test can see a batch arrive while none of its samples has been recorded.
  m_pSink->RecordBatch(nSamples);
  return CBaseInputPin::ReceiveMultiple(pSamples, nSamples, nSamplesProcessed);
}

STDMETHODIMP CTestSinkInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  const HRESULT hr = CBaseInputPin::NewSegment(tStart, tStop, dRate);
  m_pSink->RecordSegment(tStart, tStop, dRate);
  return hr;
}

STDMETHODIMP CTestSinkInputPin::EndOfStream() {
  const HRESULT hr = CBaseInputPin::EndOfStream();
  m_pSink->RecordEvent(SinkEventKind::EndOfStream);
  return hr;
}

STDMETHODIMP CTestSinkInputPin::BeginFlush() {
  const HRESULT hr = CBaseInputPin::BeginFlush();
  m_pSink->RecordEvent(SinkEventKind::BeginFlush);
  return hr;
}

STDMETHODIMP CTestSinkInputPin::EndFlush() {
  const HRESULT hr = CBaseInputPin::EndFlush();
  m_pSink->RecordEvent(SinkEventKind::EndFlush);
  return hr;
}

// ---- CTestSinkFilter -----------------------------------------------------------------------

CTestSinkFilter* CTestSinkFilter::Create(LPCWSTR pPinName) {
  HRESULT hr = S_OK;
  CTestSinkFilter* pSink = new (std::nothrow) CTestSinkFilter(pPinName, &hr);
  if (!pSink) return nullptr;
  // A new base class object starts with a count of 0. This raises it to 1, the reference the
  // caller receives and must release. If construction failed, the release below takes the count
  // from 1 to 0, which deletes the filter and whatever pin it has.
  pSink->NonDelegatingAddRef();
  if (FAILED(hr)) {
    pSink->NonDelegatingRelease();
    return nullptr;
  }
  return pSink;
}

CTestSinkFilter::CTestSinkFilter(LPCWSTR pPinName, HRESULT* phr)
    : CBaseFilter(TEXT("test sink"), nullptr, &m_csFilter, CLSID_TestSinkFilter),
      m_pPin(nullptr),
      m_Policy(AcceptPolicy::All),
      m_AcceptMajorType(GUID_NULL),
      m_AcceptSubtype(GUID_NULL),
      m_bHold(false),
      m_hrReceive(S_OK),
      m_dwDelay(0),
      m_nEndOfStream(0),
      m_nBeginFlush(0),
      m_nEndFlush(0),
      m_nRefused(0),
      m_pNotifiedAllocator(nullptr),
      m_bNotifiedReadOnly(FALSE),
      m_nNotifyAllocator(0) {
  // The pin shares the filter's critical section and reports its own failure through the same phr,
  // which Create tests. m_Mutex is a separate lock that guards the test's settings and records.
  m_pPin = new (std::nothrow) CTestSinkInputPin(this, &m_csFilter, phr, pPinName);
  if (!m_pPin) *phr = E_OUTOFMEMORY;
}

CTestSinkFilter::~CTestSinkFilter() {
  // Held samples go back first, while the pin and the allocator reference it keeps still exist.
  ReleaseHeldSamples();
  delete m_pPin;
}

IPin* CTestSinkFilter::GetInputPin() { return m_pPin; }

CBasePin* CTestSinkFilter::GetPin(int n) { return n == 0 ? m_pPin : nullptr; }

void CTestSinkFilter::AcceptAll() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Policy = AcceptPolicy::All;
}

void CTestSinkFilter::AcceptNone() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Policy = AcceptPolicy::None;
}

void CTestSinkFilter::AcceptOnly(const GUID& majortype) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // m_AcceptSubtype keeps its earlier value, which CheckType does not look at under this policy.
  m_Policy = AcceptPolicy::MajorType;
  m_AcceptMajorType = majortype;
}

void CTestSinkFilter::AcceptOnly(const GUID& majortype, const GUID& subtype) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Policy = AcceptPolicy::MajorAndSubtype;
  m_AcceptMajorType = majortype;
  m_AcceptSubtype = subtype;
}

void CTestSinkFilter::AddOfferedType(const CMediaType& mt) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_OfferedTypes.push_back(mt);
  }
  // Raising the type version puts media type enumerators already handed out out of sync, so a peer
  // has to start again and finds the new type. The mutex is released before this call into the
  // pin.
  m_pPin->IncrementTypeVersion();
}

void CTestSinkFilter::SetHoldSamples(bool bHold) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Affects later samples only: turning holding off keeps the samples already held until they are
  // released.
  m_bHold = bHold;
}

void CTestSinkFilter::SetReceiveResult(HRESULT hr) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Any value but S_OK makes RecordSample refuse, success codes such as S_FALSE included.
  m_hrReceive = hr;
}

void CTestSinkFilter::SetDelayPerSample(DWORD dwMilliseconds) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_dwDelay = dwMilliseconds;
}

void CTestSinkFilter::SetBlockBatches(bool bBlock) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_bBlockBatches = bBlock;
  // Wakes a streaming thread waiting in RecordBatch, which then tests the flag again.
  m_Changed.notify_all();
}

void CTestSinkFilter::ReleaseHeldSamples() {
  std::vector<IMediaSample*> held;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The swap empties the list in one step under the lock, so no reference can be released twice,
    // even if ReleaseHeldSample runs at the same time.
    held.swap(m_Held);
  }
  // Outside the lock: a release goes back into the sample's allocator.
  for (IMediaSample* pSample : held) pSample->Release();
}

bool CTestSinkFilter::ReleaseHeldSample(IMediaSample* pSample) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    bool bFound = false;
    for (size_t i = 0; i < m_Held.size(); ++i) {
      // The list has one entry for each reference taken. A sample delivered twice while holding is
      // on appears twice, and each call gives back one of the two. A pointer that is not in the
      // list is never released.
      if (m_Held[i] == pSample) {
        m_Held.erase(m_Held.begin() + static_cast<std::ptrdiff_t>(i));
        bFound = true;
        break;
      }
    }
    if (!bFound) return false;
  }
  pSample->Release();
  return true;
}

size_t CTestSinkFilter::HeldCount() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Held.size();
}

std::vector<CReceivedSample> CTestSinkFilter::Samples() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The copies own their bytes, but pSample and pData in them are bare addresses. They are good
  // for comparing, and for reading only while the sample is still held.
  return m_Samples;
}

size_t CTestSinkFilter::SampleCount() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Samples.size();
}

std::vector<BYTE> CTestSinkFilter::ReceivedBytes() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  std::vector<BYTE> bytes;
  for (const CReceivedSample& sample : m_Samples) bytes.insert(bytes.end(), sample.bytes.begin(), sample.bytes.end());
  return bytes;
}

std::vector<LONG> CTestSinkFilter::BatchSizes() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_BatchSizes;
}

std::vector<CSegmentCall> CTestSinkFilter::Segments() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Segments;
}

std::vector<CSinkEvent> CTestSinkFilter::Events() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Events;
}

std::vector<SinkEventKind> CTestSinkFilter::EventKinds() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  std::vector<SinkEventKind> kinds;
  for (const CSinkEvent& event : m_Events) kinds.push_back(event.kind);
  return kinds;
}

int CTestSinkFilter::EndOfStreamCount() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nEndOfStream;
}

int CTestSinkFilter::BeginFlushCount() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nBeginFlush;
}

int CTestSinkFilter::EndFlushCount() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nEndFlush;
}

int CTestSinkFilter::RefusedCount() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nRefused;
}

std::vector<CMediaType> CTestSinkFilter::ProposedTypes() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_ProposedTypes;
}

IMemAllocator* CTestSinkFilter::NotifiedAllocator() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_pNotifiedAllocator;
}

BOOL CTestSinkFilter::NotifiedReadOnly() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_bNotifiedReadOnly;
}

int CTestSinkFilter::NotifyAllocatorCount() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nNotifyAllocator;
}

void CTestSinkFilter::ClearRecords() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Samples.clear();
  m_BatchSizes.clear();
  m_Segments.clear();
  m_Events.clear();
  // The lists and counts are cleared under one lock, so the indexes stored in new events start
  // again at 0 along with the lists they point into. Held samples, offered types, the accept
  // policy and the receive result stay as they were.
  m_nEndOfStream = m_nBeginFlush = m_nEndFlush = m_nRefused = 0;
  m_ProposedTypes.clear();
  m_pNotifiedAllocator = nullptr;
  m_bNotifiedReadOnly = FALSE;
  m_nNotifyAllocator = 0;
}

bool CTestSinkFilter::WaitUntil(const std::function<bool()>& condition, DWORD dwTimeoutMilliseconds) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // The condition runs with m_Mutex held, so it must read the members directly: calling
  // SampleCount() from it would lock the same non-recursive mutex again. A condition that already
  // holds returns true at once; false means it still did not hold at the timeout.
  return m_Changed.wait_for(lock, std::chrono::milliseconds(dwTimeoutMilliseconds), condition);
}

bool CTestSinkFilter::WaitForSamples(size_t count, DWORD dwTimeoutMilliseconds) {
  // The count is the total since the last ClearRecords, not the number arriving during the wait.
  // With 3 samples recorded, waiting for 3 returns at once and waiting for 4 needs one more.
  return WaitUntil([&] { return m_Samples.size() >= count; }, dwTimeoutMilliseconds);
}

bool CTestSinkFilter::WaitForBatches(size_t count, DWORD dwTimeoutMilliseconds) {
  return WaitUntil([&] { return m_BatchSizes.size() >= count; }, dwTimeoutMilliseconds);
}

bool CTestSinkFilter::WaitForEvents(size_t count, DWORD dwTimeoutMilliseconds) {
  // Samples, segments, flushes and ends of stream all count here; batches and refused samples do
  // not. One segment, two samples and an end of stream make 4.
  return WaitUntil([&] { return m_Events.size() >= count; }, dwTimeoutMilliseconds);
}

bool CTestSinkFilter::WaitForEndOfStream(int count, DWORD dwTimeoutMilliseconds) {
  return WaitUntil([&] { return m_nEndOfStream >= count; }, dwTimeoutMilliseconds);
}

bool CTestSinkFilter::WaitForRefused(int count, DWORD dwTimeoutMilliseconds) {
  return WaitUntil([&] { return m_nRefused >= count; }, dwTimeoutMilliseconds);
}

HRESULT CTestSinkFilter::CheckType(const CMediaType* pmt) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Stored before the policy is applied, so ProposedTypes also shows the types that were refused.
  m_ProposedTypes.push_back(*pmt);
  switch (m_Policy) {
    case AcceptPolicy::All:
      return S_OK;
    case AcceptPolicy::None:
      return S_FALSE;
    case AcceptPolicy::MajorType:
      return pmt->majortype == m_AcceptMajorType ? S_OK : S_FALSE;
    case AcceptPolicy::MajorAndSubtype:
      return pmt->majortype == m_AcceptMajorType && pmt->subtype == m_AcceptSubtype ? S_OK : S_FALSE;
  }
  return S_FALSE;
}

HRESULT CTestSinkFilter::OfferedType(int iPosition, CMediaType* pMediaType) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (iPosition < 0) return E_INVALIDARG;
  // This success code ends the peer's enumeration. With two offered types, positions 0 and 1 give
  // a type and position 2 ends the list.
  if (static_cast<size_t>(iPosition) >= m_OfferedTypes.size()) return VFW_S_NO_MORE_ITEMS;
  return pMediaType->Set(m_OfferedTypes[static_cast<size_t>(iPosition)]);
}

void CTestSinkFilter::RecordAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_pNotifiedAllocator = pAllocator;
  m_bNotifiedReadOnly = bReadOnly;
  ++m_nNotifyAllocator;
  m_Changed.notify_all();
}

HRESULT CTestSinkFilter::RecordSample(IMediaSample* pSample) {
  CReceivedSample record;
  record.pSample = pSample;
  record.pData = nullptr;
  // Everything is read from the sample before the lock is taken and before Receive returns, since
  // the sender may reuse the buffer afterwards. If no pointer comes back or the length is 0, bytes
  // stays empty.
  pSample->GetPointer(&record.pData);
  record.cbData = pSample->GetActualDataLength();
  if (record.pData && record.cbData > 0) record.bytes.assign(record.pData, record.pData + record.cbData);
  record.rtStart = 0;
  record.rtStop = 0;
  record.hrTime = pSample->GetTime(&record.rtStart, &record.rtStop);
  // GetTime has three outcomes: S_OK means both times are set, VFW_S_NO_STOP_TIME is a success
  // with only the start meaningful, and a failure means no times. Hence bTimeValid accepts any
  // success while bStopValid needs exactly S_OK.
  record.bTimeValid = SUCCEEDED(record.hrTime);
  record.bStopValid = record.hrTime == S_OK;
  record.bSyncPoint = pSample->IsSyncPoint() == S_OK;
  record.bDiscontinuity = pSample->IsDiscontinuity() == S_OK;
  record.bPreroll = pSample->IsPreroll() == S_OK;
  record.typeChange = GUID_NULL;
  AM_MEDIA_TYPE* pType = nullptr;
  if (pSample->GetMediaType(&pType) == S_OK && pType != nullptr) {
    record.typeChange = pType->subtype;
    // GetMediaType hands over an allocated copy that the caller must free. A sample without a type
    // change leaves typeChange at GUID_NULL.
    DeleteMediaType(pType);
  }

  std::lock_guard<std::mutex> lock(m_Mutex);
  // A refused sample only raises the count: it gets no event, no record and no hold. The code goes
  // back through Receive to the sender.
  if (m_hrReceive != S_OK) {
    ++m_nRefused;
    m_Changed.notify_all();
    return m_hrReceive;
  }
  if (m_bHold) {
    // The extra reference keeps the sample out of its allocator's free list after the sender lets
    // go. Holding every buffer of a pool therefore makes the sender wait for one.
    pSample->AddRef();
    m_Held.push_back(pSample);
  }
  // The event stores the index the sample is about to get, so it must come before the push: with 2
  // samples recorded it stores 2, and the new record becomes m_Samples[2].
  m_Events.push_back(CSinkEvent{SinkEventKind::Sample, m_Samples.size()});
  m_Samples.push_back(std::move(record));
  m_Changed.notify_all();
  return S_OK;
}

void CTestSinkFilter::RecordBatch(LONG nSamples) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_BatchSizes.push_back(nSamples);
  // Announced before the wait, so WaitForBatches can return while this batch is still blocked. The
  // wait gives up the mutex, which lets the test call SetBlockBatches(false); when nothing is
  // blocked it returns at once.
  m_Changed.notify_all();
  // The guard only keeps a test that never lets go from hanging.
  m_Changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_bBlockBatches; });
}

void CTestSinkFilter::RecordSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // As with samples, the index is taken before the segment is added.
  m_Events.push_back(CSinkEvent{SinkEventKind::NewSegment, m_Segments.size()});
  m_Segments.push_back(CSegmentCall{tStart, tStop, dRate});
  m_Changed.notify_all();
}

void CTestSinkFilter::RecordEvent(SinkEventKind kind) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // These kinds have no list of their own, so the index is a plain 0. The event and its counter
  // change under one lock, so a waiting test sees both or neither.
  m_Events.push_back(CSinkEvent{kind, 0});
  if (kind == SinkEventKind::EndOfStream) ++m_nEndOfStream;
  if (kind == SinkEventKind::BeginFlush) ++m_nBeginFlush;
  if (kind == SinkEventKind::EndFlush) ++m_nEndFlush;
  m_Changed.notify_all();
}

DWORD CTestSinkFilter::DelayPerSample() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_dwDelay;
}
