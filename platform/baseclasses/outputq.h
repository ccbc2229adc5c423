// COutputQueue: passes samples to a downstream input pin, in order, either directly or
// batched through a worker thread of its own.
#pragma once
#include <baseclasses/wxlist.h>
#include <baseclasses/wxutil.h>
#ifdef _WIN32
#include <strmif.h>
#else
#include <win32/dshow.h>
#endif

class COutputQueue : public CCritSec {
 public:
  // With a worker thread (bQueue TRUE, or bAuto TRUE and the peer's ReceiveCanBlock is
  // S_OK) samples are queued and sent in one ReceiveMultiple when lBatchSize have
  // collected (bBatchExact) or on SendAnyway, EOS or NewSegment, always in order.
  COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto = TRUE, BOOL bQueue = TRUE, LONG lBatchSize = 1,
               BOOL bBatchExact = FALSE, LONG lListSize = DEFAULTCACHE, DWORD dwPriority = THREAD_PRIORITY_NORMAL,
               bool bFlushingOpt = false);
  // Stops the thread and releases every sample still held.
  ~COutputQueue();
  COutputQueue(const COutputQueue&) = delete;
  COutputQueue& operator=(const COutputQueue&) = delete;

  void BeginFlush();  // discards what is queued, passes the flush downstream, drops later samples
  void EndFlush();
  void EOS();
  void SendAnyway();
  void NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
  // Takes over the sample's reference. S_OK, or the remembered downstream failure (or
  // S_FALSE while flushing), in which case the sample is released unsent.
  HRESULT Receive(IMediaSample* pSample);
  HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed);
  void Reset();  // forget a remembered failure
  BOOL IsIdle();
  void SetPopEvent(HANDLE hEvent);

 protected:
  static DWORD WINAPI InitialThreadProc(LPVOID pv);
  DWORD ThreadProc();
  BOOL IsQueued() const { return m_List != nullptr; }
  void QueueSample(IMediaSample* pSample);  // called with the lock held
  BOOL IsSpecialSample(IMediaSample* pSample) const;
  void FreeSamples();
  void NotifyThread();
  void SendSamples();  // worker: ReceiveMultiple of the batch collected

  IPin* m_pPin;
  IMemInputPin* m_pInputPin;
  BOOL m_bBatchExact;
  LONG m_lBatchSize;
  CGenericList<IMediaSample>* m_List;  // the queue, null when sending directly
  HANDLE m_hSem;
  CAMEvent m_evFlushComplete;
  HANDLE m_hThread;
  IMediaSample** m_ppSamples;
  LONG m_nBatched;
  LONG m_lWaiting;
  BOOL m_bFlushing;
  BOOL m_bFlushed;
  bool m_bFlushingOpt;
  BOOL m_bTerminate;
  BOOL m_bSendAnyway;
  volatile HRESULT m_hr;
  HANDLE m_hEventPop;
};
