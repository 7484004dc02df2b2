/*
 * Renders a delay line with a recursive filter in its feedback path, one frame at a time. Process
 * updates the filter coefficient from the stretch's first Cut value, then for each frame reads the
 * line at a modulated position, outputs that value, filters it and writes it back scaled by
 * feedback with the input added. Write position and filter state carry over, so consecutive calls
 * join up. The casts to float fix where each step rounds, and removing one can change output bits.
 */
#include "delay/reference_delay.h"

#include <math.h>

namespace {
constexpr float kFlushOffset = 1e-18f;
} // namespace

ReferenceDelay::ReferenceDelay(float sample_rate, float max_delay) {
  int32_t length = static_cast<int32_t>(static_cast<double>(sample_rate) * max_delay);
  if (length < 1) {
    length = 1;
  }
  if (!(static_cast<double>(sample_rate) * 10.0 >= static_cast<float>(length))) {
    length = static_cast<int32_t>(sample_rate) * 10;
  }
  m_line.assign(static_cast<size_t>(length), 0.0f);
  m_line_length = length;
  m_write_pos = 0;
  m_last_cut = 1.0f;
  m_filter_coef = 0.0f;
  m_filter_state = 0.0f;
  m_omega_factor = static_cast<float>(2.0 / sample_rate);
  m_nyquist = static_cast<float>(sample_rate / 2.0);
}

void ReferenceDelay::UpdateCoefficient(float v) {
  // Phrased this way, a NaN also returns here and leaves the previous coefficient in force.
  if (!(v < m_last_cut || v > m_last_cut)) {
    return;
  }
  m_last_cut = v;
  const float t = static_cast<float>(10.0 * v);
  const float u = static_cast<float>(t - 5.0);
  const float p = static_cast<float>(pow(2.0, static_cast<double>(u)));
  const float f = static_cast<float>(440.0 * p);
  const float d1 = static_cast<float>(fabs(static_cast<float>(f - 20.0)));
  const float d2 = static_cast<float>(fabs(static_cast<float>(static_cast<double>(f) - m_nyquist)));
  // The two absolute values clamp f to 20..m_nyquist without a branch. At 44100 Hz, f = 880 gives
  // s = 22930, d2 = 21170 and fc = 880; f = 30000 gives fc = 22050.
  const float s = static_cast<float>(20.0 + m_nyquist + d1);
  const float r = static_cast<float>(static_cast<double>(s) - d2);
  const float fc = static_cast<float>(r * 0.5);
  const float omega = static_cast<float>(static_cast<double>(fc) * m_omega_factor);
  const float cw = static_cast<float>(cos(static_cast<double>(omega)));
  const float g = static_cast<float>(2.0 - cw);
  const float q = static_cast<float>(static_cast<double>(g) * g - 1.0);
  const float root = static_cast<float>(sqrt(static_cast<double>(q)));
  m_filter_coef = static_cast<float>(static_cast<double>(g) - root);
}

void ReferenceDelay::Process(const float *input, const float *modulation, const float *cut,
                             const float *feedback, float *output, int32_t frames) {
  UpdateCoefficient(cut[0]);
  float *const line = m_line.data();
  const int32_t L = m_line_length;
  const double a = m_filter_coef;
  int32_t w = m_write_pos;
  float z = m_filter_state;
  for (int32_t k = 0; k < frames; ++k) {
    // Position 0 is slot w, the oldest sample, so a larger position means a shorter delay. With L
    // = 11025, modulation 0.1 gives about 4410, written 6615 frames ago.
    const float pos = static_cast<float>((0.5 - modulation[k]) * static_cast<float>(L));
    const int32_t i = static_cast<int32_t>(pos);
    int32_t j0;
    int32_t j1;
    if (i < 0) {
      j0 = 0;
      j1 = 1;
    } else if (i >= L) {
      j0 = L - 1;
      j1 = L - 1;
    } else {
      j0 = i;
      // Stopping at L - 1 keeps the newest sample from being blended with the oldest, which
      // follows it in the ring.
      j1 = i + 1 < L - 1 ? i + 1 : L - 1;
    }
    const float frac = static_cast<float>(static_cast<double>(pos) - i);
    const double s0 = line[(j0 + w) % L];
    const double s1 = line[(j1 + w) % L];
    const float y = static_cast<float>(s0 + frac * (s1 - s0));
    output[k] = y;
    z = static_cast<float>((1.0 - a) * y + a * z);
    float x = static_cast<float>(static_cast<double>(z) * feedback[k] + input[k]);
    // Adding and removing the offset rounds values far below it, denormals included, to zero, so a
    // decaying tail ends.
    x = static_cast<float>(static_cast<double>(x) + kFlushOffset);
    x = static_cast<float>(static_cast<double>(x) - kFlushOffset);
    line[w] = x;
    w = (w + 1) % L;
  }
  m_write_pos = w;
  m_filter_state = z;
}

float FilterRecurrence(const float *input, float *output, int32_t frames, float coef, float state) {
  const double a = coef;
  for (int32_t k = 0; k < frames; ++k) {
    state = static_cast<float>((1.0 - a) * input[k] + a * state);
    output[k] = state;
  }
  return state;
}
