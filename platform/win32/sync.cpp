// Win32 waitable objects, threads and critical sections over the C++ standard library and
// the Linux futex.
//
// Each waitable object (event, semaphore, thread) has a small lock of its own for its state
// and for the list of the waits on it; no lock is shared by all objects. A waiting thread
// sleeps on a futex word of its own. Whoever signals an object satisfies at once the waits
// that it can (it takes the semaphore's unit or resets the auto-reset event for the waiter),
// so the woken thread returns without taking the object's lock again, and it is woken only
// after that lock is left. A wait on several objects locks them all, in address order, to
// look at them at one instant: a wait for any takes exactly one object, the lowest signalled
// index, and a wait for all takes all of them together or none.
#include <win32/wintypes.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

namespace {

enum class Kind { Event, Semaphore, Thread };

struct Waitable;
struct Waiter;

// A wait's entry in one object's list of waits.
struct WaitBlock {
  Waiter* pWaiter = nullptr;
  DWORD index = 0;              // in the caller's array of handles
  Waitable* pListed = nullptr;  // the object whose list holds it, under that object's lock; null when unlisted
  WaitBlock* pPrev = nullptr;
  WaitBlock* pNext = nullptr;
};

// Futex word of a wait for any object: waiting, or satisfied by the object at index i
// (kSatisfied + i), or given up by the waiter at its timeout.
const uint32_t kWaiting = 0;
const uint32_t kSatisfied = 1;
const uint32_t kGivenUp = 0xFFFFFFFFu;
// For a wait for all objects, signalling only asks the waiter to look again.
const uint32_t kLookAgain = 1;

// One per thread, so that a wake-up that comes late (the waiter has already seen its state
// and gone on) meets a live futex word and is at worst a spurious wake of a later wait.
struct Waiter {
  std::atomic<uint32_t> state{kWaiting};
  bool bWaitAll = false;
  WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
};

thread_local Waiter t_waiter;

struct Waitable {
  explicit Waitable(Kind k) : kind(k) {}
  const Kind kind;
  std::mutex lock;  // guards the state below and the list of waits
  bool manualReset = false;
  bool signalled = false;  // event set, thread ended
  LONG count = 0;          // semaphore count
  LONG maximum = 0;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  WaitBlock* pFirst = nullptr;  // the waits, oldest first
  WaitBlock* pLast = nullptr;
  // The handle, for a thread the running thread, and every call that is signalling it.
  std::atomic<int> references{1};
};

long Futex(std::atomic<uint32_t>* pWord, int op, uint32_t value, const timespec* pDeadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), op, value, pDeadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeWaiter(Waiter* pWaiter) { Futex(&pWaiter->state, FUTEX_WAKE_PRIVATE, 1, nullptr); }

// Sleeps while the word holds kWaiting, until pDeadline (absolute, CLOCK_MONOTONIC) when
// given; false when the deadline has passed.
bool SleepWhileWaiting(Waiter* pWaiter, uint32_t waiting, const timespec* pDeadline) {
  if (pWaiter->state.load(std::memory_order_acquire) != waiting) return true;
  if (Futex(&pWaiter->state, FUTEX_WAIT_BITSET_PRIVATE, waiting, pDeadline) == -1 && errno == ETIMEDOUT) return false;
  return true;
}

// The waiters that a signalling call wakes once it has left the object's lock.
class WakeList {
 public:
  // Called with the object's lock held.
  void Add(Waiter* pWaiter) {
    if (m_n < kMax) {
      m_pWaiters[m_n++] = pWaiter;
    } else {
      WakeWaiter(pWaiter);  // more than fit here: woken under the lock instead
    }
  }
  void WakeAll() {
    for (int i = 0; i < m_n; ++i) WakeWaiter(m_pWaiters[i]);
    m_n = 0;
  }

