// Scalar helpers of the delay's control and feedback paths. Each step forms
// its sums and products in double and rounds to float where the result is
// stored, so every build gives the same bits.
#pragma once

#include <math.h>

// Pitch of a control value at one volt per octave, 1.0 standing for 10 V and
// 5 V (0.5) for 440 Hz.
float VoltsToHz(float value);

// value limited to [low, high] without a branch: the midpoint of low + high
// plus and minus the distances to either bound. Exact only while the float
// steps do not drift, which covers the audio range.
float ClampFloat(float value, float low, float high);

// The float nearest 1e-18: adding and removing it rounds every value below
// half its spacing (about 5.2e-26) to zero, so no denormal reaches the line.
constexpr float kFlushOffset = 1e-18f;

inline float FlushDenormal(float value) {
  const float raised = static_cast<float>(static_cast<double>(value) + kFlushOffset);
  return static_cast<float>(static_cast<double>(raised) - kFlushOffset);
}

// Neither infinite nor not a number.
inline bool IsFinite(float value) { return isfinite(value) != 0; }
