// Sizing of the delay line and stepping round it.
#pragma once

#include <stdint.h>

// Longest line, in seconds of the sample rate.
constexpr double kMaxDelaySeconds = 10.0;

// Longest line the module tries to allocate: 2 GiB, the largest object a
// 32-bit process can have. Below it a slot index plus the write position (both
// under the length) also stays inside int32_t.
constexpr int32_t kMaxLineSlots = INT32_MAX / static_cast<int32_t>(sizeof(float));

// Ten times the whole part of the sample rate, kept between 1 and INT32_MAX.
int32_t LineCap(float sample_rate);

// Slots for max_delay seconds: the truncated product, at least 1 (also when it
// is not a number) and at most the cap once it passes ten times the rate.
int32_t LineLength(float sample_rate, float max_delay);

// slot mod length, for a slot below twice the length: a line offset plus the
// write position, or the write position plus one.
inline int32_t WrapSlot(int32_t slot, int32_t length) {
  return slot >= length ? slot - length : slot;
}
