// Instance numbers count the receivers of the process from 1; this program makes no other
// receiver, so the numbers are known: from 1 on the first run, and on from the last run's
// numbers when the test is repeated in the same process (--gtest_repeat).
#include <gtest/gtest.h>

#include <memory>

#include "receiver/StreamReceiver.h"

TEST(ReceiverInstance, CountsFromOneAndNeverBack) {
  static LONG s_lNext = 1;
  std::unique_ptr<CStreamReceiver> first(new CStreamReceiver(nullptr));
  const LONG lFirst = s_lNext;
  s_lNext += 3;
  EXPECT_EQ(first->GetInstance(), lFirst);
  {
    CStreamReceiver second(nullptr);
    EXPECT_EQ(second.GetInstance(), lFirst + 1);
  }
  first.reset();
  CStreamReceiver third(nullptr);
  EXPECT_EQ(third.GetInstance(), lFirst + 2) << "a destroyed receiver does not give its number back";
}
