// Where a frame reads the delay line: a position from the Modulation input,
// split into the slots it interpolates between and the fraction past the first.
#pragma once

#include <stdint.h>

// Modulation 0 reads the middle of the line.
constexpr double kReadCentre = 0.5;

// Position (0.5 - m) * slots, rounded to float; slots is the line's length
// as a float.
inline float ReadPosition(float modulation, double slots) {
  return static_cast<float>((kReadCentre - modulation) * slots);
}

// A read position split into its truncated index and the fraction past it.
struct ReadPoint {
  int32_t index;
  float frac;
};

// Truncation toward zero, the fraction being the position less the index.
// A position outside the int32_t range takes the nearer end of it as its
// index, one that is not a number index 0; both with fraction 0. Outside the
// range the position less the index would be huge or infinite and
// extrapolate the read to overflow or NaN.
inline ReadPoint SplitReadPosition(float position) {
  constexpr float kLowest = -2147483648.0f; // -2^31, the lowest int32_t
  constexpr float kBeyond = 2147483648.0f;  // 2^31, just past the highest
  ReadPoint point = {0, 0.0f};              // not a number: position 0, the oldest slot
  if (position >= kLowest && position < kBeyond) {
    point.index = static_cast<int32_t>(position);
    point.frac = static_cast<float>(static_cast<double>(position) - point.index);
  } else if (position >= kBeyond) {
    point.index = INT32_MAX; // past the line: the newest slot, whole
  } else if (position < kLowest) {
    point.index = INT32_MIN; // before the line: the oldest slot, whole
  }
  return point;
}

// Offset of the first slot that an index reads, 0 being the oldest slot and
// length - 1 the newest: below the line the oldest, past it the newest.
inline int32_t FirstTap(int32_t index, int32_t length) {
  const int32_t above_zero = index < 0 ? 0 : index;
  return above_zero < length ? above_zero : length - 1;
}

// The second slot is the one after the first, except at the newest slot,
// which then serves for both (in a one-slot line every read is that slot).
inline int32_t TapStep(int32_t first_tap, int32_t length) { return first_tap < length - 1 ? 1 : 0; }
