// Test signals and bit comparisons shared by the module benchmarks.
#pragma once

#include <stdint.h>

#include <vector>

namespace sebench {

// Frames of every benchmark signal. Periods that divide it make the signals
// repeat seamlessly when a benchmark cycles through them block by block.
constexpr int32_t kSignalFrames = 16384;

// Buffers of kSignalFrames frames in one block of memory. Buffer 0 is the
// one the module writes; the others start between a tenth and a half of a
// 4 KiB page above it. A load whose address matches a recent store's in the
// low 12 bits waits for that store, so with buffers wherever the allocator
// puts them (one 64 KiB buffer right after another, 16 bytes apart in the
// page) timings would change by a third from run to run; here no load of an
// input follows the store of the same page offset within half a page of
// frames.
class SignalBuffers {
public:
  static constexpr int32_t kMaxBuffers = 6;
  SignalBuffers();
  float *operator[](int32_t index) { return m_base + index * kStride; }

private:
  // kSignalFrames frames, a page, and 320 bytes more: each buffer starts
  // 320 bytes further into its page than the one before.
  static constexpr int32_t kStride = kSignalFrames + 1024 + 80;
  std::vector<float> m_storage;
  float *m_base;
};

// Each fills kSignalFrames frames of out.
// Uniform noise in [-0.5, 0.5) from a fixed linear congruential sequence.
void Noise(float *out, uint32_t seed);
// centre + depth * sin(2 pi k / period), rounded to float.
void Sine(float *out, double centre, double depth, double period);
void Constant(float *out, float value);

// Where instance i of many starts reading a signal, so that instances that
// copy one block of it each get different content.
inline int32_t InstancePhase(int32_t instance, int32_t block) {
  return (instance * 977) % (kSignalFrames - block);
}

uint32_t Bits(float value);
int32_t FloatBits(float value);

// Index of the first sample whose bits differ, or -1.
int32_t FirstDifference(const float *got, const float *expected, int32_t frames);

// Offsets of consecutive blocks within signals of kSignalFrames frames.
class BlockCursor {
public:
  explicit BlockCursor(int32_t block) : m_block(block), m_offset(0) {}
  int32_t Next() {
    const int32_t current = m_offset;
    m_offset = (current + m_block) % kSignalFrames;
    return current;
  }

private:
  int32_t m_block;
  int32_t m_offset;
};

// Splits a render into stretches whose lengths repeat a pattern, none of them
// running past the end of the signals.
class StretchPlan {
public:
  StretchPlan(const int32_t *lengths, int32_t count)
      : m_lengths(lengths), m_count(count), m_call(0), m_done(0) {}
  // The next stretch's offset and length; false once total frames are done.
  bool Next(int32_t total, int32_t *offset, int32_t *frames);
  int32_t done() const { return m_done; }

private:
  const int32_t *m_lengths;
  int32_t m_count;
  int32_t m_call;
  int32_t m_done;
};

} // namespace sebench
