/*
 * Computes the expected output of a modulated delay line with a low-pass filter in its feedback
 * path. Open has to run before Process: it sizes and clears the line and fixes the filter's bound
 * and factor. For each frame, Process reads the line, outputs that value unfiltered, then filters
 * it, scales it by the feedback, adds the input and writes the sum over the oldest slot.
 * SetMaxDelay sizes and clears the line again but leaves the filter's state and coefficient alone.
 */
#include "tests/delay/reference_echoline.h"

#include <math.h>

#include <algorithm>

namespace delaytest {

// Ten octaves for v from 0 to 1: 0.5 gives 440 Hz, 0.1 gives 440 * 2^-4 = 27.5 Hz.
float RefVoltsToHz(float v) {
  const float t = (float)(10.0 * (double)v);
  const float u = (float)((double)t - 5.0);
  const float p = (float)pow(2.0, (double)u);
  return (float)(440.0 * (double)p);
}

// Clamps without a branch: f = 10 in 20..50 gives (70 + 10 - 40) / 2 = 20.
float RefClampFloat(float f, float low, float high) {
  const float d1 = (float)fabs((double)(float)((double)f - (double)low));
  const float d2 = (float)fabs((double)(float)((double)f - (double)high));
  const float s = (float)((double)low + (double)high + (double)d1);
  const float r = (float)((double)s - (double)d2);
  return (float)((double)r * 0.5);
}

float RefCoefficientFor(float v, float nyquist, float omega_factor) {
  const float fc = RefClampFloat(RefVoltsToHz(v), 20.0f, nyquist);
  const float w = (float)((double)fc * (double)omega_factor);
  const float cw = (float)cos((double)w);
  const float g = (float)(2.0 - (double)cw);
  const float q = (float)((double)g * (double)g - 1.0);
  const float s = (float)sqrt((double)q);
  return (float)((double)g - (double)s);
}

float RefCoefficient(float cut, float sample_rate) {
  return RefCoefficientFor(cut, (float)((double)sample_rate / 2.0),
                           (float)(2.0 / (double)sample_rate));
}

// Both sums must be rounded to float: 1e-40 is lost beside 1e-18 and comes back as 0, while 0.5 is
// unchanged.
float RefFlushDenormal(float x) {
  const float e = 1e-18f;
  x = (float)((double)x + (double)e);
  x = (float)((double)x - (double)e);
  return x;
}

int32_t RefLineLength(float sample_rate, float max_delay) {
  // Worked in double so that no conversion leaves the int32_t range.
  double cap = trunc((double)sample_rate) * 10.0;
  // Negated so that a NaN rate also ends up with one slot.
  if (!(cap >= 1.0)) {
    cap = 1.0;
  }
  if (cap > 2147483647.0) {
    cap = 2147483647.0;
  }
  double length = trunc((double)sample_rate * (double)max_delay);
  if (isnan(length) || length < 1.0) {
    length = 1.0;
  }
  if (length > 2147483647.0) {
    length = cap;
  }
  // At 100.5 Hz a length of 1005 passes this test and stays, while 1206 fails it and becomes 1000.
  if (!((double)sample_rate * 10.0 >= (double)(float)length)) {
    length = cap;
  }
  return (int32_t)length;
}

void ReferenceEcholine::AllocateLine() {
  length_ = RefLineLength(fs_, max_delay_);
  line_.assign(length_, 0.0f);
  write_pos_ = 0;
}

void ReferenceEcholine::Open() {
  AllocateLine();
  last_cut_ = 1.0f;
  coef_ = 0.0f;
  state_ = 0.0f;
  omega_factor_ = (float)(2.0 / (double)fs_);
  nyquist_ = (float)((double)fs_ / 2.0);
}

void ReferenceEcholine::SetMaxDelay(float seconds) {
  max_delay_ = seconds;
  AllocateLine();
}

void ReferenceEcholine::Process(const float *in, const float *mod, const float *cut,
                                const float *fb, float *out, int32_t frames) {
  const float v = cut[0];
  // NaN differs from everything, so without the isnan test it would replace the coefficient;
  // instead the last one stays in use.
  if (v != last_cut_ && !isnan(v)) {
    last_cut_ = v;
    coef_ = RefCoefficientFor(v, nyquist_, omega_factor_);
  }
  const int32_t L = length_;
  for (int32_t k = 0; k < frames; ++k) {
    const int32_t w = write_pos_;
    const float a = coef_;
    const float z = state_;
    const float pos = (float)((0.5 - (double)mod[k]) * (double)(float)L);
    // Outside the int32_t range, and when not a number, the fraction is 0:
    // past the top the newest slot, below the bottom the oldest, NaN reads
    // as position 0.
    int32_t i;
    float frac = 0.0f;
    if (isnan(pos)) {
      i = 0;
    } else if (pos >= 2147483648.0f) {
      i = INT32_MAX;
    } else if (pos < -2147483648.0f) {
      i = INT32_MIN;
    } else {
      // Truncates toward zero, so -0.25 gives i = 0 and frac = -0.25, which extrapolates.
      i = (int32_t)pos;
      frac = (float)((double)pos - (double)i);
    }
    int32_t j0, j1;
    if (i < 0) {
      j0 = 0;
      j1 = 1;
    } else if (i >= L) {
      j0 = L - 1;
      j1 = L - 1;
    } else {
      j0 = i;
      // Without the min, the newest slot's neighbour would wrap round to the oldest.
      j1 = std::min(i + 1, L - 1);
    }
    // Slots count from the oldest, which sits at the write position until this frame overwrites
    // it.
    const float s0 = line_[(j0 + w) % L];
    const float s1 = line_[(j1 + w) % L];
    const float y = (float)((double)s0 + (double)frac * ((double)s1 - (double)s0));
    out[k] = y;
    float y2 = (float)((1.0 - (double)a) * (double)y + (double)a * (double)z);
    if (!isfinite(y2)) {
      y2 = 0.0f; // a filter output that is not finite is taken as 0
    }
    state_ = y2;
    float x = (float)((double)y2 * (double)fb[k] + (double)in[k]);
    x = RefFlushDenormal(x);
    if (!isfinite(x)) {
      x = 0.0f; // and so is a value to be written that is not finite
    }
    line_[w] = x;
    write_pos_ = (w + 1) % L;
  }
}

} // namespace delaytest
