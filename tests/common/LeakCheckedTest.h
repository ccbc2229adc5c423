// A test fixture that checks, when the test ends, that every object of the base classes
// made during the test is gone again: a reference still held is a leak.
#pragma once
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override { m_lObjectsAtStart = CBaseObject::ObjectsActive(); }
  void TearDown() override {
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_lObjectsAtStart) << "objects left alive: a reference was not given back";
  }

 private:
  LONG m_lObjectsAtStart = 0;
};
