// The floor of the delay's loop: the feedback filter's recurrence alone, each
// output rounded to float before the next step needs it.
#pragma once

#include <stdint.h>

// Returns the state after the last frame.
float FilterRecurrence(const float *input, float *output, int32_t frames, float coef, float state);
