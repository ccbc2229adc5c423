// Win32 waitable objects, threads and critical sections over the C++ standard library.
//
// Every waitable object (event, semaphore, thread) shares one mutex, which keeps
// WaitForMultipleObjects simple and exact. Each waiting thread has a condition variable of
// its own, listed on the objects it waits for, so that signalling an object wakes only the
// threads waiting for that object: with one shared condition every output queue's worker
// woke for every other queue's samples.
#include <win32/wintypes.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

enum class Kind { Event, Semaphore, Thread };

struct Waiter {
  std::condition_variable condition;
};

struct Waitable {
  explicit Waitable(Kind k) : kind(k) {}
  Kind kind;
  bool manualReset = false;
  bool signalled = false;  // event set, thread ended
  LONG count = 0;          // semaphore count
  LONG maximum = 0;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  std::thread worker;
  int references = 1;  // the handle, and for a thread the running thread itself
  std::vector<Waiter*> waiters;  // the threads waiting for this object, under the wait mutex
};

// Never destroyed: a detached thread that has just signalled its end may still be
// notifying while the process runs its exit-time destructors.
std::mutex& WaitMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Called with the wait mutex held, after w may have become signalled.
void WakeWaiters(Waitable* w) {
  for (Waiter* pWaiter : w->waiters) pWaiter->condition.notify_one();
}

// Called with the wait mutex held.
void AddWaiter(DWORD n, const HANDLE* handles, Waiter* pWaiter) {
  for (DWORD i = 0; i < n; ++i) static_cast<Waitable*>(handles[i])->waiters.push_back(pWaiter);
}

void RemoveWaiter(DWORD n, const HANDLE* handles, Waiter* pWaiter) {
  for (DWORD i = 0; i < n; ++i) {
    std::vector<Waiter*>& waiters = static_cast<Waitable*>(handles[i])->waiters;
    for (size_t j = 0; j < waiters.size(); ++j) {
      if (waiters[j] == pWaiter) {
        waiters[j] = waiters.back();
        waiters.pop_back();
        break;
      }
    }
  }
}

thread_local DWORD t_lastError = 0;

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

// Called with the wait mutex held once the wait is satisfied by w.
void Consume(Waitable* w) {
  if (w->kind == Kind::Event && !w->manualReset) w->signalled = false;
  if (w->kind == Kind::Semaphore) --w->count;
}

void Unreference(Waitable* w) {
  bool destroy = false;
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    destroy = --w->references == 0;
  }
  if (destroy) {
    if (w->worker.joinable()) w->worker.detach();
    delete w;
  }
}

DWORD Wait(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return WAIT_FAILED;
  for (DWORD i = 0; i < n; ++i)
    if (handles[i] == nullptr) return WAIT_FAILED;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  Waiter self;
  bool bListed = false;
  std::unique_lock<std::mutex> lock(WaitMutex());
  auto finish = [&](DWORD result) {
    if (bListed) RemoveWaiter(n, handles, &self);
    return result;
  };
  for (;;) {
    if (waitAll) {
      bool all = true;
      for (DWORD i = 0; i < n && all; ++i) all = IsSignalled(static_cast<Waitable*>(handles[i]));
      if (all) {
        for (DWORD i = 0; i < n; ++i) Consume(static_cast<Waitable*>(handles[i]));
        return finish(WAIT_OBJECT_0);
      }
    } else {
      for (DWORD i = 0; i < n; ++i) {
        auto* w = static_cast<Waitable*>(handles[i]);
        if (IsSignalled(w)) {
          Consume(w);
          return finish(WAIT_OBJECT_0 + i);
        }
      }
    }
    if (milliseconds == 0) return finish(WAIT_TIMEOUT);
    if (!bListed) {
      AddWaiter(n, handles, &self);
      bListed = true;
    }
    if (milliseconds == INFINITE) {
      self.condition.wait(lock);
    } else if (self.condition.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: the object may have been signalled just as the time ran out.
      milliseconds = 0;
    }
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
  w->references = 2;
  try {
    w->worker = std::thread([w, start, parameter] {
      DWORD code = start(parameter);
      {
        std::lock_guard<std::mutex> lock(WaitMutex());
        w->exitCode = code;
        w->signalled = true;
        WakeWaiters(w);
      }
      Unreference(w);
    });
  } catch (...) {
    delete w;
    return nullptr;
  }
  if (threadId) *threadId = static_cast<DWORD>(std::hash<std::thread::id>{}(w->worker.get_id()));
  w->worker.detach();
  return w;
}

BOOL SetEvent(HANDLE h) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Event) return FALSE;
  std::lock_guard<std::mutex> lock(WaitMutex());
  w->signalled = true;
  WakeWaiters(w);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Event) return FALSE;
  std::lock_guard<std::mutex> lock(WaitMutex());
  w->signalled = false;
  return TRUE;
}

BOOL ReleaseSemaphore(HANDLE h, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Semaphore || lReleaseCount <= 0) return FALSE;
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    if (w->count + lReleaseCount > w->maximum) return FALSE;
    if (lpPreviousCount) *lpPreviousCount = w->count;
    w->count += lReleaseCount;
    WakeWaiters(w);
  }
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
  std::lock_guard<std::mutex> lock(WaitMutex());
  *code = w->exitCode;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Thread) return FALSE;
  std::lock_guard<std::mutex> lock(WaitMutex());
  w->priority = priority;  // recorded only: normal users may not raise priorities here
  return TRUE;
}

int GetThreadPriority(HANDLE h) {
  auto* w = static_cast<Waitable*>(h);
  if (!w || w->kind != Kind::Thread) return THREAD_PRIORITY_NORMAL;
  std::lock_guard<std::mutex> lock(WaitMutex());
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
