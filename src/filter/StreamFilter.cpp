// CStreamFilter: construction, the state changes, the pin list, the data entry and the
// stream initialisation.
#include "filter/StreamFilter.h"

#include <cstring>
#include <new>

#include "delivery/SequentialAllocator.h"
#include "delivery/StreamOutputPin.h"
#include "delivery/SubAllocator.h"
#include "parser/StreamParser.h"
#include "receiver/StreamReceiver.h"
#include "support/Log.h"
#include "support/Messages.h"
#include "transport/TransportDemux.h"

namespace {

// The chunk pool the filter commits when the stream is initialised.
const LONG kChunkCount = 40;
const LONG kChunkSize = 32768;

}  // namespace

CUnknown* WINAPI CStreamFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hrLocal = S_OK;
  if (!phr) phr = &hrLocal;
  CStreamFilter* pFilter = new (std::nothrow) CStreamFilter(pUnk, phr);
  if (!pFilter) {
    *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (*phr == E_OUTOFMEMORY) {
    delete pFilter;
    return nullptr;
  }
  return pFilter;
}

CStreamFilter::CStreamFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(nullptr, pUnk, &m_csFilter, CLSID_Quillcast),
      m_bDataEnabled(FALSE),
      m_pszRecordPath(nullptr),
      m_nPresetKind(0),
      m_bLiveAudioMode(FALSE),
      m_bWaveAudioMode(FALSE),
      m_bAdjustTimeBase(FALSE),
      m_pReceiver(nullptr),
      m_pParser(nullptr),
      m_Pins(nullptr),
      m_ParserCallback(this),
      m_pVodCallback(nullptr),
      m_pChunkAllocator(nullptr),
      m_bClosed(FALSE),
      m_bPauseGap(FALSE),
      m_dwLastParsed(0),
      m_ullKernelDropsBase(0),
      m_UdpSource(this) {
  // The presets are zeroed first so that the destructor can free them even when the
  // construction stops early.
  std::memset(&m_mtPresetVideo, 0, sizeof(m_mtPresetVideo));
  std::memset(&m_mtPresetAudio, 0, sizeof(m_mtPresetAudio));

  WSADATA wsaData;
  WSAStartup(MAKEWORD(2, 2), &wsaData);

  HRESULT hr = S_OK;
  // Not aggregated with the filter's owner: the filter's reference on the allocator would
  // then be a reference on the owner itself, which would never be given back.
  m_pChunkAllocator = new (std::nothrow) CSequentialAllocator(nullptr, &hr);
  if (!m_pChunkAllocator || FAILED(hr)) {
    delete m_pChunkAllocator;  // never referenced, so deleted directly
    m_pChunkAllocator = nullptr;
    if (phr) *phr = E_OUTOFMEMORY;
    return;
  }
  m_pChunkAllocator->AddRef();

  m_pReceiver = new (std::nothrow) CStreamReceiver(this);

  m_nPresetKind = 0;
  m_bDataEnabled = TRUE;
}

CStreamFilter::~CStreamFilter() {
  delete m_pReceiver;
  m_pReceiver = nullptr;
  if (m_State != State_Stopped) {
    // Released while paused or running: the pins end their queues here, and stopped pins
    // can be disconnected below.
    for (POSITION pos = m_Pins.GetHeadPosition(); pos;) {
      CStreamOutputPin* pPin = m_Pins.GetNext(pos);
      if (pPin->IsConnected()) pPin->Inactive();
    }
    m_State = State_Stopped;
  }
  delete m_pParser;
  m_pParser = nullptr;
  if (m_pChunkAllocator) {
    // Chunks the window still holds would keep the decommit from completing.
    m_pChunkAllocator->AdvanceAll();
    m_pChunkAllocator->Decommit();
  }
  RemoveAllPins();
  if (m_pChunkAllocator) m_pChunkAllocator->Release();
  m_pChunkAllocator = nullptr;
  CoTaskMemFree(m_mtPresetVideo.pbFormat);
  CoTaskMemFree(m_mtPresetAudio.pbFormat);
  delete[] m_pszRecordPath;
  WSACleanup();
}

