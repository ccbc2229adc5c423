// A source filter for these tests: output pins whose type lists, type checks and buffer
// decision the test sets, and which record the calls the base classes make on them.
#pragma once
#include <baseclasses/streams.h>

#include <functional>
#include <string>
#include <vector>

class CTestSourceFilter;

// A type that differs from others of its major type by its subtype and an 8-byte format.
CMediaType MakeTestType(const GUID& majortype, BYTE tag = 0);

class CTestOutputPin : public CBaseOutputPin {
 public:
  CTestOutputPin(CTestSourceFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName, int index);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Run(REFERENCE_TIME tStart) override;

  IMemAllocator* Allocator() const { return m_pAllocator; }

  // Set by the test.
  std::vector<CMediaType> m_OwnTypes;      // offered by GetMediaType, in order
  std::vector<GUID> m_AcceptedMajorTypes;  // empty: every type passes CheckMediaType
  HRESULT m_hrDecideBufferSize = S_OK;
  ALLOCATOR_PROPERTIES m_Request = {4, 256, 1, 0};

  // Recorded.
  std::vector<GUID> m_Checked;  // major type of every CheckMediaType call
  int m_nBreakConnect = 0;
  int m_nCompleteConnect = 0;
  int m_nDecideBufferSize = 0;
  IMemAllocator* m_pSizedAllocator = nullptr;  // the last one DecideBufferSize set up, not counted

 private:
  CTestSourceFilter* m_pSource;
  int m_nIndex;
};

class CTestSourceFilter : public CBaseFilter {
 public:
  // A new source with nPins output pins "Out0", "Out1", ... and one reference for the caller.
  static CTestSourceFilter* Create(int nPins);

  int GetPinCount() override { return static_cast<int>(m_Pins.size()); }
  CBasePin* GetPin(int n) override;
  CTestOutputPin* OutputPin(int n) { return m_Pins[static_cast<size_t>(n)]; }
  void AddPin();  // one more pin; the pin version moves

  STDMETHODIMP Pause() override;

  // "Pause", "Active 0", "Run 0 <tStart>", "Inactive 0", in call order.
  std::vector<std::string> m_Calls;
  std::function<void()> m_OnPause;  // runs at the start of Pause when set

 private:
  CTestSourceFilter();
  ~CTestSourceFilter() override;
  CCritSec m_csFilter;
  std::vector<CTestOutputPin*> m_Pins;
};
