// What the benchmark reads off the process: CPU time of the whole process and of each of
// its threads, context switches, and the summary of a set of rounds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace bench {

// CPU time of every thread of this process, living or gone (CLOCK_PROCESS_CPUTIME_ID).
double ProcessCpuSeconds();
// CPU time of the calling thread.
double ThreadCpuSeconds();
// Voluntary and involuntary context switches of every thread of this process.
uint64_t ProcessContextSwitches();
pid_t CurrentThreadId();

// One thread's counters, read from /proc/self/task.
struct ThreadCounters {
  pid_t tid = 0;
  double dCpuSeconds = 0;
  uint64_t nSwitches = 0;  // voluntary and involuntary
};

// Every living thread of the process. Allocates: take it outside a counted stretch.
std::vector<ThreadCounters> ThreadSnapshot();

// What the threads did between two snapshots: the thread named apart (the feeding thread)
// and all the others together; threads that began in between count from zero.
struct ThreadSplit {
  double dOwnCpu = 0;
  uint64_t nOwnSwitches = 0;
  double dOthersCpu = 0;
  uint64_t nOthersSwitches = 0;
  int nOthersActive = 0;  // other threads that ran at all
};
ThreadSplit SplitThreads(const std::vector<ThreadCounters>& before, const std::vector<ThreadCounters>& after,
                         pid_t ownTid);

// Median and range of a set of rounds.
struct Spread {
  double dMedian = 0;
  double dMin = 0;
  double dMax = 0;
};
Spread SpreadOf(std::vector<double> values);

}  // namespace bench