STDMETHODIMP CStreamFilter::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IInterfaceProbe)) {
    *ppv = static_cast<IInterfaceProbe*>(this);
  } else if (IsEqualIID(riid, IID_IVodControl)) {
    *ppv = static_cast<IVodControl*>(this);
  } else if (IsEqualIID(riid, IID_IStreamConfig)) {
    *ppv = static_cast<IStreamConfig*>(this);
  } else if (IsEqualIID(riid, IID_IStreamStatistics)) {
    *ppv = static_cast<IStreamStatistics*>(this);
  } else if (IsEqualIID(riid, IID_IReceiveOptions)) {
    *ppv = static_cast<IReceiveOptions*>(this);
  } else if (IsEqualIID(riid, IID_IFileSourceFilter)) {
    *ppv = static_cast<IFileSourceFilter*>(&m_UdpSource);
  } else {
    return GetOwner()->QueryInterface(riid, ppv);
  }
  AddRef();
  return S_OK;
}

LONG CStreamFilter::ReceiverInstance() const {
  // After the teardown there is no receiver; the state lines then show 0.
  return m_pReceiver ? m_pReceiver->GetInstance() : 0;
}

int CStreamFilter::GetPinCount() {
  CAutoLock lock(&m_csPinList);
  return m_Pins.GetCount();
}

CBasePin* CStreamFilter::GetPin(int n) {
  CAutoLock lock(&m_csPinList);
  if (n < 0 || n >= m_Pins.GetCount()) return nullptr;
  POSITION pos = m_Pins.GetHeadPosition();
  CStreamOutputPin* pPin = nullptr;
  for (int i = 0; i <= n; ++i) pPin = m_Pins.GetNext(pos);
  return pPin;
}

STDMETHODIMP CStreamFilter::Stop() {
  LogMessage(MSG_STOP, static_cast<int>(ReceiverInstance()));
  CAutoLock lock(&m_csState);
  if (m_State == State_Stopped) return S_OK;

  // The worker ends before the queues go, so no payload meets a pin without its queue.
  // Its wait for a chunk held downstream, perhaps under the data lock that the end of
  // stream needs, ends first.
  if (m_pReceiver) m_pReceiver->InterruptWaits();
  DeliverEndOfStream();
  if (m_pReceiver) m_pReceiver->Inactive();
  {
    // Re-armed only now: a chunk parsed after the re-arm would set the next run's time base
    // from this run's stamps. Under the data lock, because a second Vod_Init may be
    // replacing the parser on the application's thread.
    CAutoLock lock(&m_csData);
    if (m_pParser) m_pParser->ResetTimeBase();
  }
  for (POSITION pos = m_Pins.GetHeadPosition(); pos;) {
    CStreamOutputPin* pPin = m_Pins.GetNext(pos);
    if (pPin->IsConnected()) pPin->Inactive();
  }
  FlushStream();
  m_State = State_Stopped;
  return S_OK;
}

STDMETHODIMP CStreamFilter::Pause() {
  LogMessage(MSG_PAUSE, static_cast<int>(ReceiverInstance()));
  CAutoLock lock(&m_csState);
  if (m_State != State_Stopped) {
    m_State = State_Paused;
    return S_OK;
  }
  // The queues exist before the worker starts delivering into them.
  for (POSITION pos = m_Pins.GetHeadPosition(); pos;) {
    CStreamOutputPin* pPin = m_Pins.GetNext(pos);
    if (pPin->IsConnected()) pPin->Active();
  }
  m_State = State_Paused;
  FlushStream();
  if (m_pReceiver) {
    m_pReceiver->SetDelivering(IsDelivering());
    m_pReceiver->Active();
  }
  return S_OK;
}

STDMETHODIMP CStreamFilter::Run(REFERENCE_TIME tStart) {
  LogMessage(MSG_RUN, static_cast<int>(ReceiverInstance()));
  HRESULT hr = CBaseFilter::Run(tStart);
  if (m_pReceiver) {
    m_pReceiver->SetDelivering(IsDelivering());
    m_pReceiver->Active();
  }
  return hr;
}

HRESULT CStreamFilter::DeliverEndOfStream() {
  CAutoLock lock(&m_csState);  // keeps the pin list still
  FlushStream();
  // The pins' delivery calls are serialised by the data lock: a chunk being parsed ends
  // before its pins send their end of stream.
  CAutoLock data(&m_csData);
  // A transport stream's last PES of open length has nothing after it to end it: it goes
  // out now, ahead of the end of stream.
  CStreamParser* pParser = dynamic_cast<CStreamParser*>(m_pParser);
  if (pParser && pParser->GetTransport()) pParser->GetTransport()->EndOfStream();
  for (POSITION pos = m_Pins.GetHeadPosition(); pos;) {
    CStreamOutputPin* pPin = m_Pins.GetNext(pos);
    if (pPin->IsConnected()) pPin->DeliverEndOfStream();
  }
  return S_OK;
}

