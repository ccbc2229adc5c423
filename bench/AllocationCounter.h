// Counts every heap allocation the process makes, from any thread: operator new and the C
// library's allocation functions are replaced in this program. Used to show that the data
// path's steady state allocates nothing.
#pragma once

#include <cstdint>

namespace bench {

struct AllocationCounts {
  uint64_t nOperatorNew = 0;  // every form of global operator new
  uint64_t nCLibrary = 0;     // malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign

  uint64_t Total() const { return nOperatorNew + nCLibrary; }
};

// The counts since the process started.
AllocationCounts CurrentAllocations();

inline AllocationCounts operator-(const AllocationCounts& a, const AllocationCounts& b) {
  AllocationCounts d;
  d.nOperatorNew = a.nOperatorNew - b.nOperatorNew;
  d.nCLibrary = a.nCLibrary - b.nCLibrary;
  return d;
}

inline AllocationCounts operator+(const AllocationCounts& a, const AllocationCounts& b) {
  AllocationCounts s;
  s.nOperatorNew = a.nOperatorNew + b.nOperatorNew;
  s.nCLibrary = a.nCLibrary + b.nCLibrary;
  return s;
}

}  // namespace bench
