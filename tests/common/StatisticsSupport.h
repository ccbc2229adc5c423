// The filter's counts as an application reads them: through IStreamStatistics, with the
// structure's size set to the whole of it. A failed call is a test failure and answers
// zero counts. Used on both targets.
#pragma once
#include <gtest/gtest.h>
#include <quillcast/quillcast.h>

namespace test_support {

inline STREAM_STATISTICS ReadStatistics(IStreamStatistics* pStatistics) {
  STREAM_STATISTICS stats = {};
  stats.cbSize = sizeof(stats);
  EXPECT_EQ(pStatistics->GetStatistics(&stats), S_OK);
  return stats;
}

// From any interface of the filter, asked for IStreamStatistics.
template <class Filter>
STREAM_STATISTICS ReadFilterStatistics(Filter* pFilter) {
  IStreamStatistics* pStatistics = nullptr;
  EXPECT_EQ(pFilter->QueryInterface(IID_IStreamStatistics, reinterpret_cast<void**>(&pStatistics)), S_OK);
  if (!pStatistics) {
    STREAM_STATISTICS stats = {};
    stats.cbSize = sizeof(stats);
    return stats;
  }
  const STREAM_STATISTICS stats = ReadStatistics(pStatistics);
  pStatistics->Release();
  return stats;
}

}  // namespace test_support
