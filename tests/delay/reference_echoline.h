// The delay module's steps transcribed plainly, for expected values: every
// sum and product in double, rounded to float where a step stores, three
// remainders per frame. Includes the bounds on line length and read position,
// and the two rules for values that are not finite: a filter output that is
// not finite is taken as 0, and so is a value to be written to the line.
// The one reference of the module: its tests and the bench use it.
#pragma once

#include <stdint.h>

#include <vector>

namespace delaytest {

// The single steps, for tests that check one of them.
float RefVoltsToHz(float v);
float RefClampFloat(float f, float low, float high);
// Cut value to low-pass coefficient, with the bound and factor fixed at Open.
float RefCoefficientFor(float cut, float nyquist, float omega_factor);
float RefCoefficient(float cut, float sample_rate);
float RefFlushDenormal(float x);
int32_t RefLineLength(float sample_rate, float max_delay);

class ReferenceEcholine {
public:
  explicit ReferenceEcholine(float sample_rate) : fs_(sample_rate) {}
  void Open();
  void SetMaxDelay(float seconds);
  // Read again only when the line is next sized, and at the next Open.
  void SetSampleRate(float sample_rate) { fs_ = sample_rate; }
  // One stretch: a call of the module's process routine.
  void Process(const float *in, const float *mod, const float *cut, const float *fb, float *out,
               int32_t frames);
  // The line's length in slots.
  int32_t length() const { return length_; }

private:
  void AllocateLine();

  float fs_;
  float max_delay_ = 0.25f;
  std::vector<float> line_;
  int32_t write_pos_ = 0;
  int32_t length_ = 1;
  float omega_factor_ = 0.0f;
  float nyquist_ = 0.0f;
  float last_cut_ = 1.0f;
  float state_ = 0.0f;
  float coef_ = 0.0f;
};

} // namespace delaytest