 private:
  static const int kMax = 64;
  Waiter* m_pWaiters[kMax];
  int m_n = 0;
};

thread_local DWORD t_lastError = 0;

// The object's state is read and changed under its lock.
bool IsSignalled(const Waitable* w) {
  switch (w->kind) {
    case Kind::Event:
    case Kind::Thread:
      return w->signalled;
    case Kind::Semaphore:
      return w->count > 0;
  }
  return false;
}

// The wait is satisfied by w: an auto-reset event resets, a semaphore counts down.
void Consume(Waitable* w) {
  if (w->kind == Kind::Event && !w->manualReset) w->signalled = false;
  if (w->kind == Kind::Semaphore) --w->count;
}

void List(Waitable* w, WaitBlock* b) {
  b->pListed = w;
  b->pNext = nullptr;
  b->pPrev = w->pLast;
  if (w->pLast) {
    w->pLast->pNext = b;
  } else {
    w->pFirst = b;
  }
  w->pLast = b;
}

void Unlist(Waitable* w, WaitBlock* b) {
  if (b->pPrev) {
    b->pPrev->pNext = b->pNext;
  } else {
    w->pFirst = b->pNext;
  }
  if (b->pNext) {
    b->pNext->pPrev = b->pPrev;
  } else {
    w->pLast = b->pPrev;
  }
  b->pPrev = b->pNext = nullptr;
  b->pListed = nullptr;
}

// Called with w's lock held after w may have become signalled: the waits it can satisfy,
// oldest first, take it now.
void SatisfyWaits(Waitable* w, WakeList& wake) {
  for (WaitBlock* b = w->pFirst; b && IsSignalled(w);) {
    WaitBlock* pNext = b->pNext;
    Waiter* pWaiter = b->pWaiter;
    uint32_t expected = kWaiting;
    if (pWaiter->bWaitAll) {
      // Only the waiter can take all of its objects together.
      if (pWaiter->state.compare_exchange_strong(expected, kLookAgain, std::memory_order_acq_rel)) wake.Add(pWaiter);
    } else if (pWaiter->state.compare_exchange_strong(expected, kSatisfied + b->index, std::memory_order_acq_rel)) {
      Consume(w);
      Unlist(w, b);
      wake.Add(pWaiter);
    }
    // Otherwise the wait has been satisfied by another of its objects, or given up; its
    // waiter takes the entry off this list itself.
    b = pNext;
  }
}

void Unreference(Waitable* w) {
  if (w->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete w;
}

// Holds a reference on the object while a call signals it, so that a waiter which it
// satisfies may close the handle at once.
class CSignalling {
 public:
  explicit CSignalling(Waitable* w) : m_w(w) { w->references.fetch_add(1, std::memory_order_relaxed); }
  ~CSignalling() { Unreference(m_w); }
  CSignalling(const CSignalling&) = delete;
  CSignalling& operator=(const CSignalling&) = delete;

 private:
  Waitable* m_w;
};

// The distinct objects of a wait, in address order: the order their locks are taken in.
struct LockSet {
  Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  DWORD n = 0;

  LockSet(DWORD nHandles, const HANDLE* handles) {
    for (DWORD i = 0; i < nHandles; ++i) objects[i] = static_cast<Waitable*>(handles[i]);
    std::sort(objects, objects + nHandles, std::less<Waitable*>());
    n = static_cast<DWORD>(std::unique(objects, objects + nHandles) - objects);
  }
  void LockAll() {
    for (DWORD i = 0; i < n; ++i) objects[i]->lock.lock();
  }
  void UnlockAll() {
    for (DWORD i = n; i > 0; --i) objects[i - 1]->lock.unlock();
  }
};

// Called with every object locked: takes what the wait asks for if it can be had now.
bool TryTake(DWORD n, Waitable* const* objects, bool bWaitAll, DWORD* pIndex) {
  if (bWaitAll) {
    for (DWORD i = 0; i < n; ++i)
      if (!IsSignalled(objects[i])) return false;
    // The same semaphore twice counts as one object here, as for the check.
    for (DWORD i = 0; i < n; ++i) {
      bool bSeen = false;
      for (DWORD j = 0; j < i && !bSeen; ++j) bSeen = objects[j] == objects[i];
      if (!bSeen) Consume(objects[i]);
    }
    *pIndex = 0;
    return true;
  }
  for (DWORD i = 0; i < n; ++i) {
    if (IsSignalled(objects[i])) {
      Consume(objects[i]);
      *pIndex = i;
      return true;
    }
  }
  return false;
}

// Takes the wait's entries off the lists that still hold them, one object lock at a time.
void UnlistAll(Waiter* pWaiter, DWORD n, Waitable* const* objects) {
  for (DWORD i = 0; i < n; ++i) {
    WaitBlock* b = &pWaiter->blocks[i];
    std::lock_guard<std::mutex> lock(objects[i]->lock);
    if (b->pListed) Unlist(objects[i], b);
  }
}

timespec DeadlineAfter(DWORD milliseconds) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const uint64_t ns = static_cast<uint64_t>(t.tv_nsec) + static_cast<uint64_t>(milliseconds % 1000) * 1000000u;
  t.tv_sec += static_cast<time_t>(milliseconds / 1000 + ns / 1000000000u);
  t.tv_nsec = static_cast<long>(ns % 1000000000u);
  return t;
}

DWORD Wait(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return WAIT_FAILED;
  for (DWORD i = 0; i < n; ++i)
    if (handles[i] == nullptr) return WAIT_FAILED;
  Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < n; ++i) objects[i] = static_cast<Waitable*>(handles[i]);
  const bool bWaitAll = waitAll != FALSE && n > 1;
  const timespec deadline = milliseconds == INFINITE ? timespec{} : DeadlineAfter(milliseconds);
  const timespec* pDeadline = milliseconds == INFINITE ? nullptr : &deadline;

