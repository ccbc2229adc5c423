// Replacements for the global allocation functions that count each call. The C library's
// functions are interposed by defining them in the program, which the dynamic linker
// prefers for every library in the process (libavformat included); they forward to the C
// library's own entry points.
#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// These entry points are called directly because going through malloc would reach the counting
// replacement below, and one operator new would then show up in both counters.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

// Both counters are constant-initialised, so allocations made by static constructors elsewhere are
// counted correctly. Relaxed order is enough because the numbers guard no other data.
std::atomic<uint64_t> g_nOperatorNew{0};
std::atomic<uint64_t> g_nCLibrary{0};

// A request for 0 bytes becomes 1, since a C library may answer malloc(0) with null, which the
// check below would turn into bad_alloc.
__attribute__((noinline)) void* CountedNew(size_t size) {
  g_nOperatorNew.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

__attribute__((noinline)) void* CountedNewNoThrow(size_t size) noexcept {
  g_nOperatorNew.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size == 0 ? 1 : size);
}

// memalign memory can go back through the ordinary free, which is why the aligned forms of
// operator delete need no special path.
void* CountedAlignedNew(size_t size, std::align_val_t alignment) {
  g_nOperatorNew.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace bench {

// The two loads are separate, so an allocation on another thread can fall between them. Subtract
// two results to get the allocations of an interval.
AllocationCounts CurrentAllocations() {
  AllocationCounts counts;
  counts.nOperatorNew = g_nOperatorNew.load(std::memory_order_relaxed);
  counts.nCLibrary = g_nCLibrary.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace bench

extern "C" {

void* malloc(size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

// Counts the call itself, whether the block grows in place, moves or is new because p is null.
void* realloc(void* p, size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

// Errors come back as the return value and leave *pp untouched. The call is counted even when it
// is refused.
int posix_memalign(void** pp, size_t alignment, size_t size) {
  g_nCLibrary.fetch_add(1, std::memory_order_relaxed);
  // A power of two shares no bit with its predecessor: 16 & 15 is 0 and passes, while 24 & 23 is
  // 16 and gives EINVAL.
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

// Frees are not counted, but free must still be replaced together with malloc so that both use the
// same heap.
void free(void* p) { __libc_free(p); }

}  // extern "C"

void* operator new(size_t size) { return CountedNew(size); }
void* operator new[](size_t size) { return CountedNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedNewNoThrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedNewNoThrow(size); }
void* operator new(size_t size, std::align_val_t alignment) { return CountedAlignedNew(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return CountedAlignedNew(size, alignment); }

// Every form of delete ends in the same call because every form of new above takes its memory from
// the C library's heap.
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
