// IReceiveOptions on CStreamFilter: each call only records its setting, under the state
// lock; the receiver and the parser read them when they are made or joined.
#include "filter/ReceiveOptions.h"

#include "filter/StreamFilter.h"

HRESULT STDMETHODCALLTYPE CStreamFilter::SetProgram(ULONG ulProgram) {
  // Program numbers are 16 bits in the program association table; 0 is the network's own entry.
  if (ulProgram > 0xFFFF) return E_INVALIDARG;
  CAutoLock lock(&m_csState);
  m_ReceiveOptions.ulProgram = ulProgram;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CStreamFilter::SetRtp(BOOL bRtp) {
  CAutoLock lock(&m_csState);
  m_ReceiveOptions.bRtp = bRtp ? TRUE : FALSE;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CStreamFilter::SetSources(const ULONG* pulSources, ULONG cSources, BOOL bBlock) {
  if (cSources > 0 && !pulSources) return E_POINTER;
  if (cSources > ReceiveOptions::kMaxSources) return E_INVALIDARG;
  CAutoLock lock(&m_csState);
  m_ReceiveOptions.sources.assign(pulSources, pulSources + cSources);
  m_ReceiveOptions.bBlockSources = cSources > 0 && bBlock ? TRUE : FALSE;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CStreamFilter::SetInterface(ULONG ulAddress) {
  CAutoLock lock(&m_csState);
  m_ReceiveOptions.ulInterface = ulAddress;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CStreamFilter::SetReceiveBuffer(ULONG cbBuffer) {
  CAutoLock lock(&m_csState);
  m_ReceiveOptions.cbReceiveBuffer = cbBuffer;
  return S_OK;
}
