// Locks, events and the worker thread with a request channel.
#pragma once
#ifdef _WIN32
#include <windows.h>
#else
#include <win32/wintypes.h>
#endif

// A recursive lock: the thread that holds it may take it again.
class CCritSec {
 public:
  CCritSec();
  ~CCritSec();
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;
  void Lock();
  void Unlock();

 private:
  CRITICAL_SECTION m_CritSec;
};

// Holds a CCritSec for the life of the scope.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
  ~CAutoLock() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* m_pLock;
};

class CAMEvent {
 public:
  explicit CAMEvent(BOOL fManualReset = FALSE, HRESULT* phr = nullptr);
  ~CAMEvent();
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;
  operator HANDLE() const { return m_hEvent; }
  void Set();
  void Reset();
  BOOL Wait(DWORD dwTimeout = INFINITE);
  BOOL Check() { return Wait(0); }

 protected:
  HANDLE m_hEvent;
};

// A worker thread with a request/reply channel. A client sends a request with CallWorker,
// which blocks until the worker has called Reply for it.
class CAMThread {
 public:
  explicit CAMThread(HRESULT* phr = nullptr);
  virtual ~CAMThread();  // waits for the thread to end
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  CCritSec m_AccessLock;  // serialises the clients' requests
  CCritSec m_WorkerLock;  // held by the worker while it runs

  virtual BOOL Create();           // FALSE when a thread exists already or cannot be made
  DWORD CallWorker(DWORD dwParam);  // sends a request, waits for the reply and returns it
  void Close();                     // waits for the thread to end and closes its handle
  BOOL ThreadExists() const { return m_hThread != nullptr; }

  // Worker side.
  DWORD GetRequest();                // waits for a request
  BOOL CheckRequest(DWORD* pParam);  // TRUE while a request waits for its reply; never waits
  void Reply(DWORD dw);

  HANDLE GetRequestHandle() const { return m_EventSend; }
  DWORD GetRequestParam() const { return m_dwParam; }

  virtual DWORD ThreadProc() = 0;  // runs with COM initialised

 protected:
  HANDLE m_hThread;

 private:
  static DWORD WINAPI InitialThreadProc(LPVOID pv);
  CAMEvent m_EventSend;
  CAMEvent m_EventComplete;
  DWORD m_dwParam;
  DWORD m_dwReturnVal;
};

// (a * b + d) / c over a 128-bit intermediate, truncated toward zero.
LONGLONG WINAPI llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d);
