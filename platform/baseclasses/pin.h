// Pins: connection and type negotiation (CBasePin), allocator choice and delivery
// (CBaseOutputPin), IMemInputPin for receiving filters (CBaseInputPin).
#pragma once
#include <atomic>

#include <baseclasses/allocator.h>
#include <baseclasses/combase.h>
#include <baseclasses/filter.h>
#include <baseclasses/mtype.h>
#include <baseclasses/wxutil.h>

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  // IUnknown, IPin, IQualityControl.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // A pin lives as long as its filter: these count on the filter.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IPin. Connect agrees a type: with pmt fully given only that type; otherwise this pin's
  // GetMediaType list first, then the receiving pin's enumeration; each candidate must pass
  // CheckMediaType and the peer's ReceiveConnection; then CompleteConnect. Any failure
  // breaks the connection again.
  // A refused type moves on to the next candidate; another failure of an attempt (say
  // from CompleteConnect) is what Connect returns if no candidate succeeds, else
  // VFW_E_NO_ACCEPTABLE_TYPES.
  STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  // BreakConnect, then the peer is released; S_FALSE when not connected,
  // VFW_E_NOT_STOPPED while the filter is paused or running.
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin** pPin) override;
  // A copy whose format block the caller frees; an empty type and VFW_E_NOT_CONNECTED
  // when unconnected.
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
  STDMETHODIMP QueryId(LPWSTR* Id) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;  // E_NOTIMPL
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override = 0;
  STDMETHODIMP EndFlush() override = 0;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IQualityControl
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;  // E_NOTIMPL
  STDMETHODIMP SetSink(IQualityControl* piqc) override;

  virtual LONG GetMediaTypeVersion() { return m_TypeVersion; }
  void IncrementTypeVersion();

  virtual HRESULT Active() { return NOERROR; }
  virtual HRESULT Inactive() { return NOERROR; }
  virtual HRESULT Run(REFERENCE_TIME tStart) { return NOERROR; }
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  virtual HRESULT CheckConnect(IPin* pPin);  // direction check
  virtual HRESULT BreakConnect() { return NOERROR; }
  virtual HRESULT CompleteConnect(IPin* pReceivePin) { return NOERROR; }
  // The type at iPosition, VFW_S_NO_MORE_ITEMS past the end, E_INVALIDARG when negative.
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);

  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected; }
  BOOL IsStopped() { return m_pFilter->IsStopped(); }
  LPWSTR Name() { return m_pName; }
  const CMediaType& CurrentMediaType() const { return m_mt; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }

 protected:
  virtual HRESULT DisconnectInternal();
  virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
  virtual HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
  virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);

  WCHAR* m_pName;  // owned copy
  IPin* m_Connected;  // counted
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  CBaseFilter* m_pFilter;  // not counted
  IQualityControl* m_pQSink;
  LONG m_TypeVersion;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart;
  REFERENCE_TIME m_tStop;
  double m_dRate;
};

// Enumerates a pin's GetMediaType list; VFW_E_ENUM_OUT_OF_SYNC once the type version moved.
class CEnumMediaTypes : public IEnumMediaTypes {
 public:
  CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
  virtual ~CEnumMediaTypes();

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // Each type handed out is made with CreateMediaType; the caller frees it with DeleteMediaType.
  STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cMediaTypes) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

 private:
  BOOL AreWeOutOfSync() { return m_pPin->GetMediaTypeVersion() != m_Version; }
  int m_Position;
  CBasePin* m_pPin;  // counted
  LONG m_Version;
  volatile LONG m_cRef;
};

class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
  // Still connected: lets go of the peer's IMemInputPin and the allocator as BreakConnect would.
  ~CBaseOutputPin() override;

  // Runs DecideAllocator with the peer's IMemInputPin and keeps the result in m_pAllocator.
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  // The peer's allocator (or ours from InitAllocator), sized by DecideBufferSize, then
  // NotifyAllocator(read-only FALSE).
  virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
  virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
  virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                    DWORD dwFlags);
  virtual HRESULT Deliver(IMediaSample* pSample);
  virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);  // a CMemAllocator
  HRESULT CheckConnect(IPin* pPin) override;               // also takes the peer's IMemInputPin
  HRESULT BreakConnect() override;                         // decommits and releases the allocator
  HRESULT Active() override;    // commits m_pAllocator (VFW_E_NO_ALLOCATOR without one)
  HRESULT Inactive() override;  // decommits m_pAllocator (VFW_E_NO_ALLOCATOR without one)

  STDMETHODIMP EndOfStream() override;  // E_UNEXPECTED
  STDMETHODIMP BeginFlush() override;   // E_UNEXPECTED
  STDMETHODIMP EndFlush() override;     // E_UNEXPECTED

  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

 protected:
  IMemAllocator* m_pAllocator;  // counted
  IMemInputPin* m_pInputPin;    // counted while connected
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  // Adds IMemInputPin.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemInputPin
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;  // a CMemAllocator, made once
  STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;  // E_NOTIMPL
  // Checks the streaming state; a subclass does the work and calls this first.
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  // Calls Receive for each sample in order until one fails.
  STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
  STDMETHODIMP ReceiveCanBlock() override;  // S_OK

  // S_OK while streaming; S_FALSE while flushing; VFW_E_WRONG_STATE when stopped;
  // VFW_E_RUNTIME_ERROR after end of stream until the next flush or stop.
  virtual HRESULT CheckStreaming();

  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

  HRESULT Inactive() override;
  HRESULT BreakConnect() override;

  BOOL IsReadOnly() const { return m_bReadOnly; }
  BOOL IsFlushing() const { return m_bFlushing; }

 protected:
  IMemAllocator* m_pAllocator;  // counted
  BOOL m_bReadOnly;
  // Read by the streaming thread in Receive while the graph's thread changes them.
  std::atomic<BOOL> m_bFlushing;
  std::atomic<BOOL> m_bAtEndOfStream;
};
