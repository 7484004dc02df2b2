// The shared memory between a bridge plugin and its helper process: one
// header, then the control values, then the audio blocks (inputs, then
// outputs). The plugin (which may be 64-bit) and the 32-bit helper map the
// same memory, so every field has a fixed width and offset. The three
// counters are futex words: the plugin bumps `request` and wakes the helper,
// the helper stores the same number into `done` and wakes the plugin.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace sebridge {

constexpr uint32_t kHelperMagic = 0x53454248; // "SEBH"

struct HelperShared {
  uint32_t magic;                // kHelperMagic; written by the plugin before the helper starts
  uint32_t bytes;                // size of the whole mapping, header included
  uint32_t block;                // frames per block
  uint32_t inputs;               // audio input blocks
  uint32_t outputs;              // audio output blocks
  uint32_t controls;             // control values, in the description's control-port order
  std::atomic<uint32_t> ready;   // helper: 1 when its module is open, 2 when it cannot open it
  std::atomic<uint32_t> request; // plugin: number of the block it asks for (1, 2, ...)
  std::atomic<uint32_t> done;    // helper: number of the last block it rendered
  uint32_t reserved[7];          // zero
};
static_assert(sizeof(std::atomic<uint32_t>) == 4, "futex words are 32 bits");
static_assert(sizeof(HelperShared) == 64, "the header is 64 bytes on every target");
static_assert(offsetof(HelperShared, ready) == 24, "ready at 24");
static_assert(offsetof(HelperShared, request) == 28, "request at 28");
static_assert(offsetof(HelperShared, done) == 32, "done at 32");

// Offsets, in floats from the end of the header.
inline size_t ControlsOffset() { return 0; }
inline size_t InputOffset(const HelperShared &h, uint32_t k) {
  return h.controls + static_cast<size_t>(k) * h.block;
}
inline size_t OutputOffset(const HelperShared &h, uint32_t k) {
  return h.controls + static_cast<size_t>(h.inputs + k) * h.block;
}
inline size_t HelperBytes(uint32_t block, uint32_t inputs, uint32_t outputs, uint32_t controls) {
  return sizeof(HelperShared) +
         sizeof(float) * (controls + static_cast<size_t>(inputs + outputs) * block);
}
inline float *HelperFloats(HelperShared *h) { return reinterpret_cast<float *>(h + 1); }

// Spins up to `spin_ns` for `word` to leave `current`; true when it did. A
// short spin before sleeping saves the two context switches of a futex round
// trip when the other side answers within it.
bool SpinWhile(const std::atomic<uint32_t> &word, uint32_t current, int64_t spin_ns);

// Futex calls on a shared (not process-private) word.
bool FutexWait(std::atomic<uint32_t> *word, uint32_t expected, int64_t timeout_ns);
void FutexWake(std::atomic<uint32_t> *word);
int64_t MonotonicNs();

} // namespace sebridge
