// The shared memory between a bridge plugin and its helper process: one
// header, then the control changes, then the audio areas (inputs, then
// outputs, in the Reblocker's layout). The plugin (which may be 64-bit) and
// the 32-bit helper map the same memory, so every field has a fixed width
// and offset. `request` and `done` are futex words: the plugin bumps
// `request` and wakes the helper, the helper stores the same number into
// `done` and wakes the plugin. One request renders all the blocks a host's
// call completes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tools/bridge/reblocker.h"

namespace sebridge {

constexpr uint32_t kHelperMagic = 0x53454249; // "SEBI"

enum HelperCommand : uint32_t {
  kCommandRender = 0, // render `count` blocks with `changes` changes
  kCommandReset = 1,  // open the module afresh
};

struct HelperShared {
  uint32_t magic;                // kHelperMagic; written by the plugin before the helper starts
  uint32_t bytes;                // size of the whole mapping, header included
  uint32_t block;                // frames per block
  uint32_t inputs;               // audio input areas
  uint32_t outputs;              // audio output areas
  uint32_t controls;             // control ports, in the description's order
  std::atomic<uint32_t> ready;   // helper: 1 when its module is open, 2 when it cannot open it
  std::atomic<uint32_t> request; // plugin: number of the request (1, 2, ...)
  std::atomic<uint32_t> done;    // helper: number of the last request it answered
  uint32_t area_blocks;          // blocks per input area (output areas hold one more)
  uint32_t command;              // a HelperCommand
  uint32_t count;                // blocks to render
  uint32_t changes;              // control changes to apply, at most controls * block
  int32_t sched_policy;          // scheduling class of the host's calling thread
  int32_t sched_priority;        // and its priority, for the helper's own thread
  std::atomic<uint32_t> sched_refused; // helper: the errno of a refused change of class, or 0
};
static_assert(sizeof(std::atomic<uint32_t>) == 4, "futex words are 32 bits");
static_assert(sizeof(HelperShared) == 64, "the header is 64 bytes on every target");
static_assert(offsetof(HelperShared, ready) == 24, "ready at 24");
static_assert(offsetof(HelperShared, request) == 28, "request at 28");
static_assert(offsetof(HelperShared, done) == 32, "done at 32");
static_assert(offsetof(HelperShared, sched_refused) == 60, "sched_refused at 60");

inline size_t MaxChanges(const HelperShared &h) {
  return static_cast<size_t>(h.controls) * h.block;
}
inline ControlChange *HelperChanges(HelperShared *h) {
  return reinterpret_cast<ControlChange *>(h + 1);
}
// Offsets of the areas, in floats from the end of the changes.
inline size_t InputOffset(const HelperShared &h, uint32_t k) {
  return static_cast<size_t>(k) * h.area_blocks * h.block;
}
inline size_t OutputOffset(const HelperShared &h, uint32_t k) {
  return (static_cast<size_t>(h.inputs) * h.area_blocks +
          static_cast<size_t>(k) * (h.area_blocks + 1)) *
         h.block;
}
inline size_t HelperBytes(uint32_t block, uint32_t area_blocks, uint32_t inputs, uint32_t outputs,
                          uint32_t controls) {
  return sizeof(HelperShared) + sizeof(ControlChange) * controls * static_cast<size_t>(block) +
         sizeof(float) * block *
             (static_cast<size_t>(inputs) * area_blocks +
              static_cast<size_t>(outputs) * (area_blocks + 1));
}
inline float *HelperFloats(HelperShared *h) {
  return reinterpret_cast<float *>(HelperChanges(h) + MaxChanges(*h));
}

// Spins up to `spin_ns` for `word` to leave `current`; true when it did. A
// short spin before sleeping saves the two context switches of a futex round
// trip when the other side answers within it.
bool SpinWhile(const std::atomic<uint32_t> &word, uint32_t current, int64_t spin_ns);

// Futex calls on a shared (not process-private) word.
bool FutexWait(std::atomic<uint32_t> *word, uint32_t expected, int64_t timeout_ns);
void FutexWake(std::atomic<uint32_t> *word);
int64_t MonotonicNs();

} // namespace sebridge
