/*
 * Checks the Win32-style events, semaphores, threads and waits, plus MulDiv, that the base classes
 * header brings in. The early tests use one thread and zero timeouts to pin down what a wait
 * returns and consumes; the later ones race real threads to look for lost, doubled or partial
 * takes. Take and SemaphoreCount inspect an object by waiting on it, so they disturb what they
 * measure, and units are counted only once the other threads are joined. Long but finite timeouts
 * turn most lost wake-ups into failures instead of hangs.
 */
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

TEST(Win32Sync, AutoResetEventWakesOneWaitAndResets) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  SetEvent(event);
  // This wait consumes the signal, so the identical one after it times out.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(Win32Sync, SemaphoreCountsAndWaitForMultiplePicksTheSignalledOne) {
  HANDLE semaphore = CreateSemaphore(nullptr, 0, 2, nullptr);
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // The index in the result follows this order. The event is never set, so the semaphore must be
  // reported as index 1.
  HANDLE both[2] = {event, semaphore};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));  // above the maximum
  // Two units were released and the refused release added none, so exactly two waits succeed and
  // the third finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  CloseHandle(semaphore);
  CloseHandle(event);
}

static DWORD WINAPI ReturnSeven(LPVOID parameter) {
  // The store happens before the return, so whoever has seen the thread handle signalled also sees
  // the 1.
  static_cast<std::atomic<int>*>(parameter)->store(1);
  return 7;
}

TEST(Win32Sync, ThreadHandleIsSignalledWhenTheThreadEnds) {
  std::atomic<int> ran{0};
  HANDLE thread = CreateThread(nullptr, 0, ReturnSeven, &ran, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The wait must come before the exit code is read, and also before ran goes out of scope,
  // because the thread writes to it through a pointer.
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ran.load(), 1);
  CloseHandle(thread);
}

TEST(Win32Sync, MulDivRoundsHalvesAwayFromZero) {
  // 2000 * 265156 / 10000 is 53031.2 and rounds down. The halves 1.5 and -1.5 become 2 and -2, and
  // a divisor of zero gives -1.
  EXPECT_EQ(MulDiv(2000, 265156, 10000), 53031);
  EXPECT_EQ(MulDiv(3, 1, 2), 2);
  EXPECT_EQ(MulDiv(-3, 1, 2), -2);
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
}

// ---- Waits on several objects, and many threads on one ------------------------------------

namespace {

// What a zero-time wait finds on an object; consumes what it finds.
bool Take(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// The semaphore's count, taken unit by unit and given back.
LONG SemaphoreCount(HANDLE semaphore) {
  // The count is taken apart and put back in separate steps, so no other thread may use the
  // semaphore meanwhile. The cost grows with the count, which rules this out for very large ones.
  LONG n = 0;
  while (Take(semaphore)) n++;
  // A release count has to be positive, so nothing is given back when nothing was taken.
  if (n > 0) ReleaseSemaphore(semaphore, n, nullptr);
  return n;
}

}  // namespace

TEST(Win32Sync, WaitForMultipleObjectsTakesExactlyWhatItReports) {
  struct Case {
    const char* name;
    bool bAutoEventSet;
    LONG lSemaphore;
    bool bManualEventSet;
    BOOL bWaitAll;
    DWORD dwExpected;
    // What is left afterwards.
    bool bAutoEventLeft;
    LONG lSemaphoreLeft;
    bool bManualEventLeft;
  } cases[] = {
      {"any: the lowest signalled index, and only that one", true, 1, true, FALSE, WAIT_OBJECT_0, false, 1, true},
      {"any: a later one when the first is not signalled", false, 2, true, FALSE, WAIT_OBJECT_0 + 1, false, 1, true},
      {"any: a manual-reset event stays set", false, 0, true, FALSE, WAIT_OBJECT_0 + 2, false, 0, true},
      {"any: nothing signalled", false, 0, false, FALSE, WAIT_TIMEOUT, false, 0, false},
      {"all: every one signalled takes every one", true, 2, true, TRUE, WAIT_OBJECT_0, false, 1, true},
      {"all: one missing takes none", true, 1, false, TRUE, WAIT_TIMEOUT, true, 1, false},
      {"all: the semaphore missing takes none", true, 0, true, TRUE, WAIT_TIMEOUT, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE autoEvent = CreateEvent(nullptr, FALSE, c.bAutoEventSet, nullptr);
    HANDLE semaphore = CreateSemaphore(nullptr, c.lSemaphore, 10, nullptr);
    HANDLE manualEvent = CreateEvent(nullptr, TRUE, c.bManualEventSet, nullptr);
    ASSERT_TRUE(autoEvent && semaphore && manualEvent);
    // The order fixes the expected indices: 0 for the auto-reset event, 1 for the semaphore, 2 for
    // the manual-reset event. A wait for all reports WAIT_OBJECT_0 on success, whichever object
    // came last.
    HANDLE handles[3] = {autoEvent, semaphore, manualEvent};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, c.bWaitAll, 0), c.dwExpected);
    // What is left shows what the wait consumed. In the row where all three are signalled, the
    // semaphore goes from 2 to 1, the auto-reset event is cleared and the manual-reset event stays
    // set.
    EXPECT_EQ(SemaphoreCount(semaphore), c.lSemaphoreLeft);
    EXPECT_EQ(Take(autoEvent), c.bAutoEventLeft);
    EXPECT_EQ(Take(manualEvent), c.bManualEventLeft);
    CloseHandle(autoEvent);
    CloseHandle(semaphore);
    CloseHandle(manualEvent);
  }
}

