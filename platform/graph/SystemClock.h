// CSystemClock: a reference clock over the system's millisecond tick count, for hosts and
// tests that build their graphs with CFilterGraph.
#pragma once
#include <baseclasses/streams.h>

class CSystemClock : public CUnknown, public IReferenceClock {
 public:
  CSystemClock(LPCTSTR pName, LPUNKNOWN pUnk);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // 100-ns units since the clock was made; never goes back, also across the wrap of the
  // 32-bit tick count. S_FALSE when the time has not moved since the previous call.
  STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
  // Nothing in these graphs waits on the clock: advise requests are not offered.
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR* pdwAdviseCookie) override;
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                              DWORD_PTR* pdwAdviseCookie) override;
  STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

 private:
  CCritSec m_csClock;
  DWORD m_dwLastTick;
  REFERENCE_TIME m_rtNow;
  REFERENCE_TIME m_rtLastReported;
};