  Waiter* pSelf = &t_waiter;
  LockSet locks(n, handles);
  DWORD index = 0;
  locks.LockAll();
  if (TryTake(n, objects, bWaitAll, &index)) {
    locks.UnlockAll();
    return WAIT_OBJECT_0 + index;
  }
  if (milliseconds == 0) {
    locks.UnlockAll();
    return WAIT_TIMEOUT;
  }
  pSelf->bWaitAll = bWaitAll;
  pSelf->state.store(kWaiting, std::memory_order_relaxed);
  for (DWORD i = 0; i < n; ++i) {
    WaitBlock* b = &pSelf->blocks[i];
    b->pWaiter = pSelf;
    b->index = i;
    List(objects[i], b);
  }
  locks.UnlockAll();

  if (!bWaitAll) {
    for (;;) {
      if (!SleepWhileWaiting(pSelf, kWaiting, pDeadline)) {
        uint32_t expected = kWaiting;
        if (pSelf->state.compare_exchange_strong(expected, kGivenUp, std::memory_order_acq_rel)) {
          UnlistAll(pSelf, n, objects);
          return WAIT_TIMEOUT;
        }
      }
      const uint32_t state = pSelf->state.load(std::memory_order_acquire);
      if (state != kWaiting && state != kGivenUp) {
        // The object that satisfied the wait has taken its entry off already.
        UnlistAll(pSelf, n, objects);
        return WAIT_OBJECT_0 + (state - kSatisfied);
      }
    }
  }

  for (;;) {
    const bool bInTime = SleepWhileWaiting(pSelf, kWaiting, pDeadline);
    locks.LockAll();
    const bool bTaken = TryTake(n, objects, true, &index);
    if (bTaken || !bInTime) {
      for (DWORD i = 0; i < n; ++i) Unlist(objects[i], &pSelf->blocks[i]);
      locks.UnlockAll();
      return bTaken ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    // Not all at once yet: sleep again until one of them is signalled.
    pSelf->state.store(kWaiting, std::memory_order_relaxed);
    locks.UnlockAll();
  }
}

struct RecursiveMutex {
  std::recursive_mutex mutex;
};
static_assert(sizeof(RecursiveMutex) <= sizeof(CRITICAL_SECTION), "CRITICAL_SECTION too small");
static_assert(alignof(RecursiveMutex) <= alignof(CRITICAL_SECTION), "CRITICAL_SECTION misaligned");

RecursiveMutex* AsMutex(LPCRITICAL_SECTION cs) { return reinterpret_cast<RecursiveMutex*>(cs->opaque); }

}  // namespace

