/*
 * Takes the samples of one connected pin and hands each to the recorder with its times and flags.
 * Receive fills the record from the sample, and the filter supplies the recorder and the pin
 * index; the filter creates its single input pin and deletes it.
 */
#include "SinkFilter.h"

#include "Outputs.h"

CSinkInputPin::CSinkInputPin(CSinkFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(TEXT("sink input"), pFilter, pLock, phr, L"In"), m_pSinkFilter(pFilter) {}

STDMETHODIMP CSinkInputPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // The base class answers S_FALSE while flushing, so anything but S_OK goes back upstream
  // unrecorded.
  if (hr != S_OK) return hr;

  SampleRecord record;
  BYTE* pData = nullptr;
  if (FAILED(pSample->GetPointer(&pData))) pData = nullptr;
  LONG cbData = pSample->GetActualDataLength();
  // Without a pointer the length becomes 0, which keeps Record from reading through null.
  if (pData == nullptr || cbData < 0) cbData = 0;
  record.nBytes = cbData;
  REFERENCE_TIME rtStart = 0, rtStop = 0;
  HRESULT hrTime = pSample->GetTime(&rtStart, &rtStop);
  if (SUCCEEDED(hrTime)) {
    record.bHasStart = true;
    record.rtStart = rtStart;
    record.bHasStop = hrTime != VFW_S_NO_STOP_TIME;
    record.rtStop = rtStop;
  }
  record.bSyncPoint = pSample->IsSyncPoint() == S_OK;
  record.bDiscontinuity = pSample->IsDiscontinuity() == S_OK;
  m_pSinkFilter->Recorder()->Record(m_pSinkFilter->PinIndex(), record, pData);
  return S_OK;
}

CSinkFilter::CSinkFilter(SampleRecorder* pRecorder, int nPinIndex, HRESULT* phr)
    : CBaseFilter(TEXT("sink"), nullptr, &m_csFilter, CLSID_QuillcastHostSink),
      m_pRecorder(pRecorder),
      m_nPinIndex(nPinIndex),
      m_pPin(nullptr) {
  m_pPin = new CSinkInputPin(this, &m_csFilter, phr);
}

CSinkFilter::~CSinkFilter() { delete m_pPin; }
