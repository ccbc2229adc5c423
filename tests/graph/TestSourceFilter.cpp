/*
 * Answers the graph's connection questions from values a test sets and notes the calls that
 * arrive, then mostly hands over to the base classes. The filter's Pause and its pins' Active,
 * Inactive and Run append to one shared list, m_Calls, so a test can compare the order across the
 * filter and its pins. Each entry is written before the base class is called, so it shows that the
 * call came, not that it succeeded.
 */
#include "TestSourceFilter.h"

#include <cstring>
#include <new>

namespace {
const GUID CLSID_TestSourceFilter = {0x7a01e2c4, 0x55d9, 0x4b8e, {0x8f, 0x12, 0x3c, 0x6d, 0xa0, 0x94, 0x1e, 0x7b}};
}  // namespace

CMediaType MakeTestType(const GUID& majortype, BYTE tag) {
  CMediaType mt(&majortype);
  GUID subtype = majortype;
  // Tag 0 changes the last byte by 0x5A, and two different tags give two different subtypes. Tag
  // 0x5A cancels out and leaves the subtype equal to the major type.
  subtype.Data4[7] = static_cast<BYTE>(subtype.Data4[7] ^ 0x5A ^ tag);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_None);
  const BYTE format[8] = {1, 2, 3, 4, 5, 6, 7, tag};
  mt.SetFormat(format, sizeof(format));
  return mt;
}

CTestOutputPin::CTestOutputPin(CTestSourceFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName, int index)
    : CBaseOutputPin(TEXT("test output pin"), pFilter, pLock, phr, pName), m_pSource(pFilter), m_nIndex(index) {}

HRESULT CTestOutputPin::CheckMediaType(const CMediaType* pmt) {
  m_Checked.push_back(pmt->majortype);
  if (m_AcceptedMajorTypes.empty()) return S_OK;
  for (const GUID& major : m_AcceptedMajorTypes)
    if (major == pmt->majortype) return S_OK;
  return S_FALSE;
}

HRESULT CTestOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (static_cast<size_t>(iPosition) >= m_OwnTypes.size()) return VFW_S_NO_MORE_ITEMS;
  return pMediaType->Set(m_OwnTypes[static_cast<size_t>(iPosition)]);
}

HRESULT CTestOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) {
  ++m_nDecideBufferSize;
  if (FAILED(m_hrDecideBufferSize)) return m_hrDecideBufferSize;
  ALLOCATOR_PROPERTIES actual;
  const HRESULT hr = pAlloc->SetProperties(&m_Request, &actual);
  // Set on success alone, so after a failed call it still names the earlier allocator. Without a
  // reference held, it serves for comparing addresses.
  if (SUCCEEDED(hr)) m_pSizedAllocator = pAlloc;
  return hr;
}

HRESULT CTestOutputPin::BreakConnect() {
  ++m_nBreakConnect;
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTestOutputPin::CompleteConnect(IPin* pReceivePin) {
  ++m_nCompleteConnect;
  return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTestOutputPin::Active() {
  m_pSource->m_Calls.push_back("Active " + std::to_string(m_nIndex));
  return CBaseOutputPin::Active();
}

HRESULT CTestOutputPin::Inactive() {
  m_pSource->m_Calls.push_back("Inactive " + std::to_string(m_nIndex));
  return CBaseOutputPin::Inactive();
}

HRESULT CTestOutputPin::Run(REFERENCE_TIME tStart) {
  m_pSource->m_Calls.push_back("Run " + std::to_string(m_nIndex) + " " + std::to_string(tStart));
  return CBaseOutputPin::Run(tStart);
}

CTestSourceFilter* CTestSourceFilter::Create(int nPins) {
  CTestSourceFilter* pSource = new CTestSourceFilter();
  pSource->NonDelegatingAddRef();
  for (int i = 0; i < nPins; ++i) pSource->AddPin();
  return pSource;
}

CTestSourceFilter::CTestSourceFilter()
    : CBaseFilter(TEXT("test source"), nullptr, &m_csFilter, CLSID_TestSourceFilter) {}

CTestSourceFilter::~CTestSourceFilter() {
  // Pins pass their reference counting on to the filter, so the filter deletes them directly,
  // while m_csFilter still exists.
  for (CTestOutputPin* pPin : m_Pins) delete pPin;
}

CBasePin* CTestSourceFilter::GetPin(int n) {
  if (n < 0 || n >= GetPinCount()) return nullptr;
  return m_Pins[static_cast<size_t>(n)];
}

void CTestSourceFilter::AddPin() {
  const int index = GetPinCount();
  const std::wstring name = L"Out" + std::to_wstring(index);
  HRESULT hr = S_OK;
  m_Pins.push_back(new CTestOutputPin(this, &m_csFilter, &hr, name.c_str(), index));
  IncrementPinVersion();
}

STDMETHODIMP CTestSourceFilter::Pause() {
  // The hook runs before the state changes. The base Pause then activates connected pins if the
  // filter was stopped, so "Pause" precedes "Active 0".
  if (m_OnPause) m_OnPause();
  m_Calls.push_back("Pause");
  return CBaseFilter::Pause();
}
