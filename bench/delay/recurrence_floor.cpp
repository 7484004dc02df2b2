/*
 * Smooths a signal with a one-pole low-pass, the state passing between calls through argument and
 * return.
 */
#include "delay/recurrence_floor.h"

float FilterRecurrence(const float *input, float *output, int32_t frames, float coef, float state) {
  const double a = coef;
  for (int32_t k = 0; k < frames; ++k) {
    state = static_cast<float>((1.0 - a) * input[k] + a * state);
    output[k] = state;
  }
  return state;
}
