// CReleasingSink: the downstream end of the benchmarks. Its one input pin accepts any type
// and lets each sample go at once (the output queue drops its reference as soon as Receive
// returns), so chunks come back to the pool as fast as the data path can hand them out.
// It counts samples and bytes; with an observer set it also reports each sample, for the
// delay figure.
#pragma once
#include <baseclasses/streams.h>

#include <atomic>
#include <cstdint>

class CReleasingSink;

// Called on the output queue's thread for every sample, before it is let go.
class CSampleObserver {
 public:
  virtual ~CSampleObserver() = default;
  virtual void OnSample(int nPin, IMediaSample* pSample) = 0;
};

class CReleasingSinkPin : public CBaseInputPin {
 public:
  CReleasingSinkPin(CReleasingSink* pFilter, CCritSec* pLock, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* pnProcessed) override;

 private:
  CReleasingSink* m_pSink;
};

class CReleasingSink : public CBaseFilter {
 public:
  // A new sink with one reference for the caller.
  static CReleasingSink* Create(int nPin, CSampleObserver* pObserver);

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pPin : nullptr; }
  IPin* InputPin() { return m_pPin; }

  uint64_t Samples() const { return m_nSamples.load(std::memory_order_acquire); }
  uint64_t Bytes() const { return m_nBytes.load(std::memory_order_acquire); }

 private:
  friend class CReleasingSinkPin;
  CReleasingSink(int nPin, CSampleObserver* pObserver, HRESULT* phr);
  ~CReleasingSink() override;
  void Count(IMediaSample* pSample);

  CCritSec m_csFilter;
  CReleasingSinkPin* m_pPin;
  int m_nPin;
  CSampleObserver* m_pObserver;
  std::atomic<uint64_t> m_nSamples{0};
  std::atomic<uint64_t> m_nBytes{0};
};