TEST(Win32Sync, SemaphoreRefusesToPassItsMaximumAndKeepsItsCount) {
  struct Case {
    LONG lInitial;
    LONG lMaximum;
    LONG lRelease;
    BOOL bAccepted;
    LONG lCountAfter;
  } cases[] = {
      {0, 2, 2, TRUE, 2},
      {1, 2, 2, FALSE, 1},
      {2, 2, 1, FALSE, 2},
      {5, 0x7FFFFFFF, 0x7FFFFFFF, FALSE, 5},  // the sum would not even fit in a LONG
      {0, 0x7FFFFFFF, 0x7FFFFFFF, TRUE, 0x7FFFFFFF},
      {1, 3, -1, FALSE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lInitial << " of " << c.lMaximum << " + " << c.lRelease);
    HANDLE semaphore = CreateSemaphore(nullptr, c.lInitial, c.lMaximum, nullptr);
    ASSERT_NE(semaphore, nullptr);
    // A value that no semaphore can hold, so an accepted release that fails to store the previous
    // count is noticed.
    LONG lPrevious = -1;
    EXPECT_EQ(ReleaseSemaphore(semaphore, c.lRelease, &lPrevious), c.bAccepted);
    if (c.bAccepted) {
      EXPECT_EQ(lPrevious, c.lInitial);
    }
    // Counting unit by unit would need over two billion waits at the largest maximum. There, a
    // refused release and a successful take show that the semaphore is full.
    if (c.lCountAfter < 0x7FFFFFFF) {
      EXPECT_EQ(SemaphoreCount(semaphore), c.lCountAfter);
    } else {
      EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));  // full
      EXPECT_TRUE(Take(semaphore));
    }
    CloseHandle(semaphore);
  }
  // An initial count above the maximum and a maximum of zero are both refused with a null handle.
  EXPECT_EQ(CreateSemaphore(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(CreateSemaphore(nullptr, 0, 0, nullptr), nullptr);
}

TEST(Win32Sync, AWaitForAllTakesNothingUntilItCanTakeEverything) {
  HANDLE first = CreateSemaphore(nullptr, 0, 10, nullptr);
  HANDLE second = CreateSemaphore(nullptr, 0, 10, nullptr);
  HANDLE both[2] = {first, second};
  // WAIT_FAILED stands until the waiter stores its result, so it cannot be mistaken for success.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForMultipleObjects(2, both, TRUE, 20000); });

  // While the waiter sleeps, one unit of the first semaphore is not its to take: another
  // thread can have it, however often the waiter looks again.
  for (int i = 0; i < 200; i++) {
    // The waiter needs a unit of both semaphores and the second has none. If it grabbed this one
    // while waiting for the other, the Take below would fail.
    ASSERT_TRUE(ReleaseSemaphore(first, 1, nullptr));
    EXPECT_TRUE(Take(first)) << "round " << i;
    Sleep(1);  // the waiter is asleep in its wait for most rounds
  }
  ASSERT_TRUE(ReleaseSemaphore(first, 1, nullptr));
  // Only now can the wait be satisfied as a whole. Both counts must then be zero, which shows that
  // it took one unit of each.
  ASSERT_TRUE(ReleaseSemaphore(second, 1, nullptr));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(SemaphoreCount(first), 0);
  EXPECT_EQ(SemaphoreCount(second), 0);
  CloseHandle(first);
  CloseHandle(second);
}

TEST(Win32Sync, AWaitForAnyAcrossThreadsTakesOnlyTheObjectThatWokeIt) {
  // Repeating the race lets the release fall before the wait begins in some rounds and during it
  // in others.
  for (int round = 0; round < 100; round++) {
    HANDLE quiet = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE semaphore = CreateSemaphore(nullptr, 0, 10, nullptr);
    HANDLE handles[2] = {quiet, semaphore};
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, handles, FALSE, 20000); });
    // Two units are released for a single wait, so the one that remains shows that the waiter did
    // not take both.
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 2, nullptr));
    waiter.join();
    ASSERT_EQ(result.load(), WAIT_OBJECT_0 + 1) << "round " << round;
    EXPECT_EQ(SemaphoreCount(semaphore), 1);
    EXPECT_FALSE(Take(quiet));
    CloseHandle(quiet);
    CloseHandle(semaphore);
  }
}

