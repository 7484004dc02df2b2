#include "delay_line.h"

#include <math.h>

namespace {
constexpr double kInt32Beyond = 2147483648.0; // 2^31: the first value past int32_t
} // namespace

int32_t LineCap(float sample_rate) {
  const double cap = trunc(static_cast<double>(sample_rate)) * kMaxDelaySeconds;
  if (!(cap >= 1.0)) {
    return 1; // rates under 1 Hz, and rates that are not a number
  }
  if (cap >= kInt32Beyond) {
    return INT32_MAX;
  }
  return static_cast<int32_t>(cap);
}

int32_t LineLength(float sample_rate, float max_delay) {
  const double slots = static_cast<double>(sample_rate) * max_delay;
  int32_t length;
  if (!(slots >= 1.0)) {
    length = 1;
  } else if (slots >= kInt32Beyond) {
    length = LineCap(sample_rate);
  } else {
    length = static_cast<int32_t>(slots);
  }
  // The test is against ten times the rate itself, the cap ten times its whole part.
  if (!(static_cast<double>(sample_rate) * kMaxDelaySeconds >= static_cast<float>(length))) {
    length = LineCap(sample_rate);
  }
  return length;
}
