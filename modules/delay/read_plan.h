// Where the frames of a run read the delay line. The read slots depend only
// on the Modulation input and the write position, not on the feedback loop,
// so they are worked out for a run of frames before the loop renders it.
#pragma once

#include <stdint.h>

// A read position split into its truncated index and the fraction past it.
struct ReadPoint {
  int32_t index;
  float frac;
};

// Truncation toward zero, the fraction being the position less the index.
// A position outside the int32_t range takes the nearer end of it as its
// index, one that is not a number index 0; both with fraction 0.
ReadPoint SplitReadPosition(float position);

// Offset of the first slot that an index reads, 0 being the oldest slot and
// length - 1 the newest: below the line the oldest, past it the newest.
inline int32_t FirstTap(int32_t index, int32_t length) {
  const int32_t above_zero = index < 0 ? 0 : index;
  return above_zero < length ? above_zero : length - 1;
}

// The second slot is the one after the first, except at the newest slot,
// which then serves for both (in a one-slot line every read is that slot).
inline int32_t TapStep(int32_t first_tap, int32_t length) { return first_tap < length - 1 ? 1 : 0; }

// Reads of up to kFrames frames, by frame.
struct LineReads {
  static constexpr int32_t kFrames = 64;
  int32_t tap[kFrames];  // first slot, as an offset from the write position
  int32_t step[kFrames]; // second slot = first slot + step
  float frac[kFrames];   // weight of the second slot
  // Every frame reads with a fraction of at least 0 from slots written
  // before the run: over a finite line every read is then finite, and no
  // value that the run writes is read within it.
  bool settled;
};

// Fills the first `frames` entries of *reads for a line of `length` slots
// (frames at most LineReads::kFrames), reading position (0.5 - m) * length.
void PlanLineReads(const float *modulation, int32_t length, int32_t frames, LineReads *reads);
