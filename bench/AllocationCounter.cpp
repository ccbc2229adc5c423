// Replacements for the global allocation functions that count each call. The C library's
// functions are interposed by defining them in the program, which the dynamic linker
// prefers for every library in the process (libavformat included); they forward to the C
// library's own entry points.
#include "AllocationCounter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>

extern "C" {
// The C library's own entry points, called directly: a replacement malloc that called malloc would
// call itself without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

// A request through operator new raises this counter alone, because CountedNew goes straight to
// __libc_malloc, past the counting malloc; Total() therefore does not count it twice. Constant
// initialisation makes both counters usable by allocations made before main.
std::atomic<uint64_t> g_nOperatorNew{0};
std::atomic<uint64_t> g_nCLibrary{0};

// The call stacks of the first allocations while recording: a fixed table filled without
// allocating (backtrace is primed once before recording starts, as its first call loads
// the unwinder, which allocates).
const int kSites = 64;
const int kFrames = 8;
struct Site {
  void* frames[kFrames];
  int nFrames;
};
Site g_Sites[kSites];
// Counts attempts, not filled entries, so it can pass kSites: after 70 attempts it holds 70, and
// AllocationSites caps it at 64.
std::atomic<int> g_nSites{0};
std::atomic<bool> g_bRecording{false};
thread_local bool t_bInRecord = false;

void RecordSite() {
  if (!g_bRecording.load(std::memory_order_relaxed) || t_bInRecord) return;
  // The fetch_add hands each caller a slot number of its own, so threads recording at once need no
  // lock.
  const int n = g_nSites.fetch_add(1, std::memory_order_relaxed);
  if (n >= kSites) return;
  // Should backtrace allocate, the replaced malloc enters RecordSite again on this thread; the
  // flag ends that call at once instead of recursing.
  t_bInRecord = true;
  g_Sites[n].nFrames = backtrace(g_Sites[n].frames, kFrames);
  t_bInRecord = false;
}

std::string FrameName(void* pFrame) {
  Dl_info info;
  if (dladdr(pFrame, &info) == 0 || !info.dli_sname) return "?";
  int status = 0;
  char* pszDemangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && pszDemangled ? pszDemangled : info.dli_sname;
  std::free(pszDemangled);
  // Cuts the parameter list: "Reader::Read(int)" becomes "Reader::Read". A C name such as
  // av_malloc has no parenthesis and stays whole.
  return name.substr(0, name.find('('));
}

bool IsAllocatorFrame(const std::string& name) {
  // The C names are compared whole, so av_malloc stays in a report as a caller. FrameName must
  // have cut the parameters first, or "operator new(unsigned long)" would not match.
  return name.find("Counted") != std::string::npos || name.find("RecordSite") != std::string::npos ||
         name == "malloc" || name == "calloc" || name == "realloc" || name == "operator new" ||
         name == "operator new[]" || name == "posix_memalign" || name == "aligned_alloc" || name == "memalign";
}

__attribute__((noinline)) void* CountedNew(size_t size) {
  g_nOperatorNew.fetch_add(1, std::memory_order_relaxed);
  RecordSite();
  // C lets malloc(0) return null, which the next line would take for lack of memory, so a
  // zero-size request asks for one byte.
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

__attribute__((noinline)) void* CountedNewNoThrow(size_t size) noexcept {
  g_nOperatorNew.fetch_add(1, std::memory_order_relaxed);
  RecordSite();
  return __libc_malloc(size == 0 ? 1 : size);
}

// Raises the operator new counter without calling RecordSite, so over-aligned requests show in the
// counts but not among the sites.
void* CountedAlignedNew(size_t size, std::align_val_t alignment) {
  g_nOperatorNew.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace bench {

AllocationCounts CurrentAllocations() {
  AllocationCounts counts;
  counts.nOperatorNew = g_nOperatorNew.load(std::memory_order_relaxed);
  counts.nCLibrary = g_nCLibrary.load(std::memory_order_relaxed);
  return counts;
}

void RecordAllocationSites(bool bOn) { g_bRecording.store(bOn, std::memory_order_relaxed); }

void ClearAllocationSites() {
  void* frames[2];
  backtrace(frames, 2);
  g_nSites.store(0, std::memory_order_relaxed);
}

std::string AllocationSites() {
  // Read once: the strings and maps built below allocate through the counted operators and, with
  // recording on, would claim further slots.
  const int n = std::min(g_nSites.load(std::memory_order_relaxed), kSites);
  std::map<std::string, int> counts;
  for (int i = 0; i < n; i++) {
    std::string stack;
    int nNamed = 0;
    // Frame 0 lies in the recording code itself. Skipped allocator frames do not use up the four
    // names; an unresolved "?" does.
    for (int f = 1; f < g_Sites[i].nFrames && nNamed < 4; f++) {
      const std::string name = FrameName(g_Sites[i].frames[f]);
      if (IsAllocatorFrame(name)) continue;
      stack += (nNamed++ ? " <- " : "") + name;
    }
    counts[stack]++;
  }
  // A multimap, since stacks with equal counts must both survive: counts 12, 40 and 12 print as
  // 40, 12, 12.
  std::multimap<int, std::string, std::greater<int>> sorted;
  for (const auto& entry : counts) sorted.emplace(entry.second, entry.first);
  std::string text;
  for (const auto& entry : sorted) text += "    " + std::to_string(entry.first) + " x " + entry.second + "\n";
  return text;
}

}  // namespace bench

extern "C" {

void* malloc(size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  RecordSite();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  RecordSite();
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  RecordSite();
  return __libc_realloc(p, size);
}

int posix_memalign(void** pp, size_t alignment, size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 24 & 23 is 16 and gives
  // EINVAL. The call has been counted by then, and *pp stays untouched on both errors.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *pp = p;
  return 0;
}

void* aligned_alloc(size_t alignment, size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

void free(void* p) { __libc_free(p); }

}  // extern "C"

void* operator new(size_t size) { return CountedNew(size); }
void* operator new[](size_t size) { return CountedNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedNewNoThrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedNewNoThrow(size); }
void* operator new(size_t size, std::align_val_t alignment) { return CountedAlignedNew(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return CountedAlignedNew(size, alignment); }

// All forms of new draw from the same C library heap, aligned ones included, so each delete
// ignores size and alignment and frees the same way.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
