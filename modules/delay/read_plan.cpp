#include "read_plan.h"

#include <math.h>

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

// Returns whether the frame reads with a fraction of at least 0 from slots
// no later than offset `settled_bound`.
bool PlanFrame(float modulation, int32_t length, double slots, int32_t settled_bound,
               LineReads *reads, int32_t k) {
  const ReadPoint point = SplitReadPosition(ReadPosition(modulation, slots));
  const int32_t tap = FirstTap(point.index, length);
  const int32_t step = TapStep(tap, length);
  reads->tap[k] = tap;
  reads->step[k] = step;
  reads->frac[k] = point.frac;
  return point.frac >= 0.0f && tap + step <= settled_bound;
}

#if defined(SE_DELAY_SSE2)
// Four frames at once, the same steps as PlanFrame. In the int32_t range the
// position less its truncation is a float, so the float subtraction gives the
// fraction exactly. Returns false, writing nothing, when a position lies
// outside that range or is not a number; PlanFrame then takes the four.
// Positions from 0 to below settled_limit read settled slots; for any other
// it clears *settled.
bool PlanFourFrames(const float *modulation, int32_t length, double slots, float settled_limit,
                    LineReads *reads, int32_t k, bool *settled) {
  const __m128 m = _mm_loadu_ps(modulation + k);
  const __m128d centre = _mm_set1_pd(kCentre);
  const __m128d scale = _mm_set1_pd(slots);
  const __m128d low_pair = _mm_mul_pd(_mm_sub_pd(centre, _mm_cvtps_pd(m)), scale);
  const __m128d high_pair =
      _mm_mul_pd(_mm_sub_pd(centre, _mm_cvtps_pd(_mm_movehl_ps(m, m))), scale);
  const __m128 position = _mm_movelh_ps(_mm_cvtpd_ps(low_pair), _mm_cvtpd_ps(high_pair));
  // The usual case costs one test: all four settled, so inside the range too.
  const __m128 settled_here = _mm_and_ps(_mm_cmpge_ps(position, _mm_setzero_ps()),
                                         _mm_cmplt_ps(position, _mm_set1_ps(settled_limit)));
  if (_mm_movemask_ps(settled_here) != 0xF) {
    const __m128 in_range = _mm_and_ps(_mm_cmpge_ps(position, _mm_set1_ps(kLowest)),
                                       _mm_cmplt_ps(position, _mm_set1_ps(kBeyond)));
    if (_mm_movemask_ps(in_range) != 0xF) {
      return false;
    }
    *settled = false;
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
    point.frac = static_cast<float>(static_cast<double>(position) - point.index);
    return point;
  }
  // Outside the range the position less the index would be huge or
  // infinite and extrapolate the read to overflow or NaN: the fraction is 0.
  point.frac = 0.0f;
  if (position >= kBeyond) {
    point.index = INT32_MAX; // past the line: the newest slot, whole
  } else if (position < kLowest) {
    point.index = INT32_MIN; // before the line: the oldest slot, whole
  } else {
    point.index = 0; // not a number: position 0, the oldest slot
  }
  return point;
}

void PlanLineReads(const float *modulation, int32_t length, int32_t frames, LineReads *reads) {
  const double slots = static_cast<float>(length);
  // Frame k reads offset j, the value written length - j frames before it:
  // one written before the run when j < length - k, for every k when
  // j <= length - frames.
  const int32_t settled_bound = length - frames;
  bool settled = true;
  int32_t k = 0;
#if defined(SE_DELAY_SSE2)
  // A position of at least 0 has a fraction of at least 0, and one below
  // the bound reads offsets up to it; the float limit is at most the bound.
  float settled_limit = static_cast<float>(settled_bound);
  if (settled_limit > static_cast<double>(settled_bound)) {
    settled_limit = nextafterf(settled_limit, 0.0f);
  }
  for (; k + 4 <= frames; k += 4) {
    if (!PlanFourFrames(modulation, length, slots, settled_limit, reads, k, &settled)) {
      for (int32_t q = k; q < k + 4; ++q) {
        settled &= PlanFrame(modulation[q], length, slots, settled_bound, reads, q);
      }
    }
  }
#endif
  for (; k < frames; ++k) {
    settled &= PlanFrame(modulation[k], length, slots, settled_bound, reads, k);
  }
  reads->settled = settled;
}
