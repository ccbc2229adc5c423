// Instance numbers count the receivers of the process from 1; this program makes no other
// receiver, so the numbers are known.
#include <gtest/gtest.h>

#include <memory>

#include "receiver/StreamReceiver.h"

TEST(ReceiverInstance, CountsFromOneAndNeverBack) {
  std::unique_ptr<CStreamReceiver> first(new CStreamReceiver(nullptr));
  EXPECT_EQ(first->GetInstance(), 1);
  {
    CStreamReceiver second(nullptr);
    EXPECT_EQ(second.GetInstance(), 2);
  }
  first.reset();
  CStreamReceiver third(nullptr);
  EXPECT_EQ(third.GetInstance(), 3) << "a destroyed receiver does not give its number back";
}
