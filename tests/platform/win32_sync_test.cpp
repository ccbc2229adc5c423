#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <atomic>

TEST(Win32Sync, AutoResetEventWakesOneWaitAndResets) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(Win32Sync, SemaphoreCountsAndWaitForMultiplePicksTheSignalledOne) {
  HANDLE semaphore = CreateSemaphore(nullptr, 0, 2, nullptr);
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {event, semaphore};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));  // above the maximum
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  CloseHandle(semaphore);
  CloseHandle(event);
}

static DWORD WINAPI ReturnSeven(LPVOID parameter) {
  static_cast<std::atomic<int>*>(parameter)->store(1);
  return 7;
}

TEST(Win32Sync, ThreadHandleIsSignalledWhenTheThreadEnds) {
  std::atomic<int> ran{0};
  HANDLE thread = CreateThread(nullptr, 0, ReturnSeven, &ran, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ran.load(), 1);
  CloseHandle(thread);
}

TEST(Win32Sync, MulDivRoundsHalvesAwayFromZero) {
  EXPECT_EQ(MulDiv(2000, 265156, 10000), 53031);
  EXPECT_EQ(MulDiv(3, 1, 2), 2);
  EXPECT_EQ(MulDiv(-3, 1, 2), -2);
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
}