HRESULT CStreamFilter::DeliverBeginFlush() {
  CAutoLock lock(&m_csState);
  CAutoLock data(&m_csData);  // as for the end of stream
  for (POSITION pos = m_Pins.GetHeadPosition(); pos;) {
    CStreamOutputPin* pPin = m_Pins.GetNext(pos);
    if (pPin->IsConnected()) pPin->DeliverBeginFlush();
  }
  return S_OK;
}

CStreamParserBase* CStreamFilter::CreateParser(CParserCallback* pCallback) {
  return new (std::nothrow) CStreamParser(pCallback);
}

HRESULT CStreamFilter::ReceiveChunk(IMediaSample* pChunk) {
  if (!m_bDataEnabled) {
    SkipChunk(pChunk);
    return S_FALSE;
  }
  // A live source delivers only while running: a downstream filter that refuses samples
  // while paused would stop the pin's queue for good. (SkipChunk, not FlushStream: its
  // delivery-mode refresh takes the pins' lock, the state lock, which a Stop holds while
  // it waits for this thread.)
  if (!IsDelivering()) {
    m_bPauseGap = TRUE;
    SkipChunk(pChunk);
    return S_FALSE;
  }
  CAutoLock lock(&m_csData);

  // The stream went on while the graph was paused and its clock stood still: the times go
  // on from where they were by moving the base as far as the stream went meanwhile (a live
  // sender's stamps follow the wall clock), and every pin marks the gap.
  const DWORD dwNow = GetTickCount();
  if (m_bPauseGap && m_pParser) m_pParser->MarkBreak(LONGLONG(DWORD(dwNow - m_dwLastParsed)) * 90);
  m_bPauseGap = FALSE;
  m_dwLastParsed = dwNow;

  m_pChunkAllocator->AppendSample(pChunk);
  if (!m_pParser) {
    // Nothing can consume these bytes: give the chunks back instead of letting the
    // window grow.
    m_pChunkAllocator->AdvanceAll();
    return S_FALSE;
  }

  LONG lValid = 0;
  BYTE* pValid = m_pChunkAllocator->GetValidRegion(&lValid);
  ULONG cbConsumed = 0;
  HRESULT hr = m_pParser->Parse(pValid, static_cast<ULONG>(lValid), &cbConsumed);
  if (hr != S_OK) {
    // Nothing consumed, but Advance still runs: it is where the window wraps to the
    // front of the pool before it could run past the end.
    m_pChunkAllocator->Advance(0);
    return hr;
  }
  m_pChunkAllocator->Advance(static_cast<LONG>(cbConsumed));

  // A second Vod_Init may be adding pins on the application's thread.
  CAutoLock list(&m_csPinList);
  for (POSITION pos = m_Pins.GetHeadPosition(); pos;) m_Pins.GetNext(pos)->SendAnyway();
  return S_OK;
}

void CStreamFilter::MarkDiscontinuity() {
  CAutoLock lock(&m_csData);
  if (m_pParser) m_pParser->MarkRestart();
  CAutoLock list(&m_csPinList);
  for (POSITION pos = m_Pins.GetHeadPosition(); pos;) m_Pins.GetNext(pos)->MarkDiscontinuity();
}

void CStreamFilter::SkipChunk(IMediaSample* pChunk) {
  // The chunk joins the window and the whole window goes: a window that kept the tail of
  // an earlier chunk would hold that chunk while the ring comes round to it (the receiver
  // then waits for it for ever), and the next chunk's bytes would not follow that tail.
  CAutoLock lock(&m_csData);
  m_pChunkAllocator->AppendSample(pChunk);
  m_pChunkAllocator->AdvanceAll();
}

ULONG CStreamFilter::TakeBackWindow(BYTE* pTo, ULONG cbRoom) {
  CAutoLock lock(&m_csData);
  LONG lValid = 0;
  const BYTE* pValid = m_pChunkAllocator->GetValidRegion(&lValid);
  if (!pValid || lValid <= 0 || static_cast<ULONG>(lValid) > cbRoom) return 0;
  std::memcpy(pTo, pValid, static_cast<size_t>(lValid));
  m_pChunkAllocator->AdvanceAll();
  return static_cast<ULONG>(lValid);
}

