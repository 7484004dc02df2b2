/*
 * Computes each frame from its own inputs in double precision, rounding to float once, at the
 * store.
 */
#include "waveshaper/reference_shaper.h"

#include <math.h>

void ShapeEveryFrame(const float *in, const float *shape, const float *limit, float *out,
                     int32_t frames) {
  for (int32_t k = 0; k < frames; ++k) {
    const double a = ((0.1 * shape[k]) * in[k]) * 100.0;
    out[k] = static_cast<float>((tanh(a) * (limit[k] * 10.0)) * 0.1);
  }
}
