// The wave shaper's curve, transcribed from its description rather than from
// the module: Limit x tanh(10 x Shape x In), with Shape and Limit in volts
// over ten (0.1 and 10.0 as the description writes them), the products in
// double and one rounding to float at the end. The one reference of the
// module: its tests, sehost's tests and the bench use it.
#pragma once

#include <math.h>
#include <stdint.h>

namespace sereference {

inline float ShapedSample(float in, float shape, float limit) {
  const double a = ((0.1 * shape) * in) * 100.0;
  return static_cast<float>((tanh(a) * (limit * 10.0)) * 0.1);
}

// The curve on every frame, with no cache: the bench's yardstick for the
// module, which evaluates it only when an input changes.
inline void ShapeEveryFrame(const float *in, const float *shape, const float *limit, float *out,
                            int32_t frames) {
  for (int32_t k = 0; k < frames; ++k) {
    out[k] = ShapedSample(in[k], shape[k], limit[k]);
  }
}

} // namespace sereference