HANDLE CreateEvent(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCTSTR) {
  auto* w = new (std::nothrow) Waitable(Kind::Event);
  if (!w) return nullptr;
  w->manualReset = bManualReset != FALSE;
  w->signalled = bInitialState != FALSE;
  return w;
}

HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCTSTR) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) return nullptr;
  auto* w = new (std::nothrow) Waitable(Kind::Semaphore);
  if (!w) return nullptr;
  w->count = lInitialCount;
  w->maximum = lMaximumCount;
  return w;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                    LPDWORD threadId) {
  auto* w = new (std::nothrow) Waitable(Kind::Thread);
  if (!w) return nullptr;
  w->references.store(2, std::memory_order_relaxed);
  std::thread worker;
  try {
    worker = std::thread([w, start, parameter] {
      const DWORD code = start(parameter);
      WakeList wake;
      {
        std::lock_guard<std::mutex> lock(w->lock);
        w->exitCode = code;
        w->signalled = true;
        SatisfyWaits(w, wake);
      }
      wake.WakeAll();
      Unreference(w);
    });
  } catch (...) {
    delete w;
    return nullptr;
  }
  if (threadId) *threadId = static_cast<DWORD>(std::hash<std::thread::id>{}(worker.get_id()));
  worker.detach();
  return w;
}

BOOL SetEvent(HANDLE h) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Event) return FALSE;
  CSignalling signalling(w);
  WakeList wake;
  {
    std::lock_guard<std::mutex> lock(w->lock);
    w->signalled = true;
    SatisfyWaits(w, wake);
  }
  wake.WakeAll();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Event) return FALSE;
  std::lock_guard<std::mutex> lock(w->lock);
  w->signalled = false;
  return TRUE;
}

BOOL ReleaseSemaphore(HANDLE h, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Semaphore || lReleaseCount <= 0) return FALSE;
  CSignalling signalling(w);
  WakeList wake;
  {
    std::lock_guard<std::mutex> lock(w->lock);
    if (static_cast<int64_t>(w->count) + lReleaseCount > w->maximum) return FALSE;
    if (lpPreviousCount) *lpPreviousCount = w->count;
    w->count += lReleaseCount;
    SatisfyWaits(w, wake);
  }
  wake.WakeAll();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) { return Wait(1, &h, FALSE, milliseconds); }

DWORD WaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return Wait(n, handles, waitAll, milliseconds);
}

BOOL CloseHandle(HANDLE h) {
  if (!h) return FALSE;
  Unreference(static_cast<Waitable*>(h));
  return TRUE;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Thread || !code) return FALSE;
  std::lock_guard<std::mutex> lock(w->lock);
  *code = w->exitCode;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Thread) return FALSE;
  std::lock_guard<std::mutex> lock(w->lock);
  w->priority = priority;  // recorded only: normal users may not raise priorities here
  return TRUE;
}

int GetThreadPriority(HANDLE h) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Thread) return THREAD_PRIORITY_NORMAL;
  std::lock_guard<std::mutex> lock(w->lock);
  return w->priority;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

DWORD timeGetTime() { return GetTickCount(); }

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { new (cs->opaque) RecursiveMutex(); }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { AsMutex(cs)->~RecursiveMutex(); }
void EnterCriticalSection(LPCRITICAL_SECTION cs) { AsMutex(cs)->mutex.lock(); }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { AsMutex(cs)->mutex.unlock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return AsMutex(cs)->mutex.try_lock() ? TRUE : FALSE; }

int MulDiv(int nNumber, int nNumerator, int nDenominator) {
  if (nDenominator == 0) return -1;
  int64_t product = static_cast<int64_t>(nNumber) * nNumerator;
  int64_t half = (nDenominator < 0 ? -static_cast<int64_t>(nDenominator) : nDenominator) / 2;
  bool negative = (product < 0) != (nDenominator < 0);
  int64_t magnitude = (product < 0 ? -product : product) + half;
  int64_t result = magnitude / (nDenominator < 0 ? -static_cast<int64_t>(nDenominator) : nDenominator);
  if (negative) result = -result;
  if (result > INT32_MAX || result < INT32_MIN) return -1;
  return static_cast<int>(result);
}
