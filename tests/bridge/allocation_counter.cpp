// Counts every operator new of the test program, the module libraries'
// included (they resolve operator new to the program's).
#include <stdlib.h>

#include <atomic>
#include <new>

std::atomic<long> g_allocations{0};

void *operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void *memory = malloc(size ? size : 1);
  if (!memory) {
    abort(); // no exception may leave; the tests never run out of memory
  }
  return memory;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void *memory) noexcept { free(memory); }
void operator delete[](void *memory) noexcept { free(memory); }
void operator delete(void *memory, size_t) noexcept { free(memory); }
void operator delete[](void *memory, size_t) noexcept { free(memory); }
