// CBaseFilter: IBaseFilter with IMediaFilter and IPersist, states, clock, graph membership
// and the pin version that live pin enumerators check.
#pragma once
#include <atomic>

#include <baseclasses/combase.h>
#include <baseclasses/wxutil.h>
#ifdef _WIN32
#include <strmif.h>
#else
#include <win32/dshow.h>
#endif

class CBasePin;
struct AMOVIESETUP_FILTER;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
  CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  // IUnknown, IPersist, IMediaFilter, IBaseFilter, IAMovieSetup.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPersist
  STDMETHODIMP GetClassID(CLSID* pClsID) override;

  // IMediaFilter. Stop and Pause call each connected pin's Inactive / Active; Run from
  // stopped calls Pause first, then each connected pin's Run.
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
  STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

  // IAMovieSetup. Registration goes through the library's DLL routines (dllsetup.h): here
  // S_FALSE without a setup record, E_NOTIMPL with one.
  STDMETHODIMP Register() override;
  STDMETHODIMP Unregister() override;
  virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

  BOOL IsActive();
  // Without the lock: streaming threads ask it while the graph's thread may hold the filter
  // lock in a state change.
  BOOL IsStopped();
  IFilterGraph* GetFilterGraph() { return m_pGraph; }
  LPWSTR Name() { return m_pName; }
  virtual HRESULT StreamTime(REFERENCE_TIME& rtStream);

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;
  virtual LONG GetPinVersion() { return m_PinVersion; }
  void IncrementPinVersion();

 protected:
  // Changed under the filter lock; read without it by streaming threads (IsStopped).
  std::atomic<FILTER_STATE> m_State;
  IReferenceClock* m_pClock;  // counted
  REFERENCE_TIME m_tStart;
  CLSID m_clsid;
  CCritSec* m_pLock;
  WCHAR* m_pName;         // name given by JoinFilterGraph, owned
  IFilterGraph* m_pGraph;  // not counted
  volatile LONG m_PinVersion;
};

// Enumerates a filter's pins; fails with VFW_E_ENUM_OUT_OF_SYNC once the pin version moved.
class CEnumPins : public IEnumPins {
 public:
  CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
  virtual ~CEnumPins();

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cPins) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins** ppEnum) override;

 private:
  BOOL AreWeOutOfSync() { return m_pFilter->GetPinVersion() != m_Version; }
  int m_Position;
  int m_PinCount;
  CBaseFilter* m_pFilter;  // counted
  LONG m_Version;
  volatile LONG m_cRef;
};
