#include "delay_loop.h"

#include <math.h>

#include "delay_line.h"
#include "one_pole.h"
#include "read_plan.h"
#include "signal_math.h"

#if defined(__SSE2__) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define SE_DELAY_SSE2 1
#endif

// The frame-by-frame path stays out of line, so that its constants and
// registers do not weigh on the four-frame loop or on the start of a call.
#if defined(_MSC_VER)
#define SE_DELAY_OUT_OF_LINE __declspec(noinline)
#elif defined(__GNUC__)
#define SE_DELAY_OUT_OF_LINE __attribute__((noinline))
#else
#define SE_DELAY_OUT_OF_LINE
#endif

namespace {

// Frame k of the streams, with every test.
inline void RenderFrame(DelayLoop *loop, const DelayStreams &s, int32_t k, double slots) {
  float *const line = loop->line;
  const int32_t length = loop->length;
  const int32_t write_pos = loop->write_pos;
  const ReadPoint point = SplitReadPosition(ReadPosition(s.modulation[k], slots));
  const int32_t tap = FirstTap(point.index, length);
  const int32_t slot0 = WrapSlot(tap + write_pos, length);
  const int32_t slot1 = WrapSlot(slot0 + TapStep(tap, length), length);
  const double s0 = line[slot0];
  const double s1 = line[slot1];
  const float delayed = static_cast<float>(s0 + point.frac * (s1 - s0));
  s.output[k] = delayed;
  const float coef = loop->coef;
  // The line holds only finite values, the state stays finite, and the
  // coefficient lies in (0, 1] unless it is not a number: so a filter step is
  // finite exactly when the coefficient is a number and the read is finite.
  float state = 0.0f;
  if (coef == coef && IsFinite(delayed)) {
    state = OnePoleStep(coef, loop->state, delayed);
  }
  loop->state = state;
  const float fed =
      FlushDenormal(static_cast<float>(static_cast<double>(state) * s.feedback[k] + s.input[k]));
  line[write_pos] = IsFinite(fed) ? fed : 0.0f;
  loop->write_pos = WrapSlot(write_pos + 1, length);
}

// Frames k to end - 1, each with every test.
SE_DELAY_OUT_OF_LINE void RenderFrames(DelayLoop *loop, const DelayStreams &s, int32_t k,
                                       int32_t end) {
  // A copy that the writes to the line and the Output cannot alias.
  DelayLoop here = *loop;
  const double slots = static_cast<float>(here.length);
  for (; k < end; ++k) {
    RenderFrame(&here, s, k, slots);
  }
  *loop = here;
}

#if defined(SE_DELAY_SSE2)

// What four frames at once need, the same for every group of a call.
struct GroupConstants {
  explicit GroupConstants(const DelayLoop &loop, double slots);

