// Counts every heap allocation the process makes, from any thread: operator new and the C
// library's allocation functions are replaced in this program. Used to show that the data
// path's steady state allocates nothing.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct AllocationCounts {
  uint64_t nOperatorNew = 0;  // every form of global operator new
  uint64_t nCLibrary = 0;     // malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign

  uint64_t Total() const { return nOperatorNew + nCLibrary; }
};

// The counts since the process started.
AllocationCounts CurrentAllocations();

// While on, the first allocations (up to a small table) keep their call stacks, so that a
// report can say where they came from. Off by default; turned on around measured passes.
void RecordAllocationSites(bool bOn);
// Forgets what was recorded; call it before the first measured pass, outside the counts.
void ClearAllocationSites();
// The recorded call sites, most frequent first: "N x function <- caller <- ...", one per line,
// the allocation functions themselves left out. Empty when none was recorded.
std::string AllocationSites();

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
