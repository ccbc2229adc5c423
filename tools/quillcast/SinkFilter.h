// The host's sink: a filter with one input pin that accepts whatever type it is connected
// with and hands every sample it receives to a SampleRecorder, releasing it at once.
#pragma once
#include <baseclasses/streams.h>

#include <cstdint>

class SampleRecorder;

// {5D1C7F3A-3B52-4E8B-9C1E-7A4F2B6D8E10}: the sink's own class, never registered.
inline constexpr GUID CLSID_QuillcastHostSink = {
    0x5D1C7F3A, 0x3B52, 0x4E8B, {0x9C, 0x1E, 0x7A, 0x4F, 0x2B, 0x6D, 0x8E, 0x10}};

class CSinkFilter;

class CSinkInputPin : public CBaseInputPin {
 public:
  CSinkInputPin(CSinkFilter* pFilter, CCritSec* pLock, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType* pmt) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample* pSample) override;

 private:
  CSinkFilter* m_pSinkFilter;
};

class CSinkFilter : public CBaseFilter {
 public:
  // nPinIndex is the index of the source pin this sink is connected to.
  CSinkFilter(SampleRecorder* pRecorder, int nPinIndex, HRESULT* phr);
  ~CSinkFilter() override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pPin : nullptr; }

  IPin* InputPin() { return m_pPin; }
  SampleRecorder* Recorder() const { return m_pRecorder; }
  int PinIndex() const { return m_nPinIndex; }

 private:
  CCritSec m_csFilter;
  SampleRecorder* m_pRecorder;
  int m_nPinIndex;
  CSinkInputPin* m_pPin;
};
