// CTestSinkFilter: a sink filter for tests, with one input pin on CBaseInputPin. It
// accepts the media types it is told to, records everything that reaches it, and can hold,
// refuse or slow down the samples it receives.
//
//   CTestSinkFilter* pSink = CTestSinkFilter::Create();     // one reference, yours
//   pSink->AcceptOnly(MEDIATYPE_Video);                     // default: accept every type
//   pGraph->AddFilter(pSink, L"sink");
//   pGraph->ConnectDirect(pOutputPin, pSink->GetInputPin(), nullptr);
//   pGraph->Run();
//   ASSERT_TRUE(pSink->WaitForSamples(10));
//   for (const CReceivedSample& s : pSink->Samples()) ... s.pData, s.cbData, s.bytes ...
//
// Recording: every accepted sample (pointer and length at receipt, a copy of its bytes,
// its times with their validity, sync point, discontinuity and preroll marks, the
// IMediaSample), every ReceiveMultiple batch size, NewSegment, EndOfStream, BeginFlush and
// EndFlush, the types CheckMediaType was asked about, and NotifyAllocator's allocator and
// read-only flag. Events() gives the order in which samples and stream calls arrived.
// Every accessor returns a copy taken under the sink's own lock, so it may be called while
// samples arrive on another thread.
//
// Behaviour: SetHoldSamples(true) keeps a reference on every sample received until
// ReleaseHeldSamples, ReleaseHeldSample or destruction; SetReceiveResult(hr) answers every
// Receive with hr (the sample is counted in RefusedCount, not recorded);
// SetDelayPerSample(ms) sleeps that long in each Receive, after recording;
// SetBlockBatches(true) holds every ReceiveMultiple, once its size is recorded, until
// SetBlockBatches(false) (WaitForBatches tells that a call has reached the sink).
//
// Receive first applies CBaseInputPin's streaming checks: a stopped sink answers
// VFW_E_WRONG_STATE, a flushing one S_FALSE, and neither records the sample. The stream
// calls (NewSegment, EndOfStream, BeginFlush, EndFlush) are recorded whatever the state,
// once the base class has taken them. A sink past its end of stream refuses samples until
// its pin goes inactive (a Stop of the filter while connected) or a flush ends.
//
// The Wait functions wait until the records reach a count, with a timeout that only guards
// against hangs; they return false when it expires.
#pragma once
#include <baseclasses/streams.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

struct CReceivedSample {
  IMediaSample* pSample;    // identifies the sample; a live reference only while the sink holds it
  BYTE* pData;              // GetPointer at receipt
  LONG cbData;              // GetActualDataLength at receipt
  std::vector<BYTE> bytes;  // the cbData bytes at receipt
  HRESULT hrTime;           // GetTime's result
  bool bTimeValid;          // a start time is set
  bool bStopValid;          // a stop time is set too
  REFERENCE_TIME rtStart;
  REFERENCE_TIME rtStop;
  bool bSyncPoint;
  bool bDiscontinuity;
  bool bPreroll;
  GUID typeChange;  // the subtype of the sample's media type; GUID_NULL without one
};

struct CSegmentCall {
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  double dRate;
};

enum class SinkEventKind { Sample, NewSegment, EndOfStream, BeginFlush, EndFlush };

struct CSinkEvent {
  SinkEventKind kind;
  size_t index;  // Sample: into Samples(); NewSegment: into Segments(); else 0
};

class CTestSinkFilter;

class CTestSinkInputPin : public CBaseInputPin {
 public:
  CTestSinkInputPin(CTestSinkFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 private:
  CTestSinkFilter* m_pSink;
};

class CTestSinkFilter : public CBaseFilter {
 public:
  // A new sink with one reference for the caller; null when out of memory.
  static CTestSinkFilter* Create(LPCWSTR pPinName = L"In");

