// Media samples and allocators.
#pragma once
#include <baseclasses/combase.h>
#include <baseclasses/wxutil.h>
#ifdef _WIN32
#include <strmif.h>
#include <vfwmsgs.h>
#else
#include <win32/dshow.h>
#endif

class CBaseAllocator;

// Sample property flags held in m_dwFlags.
enum {
  Sample_SyncPoint = 0x01,
  Sample_Preroll = 0x02,
  Sample_Discontinuity = 0x04,
  Sample_TypeChanged = 0x08,
  Sample_TimeValid = 0x10,
  Sample_MediaTimeValid = 0x20,
  Sample_TimeDiscontinuity = 0x40,
  Sample_StopValid = 0x100,
  Sample_ValidFlags = 0x1FF
};

// A media sample with its own reference count. When the count reaches zero it clears its
// flags, type-specific flags, stream id and media type and goes back to its allocator
// through ReleaseBuffer.
class CMediaSample : public IMediaSample {
 public:
  CMediaSample(LPCTSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer = nullptr, LONG length = 0);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // Points the sample at memory it does not own: buffer and actual length become cBytes.
  HRESULT SetPointer(BYTE* ptr, LONG cBytes);

  STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  STDMETHODIMP SetActualDataLength(LONG lActual) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

  // The allocators' bookkeeping: the free-list link and the count an allocator sets to 1
  // when it hands the sample out.
  CMediaSample* m_pNext;
  volatile LONG m_cRef;

 protected:
  DWORD m_dwFlags;
  DWORD m_dwTypeSpecificFlags;
  LPBYTE m_pBuffer;
  LONG m_lActual;
  LONG m_cbBuffer;
  CBaseAllocator* m_pAllocator;
  REFERENCE_TIME m_Start;
  REFERENCE_TIME m_End;
  LONGLONG m_MediaStart;
  LONG m_MediaEnd;
  AM_MEDIA_TYPE* m_pMediaType;
  DWORD m_dwStreamId;
};

// Allocator properties, commit and decommit, the free list and lazy waiting. A subclass
// supplies Alloc and Free.
class CBaseAllocator : public CUnknown, public IMemAllocatorCallbackTemp, public CCritSec {
 public:
  CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent = TRUE,
                 BOOL fEnableReleaseCallback = FALSE);
  virtual ~CBaseAllocator();

  DECLARE_IUNKNOWN
  // IUnknown, IMemAllocator and IMemAllocatorCallbackTemp.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  // Calls Alloc when needed; holds a reference on the allocator while committed.
  STDMETHODIMP Commit() override;
  // Fails waiters and later GetBuffer calls with VFW_E_NOT_COMMITTED; completes, calling
  // Free, when the last sample is back.
  STDMETHODIMP Decommit() override;
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override;
  // Puts the sample back on the free list and wakes waiters.
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;
  STDMETHODIMP SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) override;
  // m_lCount - m_lAllocated + the length of the free list.
  STDMETHODIMP GetFreeCount(LONG* plBuffersFree) override;

  // Release every registered waiter once and reset the waiter count.
  void NotifySample();
  // Register the caller as a waiter; it then waits on m_hSem.
  void SetWaiting() { m_lWaiting++; }

 protected:
  // The free samples, newest at the head, linked through CMediaSample::m_pNext.
  class CSampleList {
   public:
    CSampleList() : m_List(nullptr), m_nOnList(0) {}
    CMediaSample* Head() const { return m_List; }
    static CMediaSample* Next(CMediaSample* pSample) { return pSample->m_pNext; }
    int GetCount() const { return m_nOnList; }
    void Add(CMediaSample* pSample);
    void Remove(CMediaSample* pSample);
    CMediaSample* RemoveHead();

   private:
    CMediaSample* m_List;
    int m_nOnList;
  };

  virtual void Free() = 0;
  virtual HRESULT Alloc();  // checks that properties were set

  CSampleList m_lFree;
  HANDLE m_hSem;  // waiters wait here
  LONG m_lWaiting;
  LONG m_lCount;      // buffers agreed
  LONG m_lAllocated;  // buffers made
  LONG m_lSize;
  LONG m_lAlignment;
  LONG m_lPrefix;
  BOOL m_bChanged;  // properties changed since the last Alloc
  BOOL m_bCommitted;
  BOOL m_bDecommitInProgress;
  IMemAllocatorNotifyCallbackTemp* m_pNotify;
  BOOL m_fEnableReleaseCallback;
};

// One block of memory for all buffers, kept while the properties do not change.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CMemAllocator() override;
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

 protected:
  void Free() override;  // keeps the memory until destruction or a change of properties
  void ReallyFree();
  HRESULT Alloc() override;

  LPBYTE m_pBuffer;
};
