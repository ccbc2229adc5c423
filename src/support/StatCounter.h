// CStatCounter: a count for the statistics interface. One thread advances it (a plain
// load and store, no locked instruction); any thread reads it whole, also on the 32-bit
// target, where a 64-bit atomic load is still one access. A reset keeps the count and
// moves a base, so that the owning thread stays the only writer of the count.
#pragma once
#include <atomic>

class CStatCounter {
 public:
  // On the owning thread only.
  void Add(unsigned long long n = 1) {
    m_ullCount.store(m_ullCount.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // For a count that more than one thread changes: the pin's counts of payloads, which the
  // output queue moves from delivered to refused when it lets a payload go unsent.
  void AddShared(unsigned long long n = 1) { m_ullCount.fetch_add(n, std::memory_order_relaxed); }
  void SubtractShared(unsigned long long n = 1) { m_ullCount.fetch_sub(n, std::memory_order_relaxed); }
  // On the reading side; the caller serialises Read and Reset (the filter's statistics lock).
  unsigned long long Read() const {
    const unsigned long long ullCount = m_ullCount.load(std::memory_order_relaxed);
    const unsigned long long ullBase = m_ullBase.load(std::memory_order_relaxed);
    // A count taken back below its base after a reset reads 0.
    return ullCount > ullBase ? ullCount - ullBase : 0;
  }
  void Reset() { m_ullBase.store(m_ullCount.load(std::memory_order_relaxed), std::memory_order_relaxed); }

 private:
  std::atomic<unsigned long long> m_ullCount{0};
  std::atomic<unsigned long long> m_ullBase{0};
};
