/*
 * Counts heap use by routing each replaced operator new through Allocate and each operator delete
 * through Release, which update the shared counters and call malloc and free. The totals in
 * g_counts only grow, so a caller takes two snapshots and subtracts them. The largest size is kept
 * apart and restarts at zero whenever it is taken.
 */
#include "support/allocations.h"

#include <stdlib.h>

#include <new>

namespace {

// One thread drives every instance, so plain counters suffice.
sebench::Allocations g_counts = {0, 0, 0};
uint64_t g_largest = 0;

void *Allocate(size_t size) {
  ++g_counts.news;
  g_counts.bytes += size;
  if (size > g_largest) {
    g_largest = size;
  }
  // malloc(0) may return null, which AllocateOrThrow would take for a failure. The byte count
  // still records 0.
  return malloc(size != 0 ? size : 1);
}

void Release(void *p) {
  if (p) {
    ++g_counts.deletes;
    free(p);
  }
}

void *AllocateOrThrow(size_t size) {
  void *p = Allocate(size);
  if (!p) {
    throw std::bad_alloc();
  }
  return p;
}

} // namespace

namespace sebench {

Allocations CountAllocations() { return g_counts; }

Allocations operator-(const Allocations &later, const Allocations &earlier) {
  Allocations d;
  d.news = later.news - earlier.news;
  d.deletes = later.deletes - earlier.deletes;
  d.bytes = later.bytes - earlier.bytes;
  return d;
}

uint64_t TakeLargestAllocation() {
  const uint64_t largest = g_largest;
  g_largest = 0;
  return largest;
}

} // namespace sebench

void *operator new(size_t size) { return AllocateOrThrow(size); }
void *operator new[](size_t size) { return AllocateOrThrow(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, size_t) noexcept { Release(p); }
void operator delete[](void *p, size_t) noexcept { Release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Release(p); }
