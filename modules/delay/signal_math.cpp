/*
 * Maps a control value to hertz on an exponential curve and limits a value to a range by
 * arithmetic alone, rounding intermediate results to float.
 */
#include "signal_math.h"

#include <math.h>

#include "se_abi.h"

namespace {
constexpr double kReferenceVolts = 5.0; // the voltage that gives kReferenceHz
constexpr double kReferenceHz = 440.0;
constexpr double kOctave = 2.0;
} // namespace

// Each volt doubles the result: 5 V gives 440 Hz, 6 V gives 880 Hz.
float VoltsToHz(float value) {
  const float volts = static_cast<float>(SE_VOLTS_PER_UNIT * value);
  const float octaves = static_cast<float>(static_cast<double>(volts) - kReferenceVolts);
  const float ratio = static_cast<float>(pow(kOctave, static_cast<double>(octaves)));
  return static_cast<float>(kReferenceHz * ratio);
}

// Needs low <= high. Inside the range the two distances leave the value; outside, they reduce to
// the nearer bound: 10 in 20 to 100 gives (120 + 10 - 90) / 2 = 20.
float ClampFloat(float value, float low, float high) {
  const float to_low = static_cast<float>(static_cast<double>(value) - low);
  const float to_high = static_cast<float>(static_cast<double>(value) - high);
  const float distance_low = static_cast<float>(fabs(static_cast<double>(to_low)));
  const float distance_high = static_cast<float>(fabs(static_cast<double>(to_high)));
  const float sum =
      static_cast<float>(static_cast<double>(low) + static_cast<double>(high) + distance_low);
  // With an infinite value this is infinity less infinity, so the result is not a number.
  const float span = static_cast<float>(static_cast<double>(sum) - distance_high);
  return static_cast<float>(static_cast<double>(span) * 0.5);
}
