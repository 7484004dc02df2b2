// Memory the validator hands a module, and memory a module hands back: pages
// fenced by inaccessible guard pages, copies that survive a wild pointer, and
// the floating-point control state around each call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace sehost {

// A zero-filled region of `bytes` between two inaccessible guard pages; the
// region ends exactly at the upper guard page. A write past either end faults.
class GuardedRegion {
public:
  explicit GuardedRegion(size_t bytes);
  ~GuardedRegion();
  GuardedRegion(const GuardedRegion &) = delete;
  GuardedRegion &operator=(const GuardedRegion &) = delete;
  uint8_t *data() const { return data_; } // null when the pages could not be had
  size_t size() const { return bytes_; }

private:
  uint8_t *base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t *data_ = nullptr;
  size_t bytes_ = 0;
};

// Copies up to `bytes` from an address the module gave; stops at the first
// byte that cannot be read. Answers how many bytes were copied.
size_t SafeCopy(void *to, const void *from, size_t bytes);
// Whether the module's address names `bytes` of readable and writable memory.
bool IsWritable(void *address, size_t bytes);

// A NUL-terminated text at an address the module gave: false with *problem
// ("is null", "points to unreadable memory", "has no NUL within N bytes").
bool ReadModuleText(const char *address, size_t limit, std::string *text, std::string *problem);

// The SSE control and status register and the x87 control word.
struct FpControl {
  uint32_t mxcsr;
  uint16_t x87;
};
FpControl ReadFpControl();
void WriteFpControl(const FpControl &state);
// Control bits only: the sticky exception flags of the MXCSR are not state.
bool SameFpControl(const FpControl &a, const FpControl &b);
std::string DescribeFpChange(const FpControl &before, const FpControl &after);

} // namespace sehost
