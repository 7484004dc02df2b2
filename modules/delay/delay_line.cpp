#include "delay_line.h"

#include <math.h>

#if defined(__SSE2__) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define SE_DELAY_SSE2 1
#endif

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

void ZeroNonFinite(float *slots, int32_t count) {
  int32_t k = 0;
#if defined(SE_DELAY_SSE2)
  // A sum of floats that are all finite is finite unless it overflows, and
  // one with any term that is not finite is not: so two running sums, eight
  // slots at a time, show whether the scalar pass below is needed at all.
  __m128 sum_low = _mm_setzero_ps();
  __m128 sum_high = _mm_setzero_ps();
  for (; k + 8 <= count; k += 8) {
    sum_low = _mm_add_ps(sum_low, _mm_loadu_ps(slots + k));
    sum_high = _mm_add_ps(sum_high, _mm_loadu_ps(slots + k + 4));
  }
  const __m128 sum = _mm_add_ps(sum_low, sum_high);
  const __m128 probe = _mm_sub_ps(sum, sum); // 0 where finite, NaN where not
  if (_mm_movemask_ps(_mm_cmpunord_ps(probe, probe)) != 0) {
    k = 0;
  }
#endif
  for (; k < count; ++k) {
    if (!(slots[k] - slots[k] == 0.0f)) {
      slots[k] = 0.0f;
    }
  }
}