  __m128d centre;      // kReadCentre
  __m128d scale;       // the line's length as a float, in double
  __m128 limit;        // positions below it read no slot that the group writes
  __m128i last;        // length - 1
  __m128i length;      // length
  __m128i frame;       // 0, 1, 2, 3
  __m128d coef;        // the coefficient a, in double
  __m128d coef_rest;   // 1 - a
  __m128 flush_offset; // kFlushOffset
};

GroupConstants::GroupConstants(const DelayLoop &loop, double slots) {
  centre = _mm_set1_pd(kReadCentre);
  scale = _mm_set1_pd(slots);
  // Frame i of the group reads offsets j and j + 1; offset j holds the value
  // of the frame length - j frames before it, one before the group when
  // j <= length - 4. Positions from 0 to below that bound truncate to a j
  // below it, with a fraction of at least 0, so both offsets qualify; the
  // float limit is at most the bound.
  const int32_t bound = loop.length - 4;
  float below = static_cast<float>(bound);
  if (below > static_cast<double>(bound)) {
    below = nextafterf(below, 0.0f);
  }
  limit = _mm_set1_ps(below);
  last = _mm_set1_epi32(loop.length - 1);
  length = _mm_set1_epi32(loop.length);
  frame = _mm_set_epi32(3, 2, 1, 0);
  coef = _mm_set1_pd(loop.coef);
  coef_rest = _mm_set1_pd(1.0 - static_cast<double>(loop.coef));
  flush_offset = _mm_set1_ps(kFlushOffset);
}

// Floats 0 and 1 from p, in double.
inline __m128d PairInDouble(const float *p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

// The reads of a group of four frames: the first of the two slots that each
// frame interpolates between, and the fractions.
struct GroupPlan {
  __m128i first_slot;
  __m128 frac;
  bool usable;
};

// The plan of frames k to k + 3 (modulation points at frame k's; the loop's
// write position is frame k's). Usable when every position lies from 0 to
// below the group limit, no first slot is the line's last (so the second is
// the one after it) and the four writes do not pass the line's end.
inline void PlanGroup(const DelayLoop &loop, const float *modulation, const GroupConstants &c,
                      __m128i *first_slot, __m128 *frac, bool *usable) {
  const __m128d low = _mm_mul_pd(_mm_sub_pd(c.centre, PairInDouble(modulation)), c.scale);
  const __m128d high = _mm_mul_pd(_mm_sub_pd(c.centre, PairInDouble(modulation + 2)), c.scale);
  const __m128 position = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
  const __m128 inside =
      _mm_and_ps(_mm_cmpge_ps(position, _mm_setzero_ps()), _mm_cmplt_ps(position, c.limit));
  // In the int32_t range the position less its truncation is a float, so the
  // float subtraction gives the fraction exactly.
  const __m128i index = _mm_cvttps_epi32(position);
  *frac = _mm_sub_ps(position, _mm_cvtepi32_ps(index));
  // index + write position + i lies below twice the length.
  const __m128i sum = _mm_add_epi32(index, _mm_add_epi32(_mm_set1_epi32(loop.write_pos), c.frame));
  const __m128i slot = _mm_sub_epi32(sum, _mm_and_si128(_mm_cmpgt_epi32(sum, c.last), c.length));
  *first_slot = slot;
  const __m128 at_last = _mm_castsi128_ps(_mm_cmpeq_epi32(slot, c.last));
  // Both tests, without a branch between them.
  *usable = (_mm_movemask_ps(_mm_andnot_ps(at_last, inside)) == 0xF) &
            (loop.write_pos <= loop.length - 4);
}

// The two slots from `slot` on, as floats 0 and 1.
inline __m128 ReadPair(const float *line, int32_t slot) {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(line + slot)));
}

// Frames 0 and 1 of two pairs of reads, each s0 + frac (s1 - s0), rounded to
// float.
inline __m128 Interpolate(__m128 pair0, __m128 pair1, __m128 frac) {
  const __m128 mixed = _mm_unpacklo_ps(pair0, pair1); // s0 of both, s1 of both
  const __m128d s0 = _mm_cvtps_pd(mixed);
  const __m128d s1 = _mm_cvtps_pd(_mm_movehl_ps(mixed, mixed));
  return _mm_cvtpd_ps(_mm_add_pd(s0, _mm_mul_pd(_mm_cvtps_pd(frac), _mm_sub_pd(s1, s0))));
}

// The filter's state between groups: in float (the state itself) and in
// double, as the next step and the feedback sum take it.
struct FilterChain {
  explicit FilterChain(float value)
      : state(_mm_set_ss(value)), state_double(_mm_cvtss_sd(_mm_setzero_pd(), state)) {}

  // One step, from (1 - a) times the read.
  void Step(__m128d rest_times_read, __m128d coef) {
    const __m128d sum = _mm_add_sd(rest_times_read, _mm_mul_sd(coef, state_double));
    state = _mm_cvtsd_ss(state, sum);
    state_double = _mm_cvtss_sd(state_double, state);
  }

  __m128 state;
  __m128d state_double;
};

// state * feedback + input of two frames, rounded to float, from the states in
// double.
inline __m128 FeedSum(__m128d states, const float *feedback, const float *input) {
  return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(states, PairInDouble(feedback)), PairInDouble(input)));
}

