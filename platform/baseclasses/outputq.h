// COutputQueue: passes samples to a downstream input pin, in order, either directly or
// batched through a worker thread of its own.
#pragma once
#include <baseclasses/wxlist.h>
#include <baseclasses/wxutil.h>

#include <vector>
#ifdef _WIN32
#include <strmif.h>
#else
#include <win32/dshow.h>
#endif

// With a worker thread, EOS and NewSegment are queued in their place among the samples and
// reach the pin's EndOfStream and NewSegment in that place. No lock of the queue is held
// while the downstream pin is called, a sample is released or the worker is woken. Once downstream has answered
// other than S_OK, the samples still queued and all later ones are released unsent until
// Reset or EndFlush. The destructor does not wait for what is still queued: it stops the
// worker after the call downstream in progress, if any, and releases the rest. EOS and
// NewSegment after a remembered failure, and EOS during a flush, are dropped.
class COutputQueue : public CCritSec {
 public:
  // The queue's entries in order: a ring of pointers that doubles when full, so that a queue
  // allocates once at creation and again only when it reaches a depth it never had (a
  // linked list allocates a node per new depth and shares a node's cache line between the
  // two threads for every entry).
  class CEntryRing {
   public:
    explicit CEntryRing(LONG lCapacity);
    ~CEntryRing() { delete[] m_ppEntries; }
    CEntryRing(const CEntryRing&) = delete;
    CEntryRing& operator=(const CEntryRing&) = delete;
    BOOL IsValid() const { return m_ppEntries != nullptr; }
    LONG GetCount() const { return m_lCount; }
    BOOL AddTail(IMediaSample* pEntry);  // FALSE when it cannot grow
    IMediaSample* RemoveHead();          // null when empty

   private:
    IMediaSample** m_ppEntries;
    LONG m_lCapacity;
    LONG m_lHead = 0;
    LONG m_lCount = 0;
  };

  // With a worker thread (bQueue TRUE, or bAuto TRUE and the peer's ReceiveCanBlock is
  // S_OK) samples are queued and sent in one ReceiveMultiple when lBatchSize have
  // collected (bBatchExact) or on SendAnyway, EOS or NewSegment, always in order. Without
  // bBatchExact a batch also goes as soon as nothing else is queued. Without a worker,
  // Receive calls the pin's Receive at once. bFlushingOpt is accepted and not used: this
  // queue always discards on BeginFlush.
  COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto = TRUE, BOOL bQueue = TRUE, LONG lBatchSize = 1,
               BOOL bBatchExact = FALSE, LONG lListSize = DEFAULTCACHE, DWORD dwPriority = THREAD_PRIORITY_NORMAL,
               bool bFlushingOpt = false);
  // Stops the thread and releases every sample still held.
  ~COutputQueue();
  COutputQueue(const COutputQueue&) = delete;
  COutputQueue& operator=(const COutputQueue&) = delete;

  // Discards what is queued, passes the flush downstream, drops later samples, and returns
  // once the worker is out of any call downstream.
  void BeginFlush();
  void EndFlush();  // passes the end of the flush downstream, then accepts samples again
  void EOS();
  void SendAnyway();
  void NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
  // Takes over the sample's reference. S_OK, or the remembered downstream failure (or
  // S_FALSE while flushing), in which case the sample is released unsent.
  HRESULT Receive(IMediaSample* pSample);
  // Takes over every sample's reference, also those after a refusal; queues them all in one
  // hold of the lock. The first result other than S_OK, else S_OK.
  HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed);
  // ReceiveMultiple followed by SendAnyway, in one hold of the lock and with at most one
  // wake-up of the worker: what a source does at the end of each chunk of payloads.
  HRESULT ReceiveMultipleAndSend(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed);
  void Reset();  // forget a remembered failure
  BOOL IsIdle();
  void SetPopEvent(HANDLE hEvent);

 protected:
  static DWORD WINAPI InitialThreadProc(LPVOID pv);
  DWORD ThreadProc();
  BOOL IsQueued() const { return m_List != nullptr; }
  BOOL QueueSample(IMediaSample* pSample);  // called with the lock held; FALSE when out of memory
  BOOL IsSpecialSample(IMediaSample* pSample) const;
  void FreeSamples();
  void NotifyThread();              // called with the lock held: the worker is woken by UnlockAndWake
  void UnlockAndWake();             // leaves the lock, then wakes the worker if NotifyThread asked
  void SendSamples(LONG nSamples);  // worker: one ReceiveMultiple of the first nSamples of m_ppSamples

  IPin* m_pPin;
  IMemInputPin* m_pInputPin;
  BOOL m_bBatchExact;
  LONG m_lBatchSize;
  CEntryRing* m_List;  // the queue, null when sending directly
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

 private:
  // The parameters of a queued new segment; one per NewSegment entry in m_List, in order.
  struct CSegment {
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    double dRate;
  };
  void DeliverEntry(IMediaSample* pEntry, const CSegment& segment);  // worker: a marker's call downstream
  // A downstream failure is remembered (or, with bDuringFlush, a flush is under way): end
  // of stream and new segment are dropped then.
  BOOL IsDropping(BOOL bDuringFlush);
  // Called with the lock held: empties the queue and the batch not yet sent into pSamples
  // (which the caller releases after unlocking) and drops the queued segments.
  void TakeQueuedSamples(std::vector<IMediaSample*>& samples);
  // Queues the samples (and then a send request when bSend) in one hold of the lock.
  HRESULT QueueSamples(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed, BOOL bSend);
  CGenericList<CSegment>* m_pSegments;
  BOOL m_bSending;             // the worker is calling downstream
  BOOL m_bWakeWorker;          // NotifyThread has asked for a wake-up on leaving the lock
  IMediaSample** m_ppRefused;  // worker: samples taken off the list after a failure, released unsent
};
