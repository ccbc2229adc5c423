/*
 * Ends a filter graph by counting samples and keeping none of them. A sample passes through the
 * pin's Receive, singly or from ReceiveMultiple, and if the base class accepts it goes on to
 * CReleasingSink::Count, which calls the observer and then adds to atomic counters read from
 * outside. The filter owns its pin and deletes it.
 */
#include "ReleasingSink.h"

#include <new>

// The sink's class identifier: never registered, only reported by GetClassID.
static const GUID CLSID_BenchReleasingSink = {0x8A41C2D6, 0x55E0, 0x4F1B, {0x9B, 0x3A, 0x61, 0x0C, 0x7E, 0x2D, 0x94, 0x58}};

CReleasingSinkPin::CReleasingSinkPin(CReleasingSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(TEXT("releasing sink input"), pFilter, pLock, phr, L"In"), m_pSink(pFilter) {}

STDMETHODIMP CReleasingSinkPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // S_FALSE, the answer during a flush, is no error, but such a sample must not be counted.
  if (hr != S_OK) return hr;
  m_pSink->Count(pSample);
  return S_OK;
}

STDMETHODIMP CReleasingSinkPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* pnProcessed) {
  LONG nDone = 0;
  HRESULT hr = S_OK;
  for (; nDone < nSamples; nDone++) {
    hr = Receive(pSamples[nDone]);
    if (hr != S_OK) break;
  }
  if (pnProcessed) *pnProcessed = nDone;
  return hr;
}

CReleasingSink* CReleasingSink::Create(int nPin, CSampleObserver* pObserver) {
  HRESULT hr = S_OK;
  CReleasingSink* pSink = new (std::nothrow) CReleasingSink(nPin, pObserver, &hr);
  if (!pSink) return nullptr;
  // The object begins with no references; this one is the caller's, and releasing it on failure
  // deletes the sink.
  pSink->NonDelegatingAddRef();
  if (FAILED(hr) || !pSink->m_pPin) {
    pSink->NonDelegatingRelease();
    return nullptr;
  }
  return pSink;
}

CReleasingSink::CReleasingSink(int nPin, CSampleObserver* pObserver, HRESULT* phr)
    : CBaseFilter(TEXT("releasing sink"), nullptr, &m_csFilter, CLSID_BenchReleasingSink),
      m_pPin(nullptr),
      m_nPin(nPin),
      m_pObserver(pObserver) {
  m_pPin = new (std::nothrow) CReleasingSinkPin(this, &m_csFilter, phr);
  if (!m_pPin && phr) *phr = E_OUTOFMEMORY;
}

CReleasingSink::~CReleasingSink() { delete m_pPin; }

void CReleasingSink::Count(IMediaSample* pSample) {
  if (m_pObserver) m_pObserver->OnSample(m_nPin, pSample);
  m_nBytes.fetch_add(static_cast<uint64_t>(pSample->GetActualDataLength()), std::memory_order_relaxed);
  // Raised last and with release order: a reader that sees this count also sees the bytes
  // belonging to it.
  m_nSamples.fetch_add(1, std::memory_order_release);
}
