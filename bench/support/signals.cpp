/*
 * Generators fill whole signals from their arguments alone, so equal arguments repeat them.
 * Results are compared by bit pattern. A StretchPlan keeps its progress between calls, so one
 * serves a single render.
 */
#include "support/signals.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace sebench {

namespace {
constexpr double kTwoPi = 6.283185307179586;
} // namespace

SignalBuffers::SignalBuffers() : m_storage(kMaxBuffers * kStride + 1024, 0.0f) {
  const uintptr_t page = 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(m_storage.data());
  // Rounds up to a page boundary; the 1024 spare floats cover the up to 4095 bytes skipped.
  m_base = reinterpret_cast<float *>((start + page - 1) & ~(page - 1));
}

void Noise(float *out, uint32_t seed) {
  for (int32_t k = 0; k < kSignalFrames; ++k) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits give 0 to 16777215, so the quotient stays below 1.
    out[k] = static_cast<float>(static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
  }
}

void Sine(float *out, double centre, double depth, double period) {
  for (int32_t k = 0; k < kSignalFrames; ++k) {
    out[k] = static_cast<float>(centre + depth * sin(kTwoPi * k / period));
  }
}

void Constant(float *out, float value) {
  for (int32_t k = 0; k < kSignalFrames; ++k) {
    out[k] = value;
  }
}

uint32_t Bits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

int32_t FloatBits(float value) { return static_cast<int32_t>(Bits(value)); }

int32_t FirstDifference(const float *got, const float *expected, int32_t frames) {
  for (int32_t k = 0; k < frames; ++k) {
    // Comparing bits tells 0.0 from -0.0 and lets identical NaNs match.
    if (Bits(got[k]) != Bits(expected[k])) {
      return k;
    }
  }
  return -1;
}

bool StretchPlan::Next(int32_t total, int32_t *offset, int32_t *frames) {
  if (m_done >= total) {
    return false;
  }
  *offset = m_done % kSignalFrames;
  int32_t length = m_lengths[m_call % m_count];
  // At offset 16380 a length of 64 becomes 4; the next call starts at offset 0 with the next
  // length.
  if (length > kSignalFrames - *offset) {
    length = kSignalFrames - *offset;
  }
  if (length > total - m_done) {
    length = total - m_done;
  }
  *frames = length;
  ++m_call;
  m_done += length;
  return true;
}

} // namespace sebench
