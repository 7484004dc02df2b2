#include "read_plan.h"

#if defined(__SSE2__) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define SE_DELAY_SSE2 1
#endif

namespace {

constexpr double kCentre = 0.5;           // Modulation 0 reads the middle of the line
constexpr float kLowest = -2147483648.0f; // -2^31, the lowest int32_t
constexpr float kBeyond = 2147483648.0f;  // 2^31, just past the highest

float ReadPosition(float modulation, double slots) {
  return static_cast<float>((kCentre - modulation) * slots);
}

void PlanFrame(float modulation, int32_t length, double slots, LineReads *reads, int32_t k) {
  const ReadPoint point = SplitReadPosition(ReadPosition(modulation, slots));
  const int32_t tap = FirstTap(point.index, length);
  reads->tap[k] = tap;
  reads->step[k] = TapStep(tap, length);
  reads->frac[k] = point.frac;
}

#if defined(SE_DELAY_SSE2)
// Four frames at once, the same steps as PlanFrame. In the int32_t range the
// position less its truncation is a float, so the float subtraction gives the
// fraction exactly. Returns false, writing nothing, when a position lies
// outside that range or is not a number; PlanFrame then takes the four.
bool PlanFourFrames(const float *modulation, int32_t length, double slots, LineReads *reads,
                    int32_t k) {
  const __m128 m = _mm_loadu_ps(modulation + k);
  const __m128d centre = _mm_set1_pd(kCentre);
  const __m128d scale = _mm_set1_pd(slots);
  const __m128d low_pair = _mm_mul_pd(_mm_sub_pd(centre, _mm_cvtps_pd(m)), scale);
  const __m128d high_pair =
      _mm_mul_pd(_mm_sub_pd(centre, _mm_cvtps_pd(_mm_movehl_ps(m, m))), scale);
  const __m128 position = _mm_movelh_ps(_mm_cvtpd_ps(low_pair), _mm_cvtpd_ps(high_pair));
  const __m128 in_range = _mm_and_ps(_mm_cmpge_ps(position, _mm_set1_ps(kLowest)),
                                     _mm_cmplt_ps(position, _mm_set1_ps(kBeyond)));
  if (_mm_movemask_ps(in_range) != 0xF) {
    return false;
  }
  const __m128i index = _mm_cvttps_epi32(position);
  const __m128 frac = _mm_sub_ps(position, _mm_cvtepi32_ps(index));

  const __m128i last = _mm_set1_epi32(length - 1);
  const __m128i above_zero = _mm_and_si128(index, _mm_cmpgt_epi32(index, _mm_setzero_si128()));
  const __m128i past_last = _mm_cmpgt_epi32(above_zero, last);
  const __m128i tap =
      _mm_or_si128(_mm_andnot_si128(past_last, above_zero), _mm_and_si128(past_last, last));
  const __m128i step = _mm_and_si128(_mm_cmplt_epi32(tap, last), _mm_set1_epi32(1));

  _mm_storeu_si128(reinterpret_cast<__m128i *>(reads->tap + k), tap);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(reads->step + k), step);
  _mm_storeu_ps(reads->frac + k, frac);
  return true;
}
#endif

} // namespace

ReadPoint SplitReadPosition(float position) {
  ReadPoint point;
  if (position >= kLowest && position < kBeyond) {
    point.index = static_cast<int32_t>(position);
  } else if (position >= kBeyond) {
    point.index = INT32_MAX;
  } else if (position < kLowest) {
    point.index = INT32_MIN;
  } else {
    // Not a number: read as position 0, so the line and the filter stay clean.
    point.index = 0;
    point.frac = 0.0f;
    return point;
  }
  point.frac = static_cast<float>(static_cast<double>(position) - point.index);
  return point;
}

void PlanLineReads(const float *modulation, int32_t length, int32_t frames, LineReads *reads) {
  const double slots = static_cast<float>(length);
  int32_t k = 0;
#if defined(SE_DELAY_SSE2)
  for (; k + 4 <= frames; k += 4) {
    if (!PlanFourFrames(modulation, length, slots, reads, k)) {
      for (int32_t q = k; q < k + 4; ++q) {
        PlanFrame(modulation[q], length, slots, reads, q);
      }
    }
  }
#endif
  for (; k < frames; ++k) {
    PlanFrame(modulation[k], length, slots, reads, k);
  }
}
