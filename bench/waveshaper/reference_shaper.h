// The wave-shaper's curve evaluated on every frame, without any cache: the
// yardstick for the module, which evaluates it only when an input changes.
#pragma once

#include <stdint.h>

// out[k] = Limit x tanh(10 x Shape x In), with the module's steps and roundings.
void ShapeEveryFrame(const float *in, const float *shape, const float *limit, float *out,
                     int32_t frames);
