// The system clock: the tick count's progress, accumulated in 100-ns units.
#include "SystemClock.h"

namespace {
const REFERENCE_TIME kUnitsPerMillisecond = 10000;
}

// The clock counts from its construction, not from system start. The last reported time of -1
// matches no real time, so the first GetTime returns S_OK even at time 0.
CSystemClock::CSystemClock(LPCTSTR pName, LPUNKNOWN pUnk)
    : CUnknown(pName, pUnk), m_dwLastTick(GetTickCount()), m_rtNow(0), m_rtLastReported(-1) {}

STDMETHODIMP CSystemClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSystemClock::GetTime(REFERENCE_TIME* pTime) {
  if (!pTime) return E_POINTER;
  // Reading the tick and updating the total must be one step: a thread storing an older tick after
  // a newer one would make the next difference wrong. Across a wrap, 0xFFFFFFF0 to 0x00000010
  // gives 32 ms, or 320000 units.
  CAutoLock lock(&m_csClock);
  const DWORD dwTick = GetTickCount();
  // Unsigned difference: right across the wrap of the tick count.
  m_rtNow += static_cast<REFERENCE_TIME>(static_cast<DWORD>(dwTick - m_dwLastTick)) * kUnitsPerMillisecond;
  m_dwLastTick = dwTick;
  *pTime = m_rtNow;
  // S_FALSE tells the caller that the time equals the last one reported, as for two calls within
  // one tick.
  const bool bMoved = m_rtNow != m_rtLastReported;
  m_rtLastReported = m_rtNow;
  return bMoved ? S_OK : S_FALSE;
}

STDMETHODIMP CSystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                      DWORD_PTR* pdwAdviseCookie) {
  return E_NOTIMPL;
}

STDMETHODIMP CSystemClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                          DWORD_PTR* pdwAdviseCookie) {
  return E_NOTIMPL;
}

STDMETHODIMP CSystemClock::Unadvise(DWORD_PTR dwAdviseCookie) { return E_NOTIMPL; }