  // The input pin, not counted: it lives as long as the filter.
  IPin* GetInputPin();
  CTestSinkInputPin* InputPin() { return m_pPin; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;

  // Which types CheckMediaType takes (S_OK; S_FALSE for the others). Default: every type.
  void AcceptAll();
  void AcceptNone();
  void AcceptOnly(const GUID& majortype);
  void AcceptOnly(const GUID& majortype, const GUID& subtype);
  // The input pin's own type list, offered to a connecting output pin in this order.
  void AddOfferedType(const CMediaType& mt);

  void SetHoldSamples(bool bHold);
  void SetReceiveResult(HRESULT hr);
  void SetDelayPerSample(DWORD dwMilliseconds);
  void SetBlockBatches(bool bBlock);
  void ReleaseHeldSamples();
  bool ReleaseHeldSample(IMediaSample* pSample);  // false when the sink does not hold it
  size_t HeldCount();

  std::vector<CReceivedSample> Samples();
  size_t SampleCount();
  std::vector<BYTE> ReceivedBytes();  // every recorded sample's bytes, in order
  std::vector<LONG> BatchSizes();     // nSamples of every ReceiveMultiple call
  std::vector<CSegmentCall> Segments();
  std::vector<CSinkEvent> Events();
  std::vector<SinkEventKind> EventKinds();
  int EndOfStreamCount();
  int BeginFlushCount();
  int EndFlushCount();
  int RefusedCount();
  std::vector<CMediaType> ProposedTypes();  // every type CheckMediaType was asked about
  IMemAllocator* NotifiedAllocator();       // not counted; null before NotifyAllocator
  BOOL NotifiedReadOnly();
  int NotifyAllocatorCount();
  void ClearRecords();  // forgets every record, the allocator ones too; held samples stay held

  bool WaitForSamples(size_t count, DWORD dwTimeoutMilliseconds = 10000);
  bool WaitForBatches(size_t count, DWORD dwTimeoutMilliseconds = 10000);
  bool WaitForEvents(size_t count, DWORD dwTimeoutMilliseconds = 10000);
  bool WaitForEndOfStream(int count = 1, DWORD dwTimeoutMilliseconds = 10000);
  bool WaitForRefused(int count, DWORD dwTimeoutMilliseconds = 10000);

 private:
  friend class CTestSinkInputPin;
  enum class AcceptPolicy { All, None, MajorType, MajorAndSubtype };

  CTestSinkFilter(LPCWSTR pPinName, HRESULT* phr);
  ~CTestSinkFilter() override;

  bool WaitUntil(const std::function<bool()>& condition, DWORD dwTimeoutMilliseconds);
  // Called by the pin.
  HRESULT CheckType(const CMediaType* pmt);
  HRESULT OfferedType(int iPosition, CMediaType* pMediaType);
  void RecordAllocator(IMemAllocator* pAllocator, BOOL bReadOnly);
  HRESULT RecordSample(IMediaSample* pSample);  // the configured result; records on S_OK
  void RecordBatch(LONG nSamples);
  void RecordSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
  void RecordEvent(SinkEventKind kind);
  DWORD DelayPerSample();

  CCritSec m_csFilter;
  CTestSinkInputPin* m_pPin;

  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  AcceptPolicy m_Policy;
  GUID m_AcceptMajorType;
  GUID m_AcceptSubtype;
  std::vector<CMediaType> m_OfferedTypes;
  bool m_bHold;
  HRESULT m_hrReceive;
  DWORD m_dwDelay;
  bool m_bBlockBatches = false;
  std::vector<IMediaSample*> m_Held;  // counted
  std::vector<CReceivedSample> m_Samples;
  std::vector<LONG> m_BatchSizes;
  std::vector<CSegmentCall> m_Segments;
  std::vector<CSinkEvent> m_Events;
  int m_nEndOfStream;
  int m_nBeginFlush;
  int m_nEndFlush;
  int m_nRefused;
  std::vector<CMediaType> m_ProposedTypes;
  IMemAllocator* m_pNotifiedAllocator;
  BOOL m_bNotifiedReadOnly;
  int m_nNotifyAllocator;
};