HRESULT CStreamFilter::CreateOutputPin(LPCWSTR pszName, CSampleSink** ppSink) {
  HRESULT hr = S_OK;
  CStreamOutputPin* pPin = new (std::nothrow) CStreamOutputPin(this, &hr, pszName);
  if (!pPin) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete pPin;
    return hr;
  }
  if (!AddPin(pPin)) return E_OUTOFMEMORY;
  if (ppSink) *ppSink = pPin->GetSink();
  return S_OK;
}

HRESULT CStreamFilter::InitStream(const BYTE* pData, ULONG cbData) {
  CStreamParserBase* pParser = CreateParser(&m_ParserCallback);
  HRESULT hr = E_OUTOFMEMORY;
  if (pParser) {
    pParser->SetFilter(this);
    hr = pParser->Init(pData, cbData);
  }
  {
    // A second initialisation replaces the first parser; the data lock keeps the worker
    // from parsing with it while it goes, the statistics lock keeps its counts from being
    // read meanwhile. Its pins stay in the list.
    CAutoLock lock(&m_csData);
    CAutoLock statistics(&m_csStatistics);
    delete m_pParser;
    m_pParser = pParser;
  }
  if (!pParser) return E_OUTOFMEMORY;
  if (FAILED(hr)) return hr;
  return SetupAllocator();
}

HRESULT CStreamFilter::SetupAllocator() {
  ALLOCATOR_PROPERTIES request;
  std::memset(&request, 0, sizeof(request));
  m_pChunkAllocator->GetProperties(&request);
  request.cBuffers = kChunkCount;
  request.cbBuffer = kChunkSize;
  request.cbAlign = 1;
  request.cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual;
  std::memset(&actual, 0, sizeof(actual));
  HRESULT hr = m_pChunkAllocator->SetProperties(&request, &actual);
  if (hr != S_OK) return hr;
  return m_pChunkAllocator->Commit();
}

void CStreamFilter::FlushStream() {
  CAutoLock lock(&m_csData);
  if (!m_pParser) return;
  m_pChunkAllocator->AdvanceAll();
  m_pParser->RefreshDeliveryModes();
}

BOOL CStreamFilter::AddPin(CStreamOutputPin* pPin) {
  CAutoLock state(&m_csState);
  CAutoLock list(&m_csPinList);
  IncrementPinVersion();
  pPin->AddRef();
  if (!m_Pins.AddTail(pPin)) {
    pPin->Release();  // the only reference: the pin goes
    return FALSE;
  }
  return TRUE;
}

void CStreamFilter::RemoveAllPins() {
  CAutoLock state(&m_csState);
  CAutoLock list(&m_csPinList);
  while (m_Pins.GetCount() > 0) {
    CStreamOutputPin* pPin = m_Pins.RemoveHead();
    IncrementPinVersion();
    CSubAllocator* pSubAllocator = pPin->GetSubAllocator();
    if (pSubAllocator) pSubAllocator->ReleaseSamples();
    if (pPin->IsConnected()) {
      pPin->GetConnected()->Disconnect();
      pPin->Disconnect();
    }
    pPin->Release();
  }
}

void CStreamFilter::AdjustTimeBase(LONG lTenths) {
  // Under the data lock: a second Vod_Init may replace the parser on another thread.
  CAutoLock lock(&m_csData);
  if (m_pParser) m_pParser->AdjustTimeBase(lTenths);
}

void CStreamFilter::Vod_TempPause() {
  if (m_pVodCallback) m_pVodCallback->Vod_TempPause();
}

void CStreamFilter::Vod_Continue() {
  if (m_pVodCallback) m_pVodCallback->Vod_Continue();
}

void CStreamFilter::Vod_RequestData(BYTE b1, BYTE b2, BYTE b3, LONG cbBytes) {
  if (m_pVodCallback) m_pVodCallback->Vod_RequestData(b1, b2, b3, cbBytes);
}

void CStreamFilter::SetRecordPath(const char* pszPath) {
  delete[] m_pszRecordPath;
  m_pszRecordPath = nullptr;
  if (!pszPath) return;
  size_t cch = std::strlen(pszPath) + 1;
  m_pszRecordPath = new (std::nothrow) char[cch];
  if (m_pszRecordPath) std::memcpy(m_pszRecordPath, pszPath, cch);
}