// Every unit released is taken exactly once, by waits that sleep, that time out as the
// units arrive, or that look without waiting.
TEST(Win32Sync, ManyWaitersTakeEverySemaphoreUnitExactlyOnce) {
  const int kWaiters = 8;
  const int kUnits = 6000;
  // Three threads sleep without limit, three give up after 1 or 2 ms, and two only look. Each kind
  // takes units by a different path through the wait.
  const DWORD timeouts[kWaiters] = {INFINITE, INFINITE, INFINITE, 1, 1, 2, 0, 0};
  HANDLE semaphore = CreateSemaphore(nullptr, 0, 0x7FFFFFFF, nullptr);
  ASSERT_NE(semaphore, nullptr);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    // The index is captured by value because the loop changes it while the thread runs; everything
    // else is shared by reference and outlives the threads.
    waiters.emplace_back([&, i] {
      while (!stop.load()) {
        const DWORD dw = WaitForSingleObject(semaphore, timeouts[i]);
        if (dw == WAIT_OBJECT_0) {
          taken++;
        } else if (dw != WAIT_TIMEOUT) {
          ADD_FAILURE() << "wait result " << dw;
          return;
        }
        // A wait with no timeout does not sleep, so the thread yields to avoid taking the
        // processor from the others.
        if (timeouts[i] == 0) std::this_thread::yield();
      }
    });
  }
  int nReleased = 0;
  while (nReleased < kUnits) {
    // The batches alternate between 1 and 2: the total runs 0, 1, 3, 4, 6 and so on, and reaches
    // 6000 exactly.
    const LONG lBatch = 1 + nReleased % 3;
    ASSERT_TRUE(ReleaseSemaphore(semaphore, lBatch, nullptr));
    nReleased += lBatch;
    // Now and then a pause about as long as the short timeouts, so that units arrive just
    // as those waits give up.
    if (nReleased % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (nReleased / 16 % 30)));
  }
  // A lost unit would keep taken below the total for good, so the polling below is given a limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken.load() < nReleased && std::chrono::steady_clock::now() < deadline) Sleep(1);
  EXPECT_EQ(taken.load(), nReleased);
  // One more unit per waiter ends the ones that sleep; what is left of those is still counted.
  stop = true;
  // The flag is set before these units go out, so a thread woken by one of them sees it and
  // leaves. In the other order a thread could loop and take a second unit, leaving a sleeper
  // without one.
  ASSERT_TRUE(ReleaseSemaphore(semaphore, kWaiters, nullptr));
  for (std::thread& t : waiters) t.join();
  // The short waits may leave without taking a unit, so the remainder is added in. The sum must be
  // 6000 + 8 whatever the split.
  EXPECT_EQ(taken.load() + SemaphoreCount(semaphore), nReleased + kWaiters) << "a unit was taken twice or lost";
  CloseHandle(semaphore);
}