// Frames k to k + 3 without a test, as `plan` has found them usable: the
// reads are then finite and of slots written before the group, and the
// coefficient is a number, so every filter step is finite; only the four
// writes are tested, at once. Between the reads and the filter steps it
// plans the next group into *next if `frames` holds one: that plan is then
// ready before the next group's reads need it.
inline void RenderGroup(DelayLoop *loop, const DelayStreams &s, int32_t k, const GroupConstants &c,
                        FilterChain *chain, GroupPlan plan, GroupPlan *next, int32_t frames) {
  const __m128 frac = plan.frac;
  int32_t slot[4];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(slot), plan.first_slot);
  float *const line = loop->line;
  const __m128 delayed01 = Interpolate(ReadPair(line, slot[0]), ReadPair(line, slot[1]), frac);
  const __m128 delayed23 =
      Interpolate(ReadPair(line, slot[2]), ReadPair(line, slot[3]), _mm_movehl_ps(frac, frac));
  _mm_storeu_ps(s.output + k, _mm_movelh_ps(delayed01, delayed23));
  if (k + 8 <= frames) {
    DelayLoop after = *loop;
    after.write_pos = WrapSlot(after.write_pos + 4, after.length);
    PlanGroup(after, s.modulation + k + 4, c, &next->first_slot, &next->frac, &next->usable);
  } else {
    next->usable = false;
  }

  // (1 - a) times each read, then the chain from state to state.
  const __m128d rest01 = _mm_mul_pd(c.coef_rest, _mm_cvtps_pd(delayed01));
  const __m128d rest23 = _mm_mul_pd(c.coef_rest, _mm_cvtps_pd(delayed23));
  chain->Step(rest01, c.coef);
  const __m128d state0 = chain->state_double;
  chain->Step(_mm_unpackhi_pd(rest01, rest01), c.coef);
  const __m128d states01 = _mm_unpacklo_pd(state0, chain->state_double);
  chain->Step(rest23, c.coef);
  const __m128d state2 = chain->state_double;
  chain->Step(_mm_unpackhi_pd(rest23, rest23), c.coef);
  const __m128d states23 = _mm_unpacklo_pd(state2, chain->state_double);

  const __m128 fed = _mm_movelh_ps(FeedSum(states01, s.feedback + k, s.input + k),
                                   FeedSum(states23, s.feedback + k + 2, s.input + k + 2));
  const __m128 flushed = _mm_sub_ps(_mm_add_ps(fed, c.flush_offset), c.flush_offset);
  // 0 where finite, not a number where not.
  const __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(flushed, flushed), _mm_setzero_ps());
  _mm_storeu_ps(line + loop->write_pos, _mm_and_ps(flushed, finite));
  loop->write_pos = WrapSlot(loop->write_pos + 4, loop->length);
}

#endif

} // namespace

void RenderDelay(DelayLoop *loop, DelayStreams streams, int32_t frames) {
  int32_t k = 0;
#if defined(SE_DELAY_SSE2)
  if (loop->coef == loop->coef && frames >= 4) {
    // A copy that the writes to the line and the Output cannot alias, whose
    // address the frame-by-frame path never takes.
    DelayLoop here = *loop;
    const GroupConstants constants(here, static_cast<float>(here.length));
    FilterChain chain(here.state);
    // Four frames at a time; each group's plan is made while the group
    // before it renders.
    GroupPlan plan;
    PlanGroup(here, streams.modulation, constants, &plan.first_slot, &plan.frac, &plan.usable);
    for (; k + 4 <= frames; k += 4) {
      if (plan.usable) {
        GroupPlan next;
        RenderGroup(&here, streams, k, constants, &chain, plan, &next, frames);
        plan = next;
      } else {
        DelayLoop tested = here;
        tested.state = _mm_cvtss_f32(chain.state);
        RenderFrames(&tested, streams, k, k + 4);
        here.write_pos = tested.write_pos;
        chain = FilterChain(tested.state);
        if (k + 8 <= frames) {
          PlanGroup(here, streams.modulation + k + 4, constants, &plan.first_slot, &plan.frac,
                    &plan.usable);
        }
      }
    }
    here.state = _mm_cvtss_f32(chain.state);
    *loop = here;
  }
#endif
  if (k < frames) {
    RenderFrames(loop, streams, k, frames);
  }
}
