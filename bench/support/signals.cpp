#include "support/signals.h"

#include <math.h>
#include <string.h>

namespace sebench {

namespace {
constexpr double kTwoPi = 6.283185307179586;
} // namespace

std::vector<float> Noise(int32_t frames, uint32_t seed) {
  std::vector<float> noise(static_cast<size_t>(frames));
  for (float &sample : noise) {
    seed = seed * 1664525u + 1013904223u;
    sample = static_cast<float>(static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
  }
  return noise;
}

std::vector<float> Sine(int32_t frames, double centre, double depth, double period) {
  std::vector<float> sine(static_cast<size_t>(frames));
  for (int32_t k = 0; k < frames; ++k) {
    sine[k] = static_cast<float>(centre + depth * sin(kTwoPi * k / period));
  }
  return sine;
}

uint32_t Bits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

int32_t FloatBits(float value) { return static_cast<int32_t>(Bits(value)); }

int32_t FirstDifference(const float *got, const float *expected, int32_t frames) {
  for (int32_t k = 0; k < frames; ++k) {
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