// Two threads hand a turn back and forth through two auto-reset events; a lost wake-up
// would leave both waiting.
TEST(Win32Sync, AutoResetEventsHandATurnBackAndForthWithoutLosingOne) {
  HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const int kTurns = 20000;
  std::atomic<int> nLost{0};
  std::thread other([&] {
    for (int i = 0; i < kTurns; i++) {
      // The timeout only matters when a wake-up is lost. This side then leaves, and the counter
      // also stops the loop of the main thread.
      if (WaitForSingleObject(ping, 20000) != WAIT_OBJECT_0) {
        nLost++;
        return;
      }
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kTurns && nLost.load() == 0; i++) {
    // The next ping is sent only after the pong has arrived, so neither event is ever set twice
    // before it is consumed. Two sets would merge into one and lose a turn.
    SetEvent(ping);
    if (WaitForSingleObject(pong, 20000) != WAIT_OBJECT_0) nLost++;
  }
  other.join();
  EXPECT_EQ(nLost.load(), 0);
  // Each signal was consumed by its wait, so both events end up clear.
  EXPECT_FALSE(Take(ping));
  EXPECT_FALSE(Take(pong));
  CloseHandle(ping);
  CloseHandle(pong);
}

TEST(Win32Sync, AManualResetEventReleasesEveryWaiterAndStaysSet) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE other = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> nReleased{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; i++) {
    waiters.emplace_back([&, i] {
      // The other event is never set, so waits on the pair must report index 1. It also checks
      // that they do not touch it.
      HANDLE handles[2] = {other, event};
      // Half wait on the event alone, half on it among others.
      const DWORD dw = i % 2 ? WaitForSingleObject(event, 20000) : WaitForMultipleObjects(2, handles, FALSE, 20000);
      if (dw == (i % 2 ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1)) nReleased++;
    });
  }
  // Some threads may not have reached their wait yet. They still pass, because the event stays set
  // until ResetEvent.
  SetEvent(event);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(nReleased.load(), 16);
  // A wait on a manual-reset event does not clear it, so this succeeds even after sixteen waits
  // and only the reset below ends it.
  EXPECT_TRUE(Take(event));
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_FALSE(Take(event));
  EXPECT_FALSE(Take(other));
  CloseHandle(event);
  CloseHandle(other);
}

// The waiter closes the handle as soon as its wait returns, while the thread that set the
// event may still be on its way out of SetEvent (a sanitizer build sees any touch after).
TEST(Win32Sync, AHandleMayBeClosedAsSoonAsTheWaitItSatisfiedReturns) {
  for (int i = 0; i < 2000; i++) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE semaphore = CreateSemaphore(nullptr, 0, 1, nullptr);
    ASSERT_TRUE(event && semaphore);
    // The handles are captured by value and closed only by this thread. The main thread must not
    // close them again.
    std::thread waiter([event, semaphore] {
      EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
      CloseHandle(event);
      EXPECT_EQ(WaitForSingleObject(semaphore, 20000), WAIT_OBJECT_0);
      CloseHandle(semaphore);
    });
    EXPECT_TRUE(SetEvent(event));
    // The semaphore is still open here, because the waiter closes it only after it has taken this
    // unit.
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    waiter.join();
  }
}

TEST(Win32Sync, TimedWaitsEndWithTheTimeoutWhenNothingComes) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphore(nullptr, 0, 1, nullptr);
  HANDLE both[2] = {event, semaphore};
  EXPECT_EQ(WaitForSingleObject(event, 5), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5), WAIT_TIMEOUT);
  ReleaseSemaphore(semaphore, 1, nullptr);
  // The semaphore has a unit but the event is not set, so the wait for all cannot complete and
  // must leave the unit where it is.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5), WAIT_TIMEOUT);
  EXPECT_EQ(SemaphoreCount(semaphore), 1) << "a wait for all that timed out took nothing";
  // A count of zero and a null handle in the array are errors, reported at once as WAIT_FAILED and
  // not as a timeout.
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  HANDLE withNull[2] = {event, nullptr};
  EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
  CloseHandle(event);
  CloseHandle(semaphore);
}
