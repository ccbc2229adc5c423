/*
 * Reads CPU time and context switches from the kernel, for the whole process or thread by thread,
 * and condenses repeated measurements. ThreadSnapshot lists the threads under /proc and fills one
 * record each through ReadThread. Two snapshots go to SplitThreads, which separates the calling
 * benchmark's thread from the others.
 */
#include "Measurement.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {
namespace {

double Seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The first field of schedstat is the time on a CPU in nanoseconds, exact where the
// tick-based utime and stime of stat would round to 10 ms.
bool ReadThread(pid_t tid, ThreadCounters* pCounters) {
  std::string base = "/proc/self/task/" + std::to_string(tid);
  FILE* pFile = std::fopen((base + "/schedstat").c_str(), "r");
  // A thread can exit between the directory listing and this open; the caller then leaves it out.
  if (!pFile) return false;
  unsigned long long nRunNs = 0;
  bool bOk = std::fscanf(pFile, "%llu", &nRunNs) == 1;
  std::fclose(pFile);
  if (!bOk) return false;
  pFile = std::fopen((base + "/status").c_str(), "r");
  if (!pFile) return false;
  char line[256];
  uint64_t nSwitches = 0;
  while (std::fgets(line, sizeof line, pFile)) {
    unsigned long long n = 0;
    // sscanf matches from the start of the line, so a nonvoluntary line fails the first pattern
    // and is added through the second, once.
    if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
        std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
      nSwitches += n;
  }
  std::fclose(pFile);
  // The output is written only after both files have been read, so a failure leaves no half-filled
  // record.
  pCounters->tid = tid;
  pCounters->dCpuSeconds = static_cast<double>(nRunNs) / 1e9;
  pCounters->nSwitches = nSwitches;
  return true;
}

}  // namespace

double ProcessCpuSeconds() { return Seconds(CLOCK_PROCESS_CPUTIME_ID); }

double ThreadCpuSeconds() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }

uint64_t ProcessContextSwitches() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_nvcsw) + static_cast<uint64_t>(usage.ru_nivcsw);
}

// The kernel's thread id, the same number that names the thread's directory in /proc/self/task.
pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::vector<ThreadCounters> ThreadSnapshot() {
  std::vector<ThreadCounters> threads;
  DIR* pDir = opendir("/proc/self/task");
  if (!pDir) return threads;
  while (dirent* pEntry = readdir(pDir)) {
    // Skips "." and "..", which readdir returns as well.
    if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') continue;
    ThreadCounters counters;
    if (ReadThread(static_cast<pid_t>(std::atoi(pEntry->d_name)), &counters)) threads.push_back(counters);
  }
  closedir(pDir);
  return threads;
}

// Differences are taken per thread id. A thread that is missing from before is measured against a
// default record, and one that ended before the second snapshot contributes nothing.
ThreadSplit SplitThreads(const std::vector<ThreadCounters>& before, const std::vector<ThreadCounters>& after,
                         pid_t ownTid) {
  ThreadSplit split;
  for (const ThreadCounters& now : after) {
    ThreadCounters then;
    then.tid = now.tid;
    for (const ThreadCounters& b : before)
      if (b.tid == now.tid) then = b;
    double dCpu = now.dCpuSeconds - then.dCpuSeconds;
    uint64_t nSwitches = now.nSwitches - then.nSwitches;
    if (now.tid == ownTid) {
      split.dOwnCpu += dCpu;
      split.nOwnSwitches += nSwitches;
    } else {
      split.dOthersCpu += dCpu;
      split.nOthersSwitches += nSwitches;
      // Threads that used no CPU and never switched in the interval are not counted as active.
      if (dCpu > 0 || nSwitches > 0) split.nOthersActive++;
    }
  }
  return split;
}

// Sorts its own copy. An even count averages the middle two: 4, 1, 3, 2 gives 2.5, while 5, 1, 3
// gives 3. Empty input returns the default Spread.
Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  spread.dMedian = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  spread.dMin = values.front();
  spread.dMax = values.back();
  return spread;
}

}  // namespace bench
