// Counts of the heap operations made through the global operators new and
// delete, which allocations.cpp replaces for the whole benchmark executable.
#pragma once

#include <stdint.h>

namespace sebench {

struct Allocations {
  uint64_t news;    // calls of any operator new
  uint64_t deletes; // calls of any operator delete with a non-null pointer
  uint64_t bytes;   // bytes asked for by those news
};

// The counts since the program started.
Allocations CountAllocations();

// What happened between two snapshots.
Allocations operator-(const Allocations &later, const Allocations &earlier);

// The size of the largest allocation made since the last call (0 if none).
uint64_t TakeLargestAllocation();

// Heap operations per call of render, over calls calls; prepare runs before
// each call, outside the count (the host's own work, such as posting events).
struct PerCall {
  double news;
  double deletes;
};

template <class Prepare, class Render>
PerCall CountPerCall(int32_t calls, Prepare prepare, Render render) {
  Allocations inside = {0, 0, 0};
  for (int32_t i = 0; i < calls; ++i) {
    prepare();
    const Allocations before = CountAllocations();
    render();
    const Allocations step = CountAllocations() - before;
    inside.news += step.news;
    inside.deletes += step.deletes;
  }
  const PerCall per_call = {static_cast<double>(inside.news) / calls,
                            static_cast<double>(inside.deletes) / calls};
  return per_call;
}

} // namespace sebench
