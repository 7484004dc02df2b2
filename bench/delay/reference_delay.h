// The delay's per-sample steps written out plainly, as the yardstick for the
// module: every remainder by the line length is taken with %, three per
// sample, and each step rounds where the module's arithmetic rounds.
#pragma once

#include <stdint.h>

#include <vector>

class ReferenceDelay {
public:
  ReferenceDelay(float sample_rate, float max_delay);

  // Renders frames frames; the pointers are at the stretch's first frame.
  void Process(const float *input, const float *modulation, const float *cut, const float *feedback,
               float *output, int32_t frames);

  int32_t length() const { return m_line_length; }

private:
  void UpdateCoefficient(float cut);

  std::vector<float> m_line;
  int32_t m_line_length;
  int32_t m_write_pos;
  float m_omega_factor;
  float m_nyquist;
  float m_last_cut;
  float m_filter_state;
  float m_filter_coef;
};

// The floor of the delay's loop: the feedback filter's recurrence alone, each
// output rounded to float before the next step needs it. Returns the state.
float FilterRecurrence(const float *input, float *output, int32_t frames, float coef, float state);
