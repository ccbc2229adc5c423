// The recursive lock, the worker thread's request channel and 128-bit scaling.
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough for a wrongly finished wait to show; only a guard, never a measurement.
constexpr auto kGrace = 50ms;
constexpr auto kHangGuard = 10s;

TEST(CritSec, OwnerMayTakeItAgainAndOthersWaitUntilTheLastUnlock) {
  CCritSec lock;
  lock.Lock();
  lock.Lock();  // would deadlock if the lock were not recursive

  std::atomic<bool> taken{false};
  std::thread other([&] {
    CAutoLock held(&lock);
    taken = true;
  });
  lock.Unlock();
  std::this_thread::sleep_for(kGrace);
  EXPECT_FALSE(taken) << "another thread got the lock while its owner still held it once";
  lock.Unlock();
  other.join();
  EXPECT_TRUE(taken);
}

TEST(AMEvent, ManualResetStaysSetAutoResetWakesOnce) {
  struct Case {
    BOOL manual;
    BOOL secondWait;
  };
  for (const Case& c : {Case{TRUE, TRUE}, Case{FALSE, FALSE}}) {
    HRESULT hr = S_OK;
    CAMEvent event(c.manual, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_FALSE(event.Check());
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_EQ(event.Check(), c.secondWait) << "manual reset " << c.manual;
    event.Reset();
    EXPECT_FALSE(event.Check());
  }
}

// A worker that answers each request with a function of it and records what it saw.
class RecordingThread : public CAMThread {
 public:
  std::mutex m_Mutex;
  std::vector<DWORD> m_Requests;
  std::atomic<bool> m_bHold{false};
  CAMEvent m_evReceived;
  CAMEvent m_evPermit;
  BOOL m_bPendingSeen = FALSE;
  DWORD m_dwPendingParam = 0;

  static constexpr DWORD kExit = 0xFFFFFFFFu;
  static DWORD Answer(DWORD request) { return request * 2 + 1; }

  DWORD ThreadProc() override {
    for (;;) {
      const DWORD request = GetRequest();
      if (request == kExit) {
        Reply(0);
        return 42;
      }
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Requests.push_back(request);
      }
      if (m_bHold) {
        m_evReceived.Set();
        m_evPermit.Wait();
        // Still pending: the reply has not been given yet.
        m_bPendingSeen = CheckRequest(&m_dwPendingParam);
      }
      Reply(Answer(request));
    }
  }
};

TEST(AMThread, CallWorkerBlocksUntilTheReplyAndCheckRequestStaysTrueUntilThen) {
  RecordingThread thread;
  ASSERT_TRUE(thread.Create());
  thread.m_bHold = true;

  auto reply = std::async(std::launch::async, [&] { return thread.CallWorker(5); });
  ASSERT_TRUE(thread.m_evReceived.Wait(10000));
  EXPECT_EQ(reply.wait_for(kGrace), std::future_status::timeout) << "CallWorker returned before the worker replied";
  thread.m_evPermit.Set();
  ASSERT_EQ(reply.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(reply.get(), RecordingThread::Answer(5));
  EXPECT_TRUE(thread.m_bPendingSeen);
  EXPECT_EQ(thread.m_dwPendingParam, 5u);

  // Once answered, the request is gone.
  DWORD param = 0;
  EXPECT_FALSE(thread.CheckRequest(&param));

  thread.m_bHold = false;
  EXPECT_EQ(thread.CallWorker(RecordingThread::kExit), 0u);
  thread.Close();
  EXPECT_FALSE(thread.ThreadExists());
}

TEST(AMThread, RequestsArriveInOrderAndEachClientGetsItsOwnReply) {
  RecordingThread thread;
  ASSERT_TRUE(thread.Create());
  EXPECT_FALSE(thread.Create()) << "a second thread was started";

  for (DWORD request = 1; request <= 20; ++request)
    EXPECT_EQ(thread.CallWorker(request), RecordingThread::Answer(request));
  {
    std::lock_guard<std::mutex> lock(thread.m_Mutex);
    ASSERT_EQ(thread.m_Requests.size(), 20u);
    for (DWORD i = 0; i < 20; ++i) EXPECT_EQ(thread.m_Requests[i], i + 1);
  }

  // Concurrent clients are serialised: no client ever sees another's reply.
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (DWORD client = 0; client < 4; ++client) {
    clients.emplace_back([&, client] {
      for (DWORD i = 0; i < 50; ++i) {
        const DWORD request = 1000 * (client + 1) + i;
        if (thread.CallWorker(request) != RecordingThread::Answer(request)) ++wrong;
      }
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);

  thread.CallWorker(RecordingThread::kExit);
  thread.Close();
}

TEST(AMThread, WithoutAThreadCallWorkerFailsAndCloseIsHarmless) {
  RecordingThread thread;
  EXPECT_FALSE(thread.ThreadExists());
  EXPECT_EQ(thread.CallWorker(1), static_cast<DWORD>(E_FAIL));
  thread.Close();
  DWORD param = 0;
  EXPECT_FALSE(thread.CheckRequest(&param));
}

// The destructor waits for a thread that ends on its own.
class EndingThread : public CAMThread {
 public:
  explicit EndingThread(std::atomic<bool>* pFinished) : m_pFinished(pFinished) {}
  ~EndingThread() override { Close(); }
  DWORD ThreadProc() override {
    std::this_thread::sleep_for(kGrace);
    *m_pFinished = true;
    return 0;
  }

 private:
  std::atomic<bool>* m_pFinished;
};

TEST(AMThread, DestructionWaitsForTheThread) {
  std::atomic<bool> finished{false};
  {
    EndingThread thread(&finished);
    ASSERT_TRUE(thread.Create());
  }
  EXPECT_TRUE(finished);
}

TEST(MulDiv64, ComputesOverA128BitProductAndTruncates) {
  const LONGLONG max = LLONG_MAX;
  const LONGLONG min = LLONG_MIN;
  struct Case {
    LONGLONG a, b, c, d, expected;
  };
  const Case cases[] = {
      {10, 3, 4, 0, 7},                                       // 7.5 truncated
      {-10, 3, 4, 0, -7},                                     // toward zero
      {10, 3, 4, 2, 8},                                       // the added term rounds
      {7, 1, -2, 0, -3},                                      // negative divisor
      {max, 10, 10, 0, max},                                  // product of 67 bits, result back in range
      {max, max, max, 0, max},                                // product of 126 bits
      {min, 3, 3, 0, min},                                    // the most negative value survives
      {LONGLONG{1} << 62, 3, 2, 0, 3 * (LONGLONG{1} << 61)},  // near 2^63 from above 2^63
      {max, 2, 3, 0, 6148914691236517204LL},                  // (2^64 - 2) / 3
      {max, 1, 1, 1, max},                                    // one past the top saturates
      {max, 2, 1, 0, max},                                    // overflow saturates upward
      {min, 2, 1, 0, min},                                    // and downward
      {5, 5, 0, 0, max},                                      // division by zero saturates by sign
      {-5, 5, 0, 0, min},
      {0, 0, 7, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(llMulDiv(c.a, c.b, c.c, c.d), c.expected) << c.a << " * " << c.b << " + " << c.d << " / " << c.c;
}

}  // namespace
