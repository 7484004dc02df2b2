// One-pole low-pass y[n] = (1 - a) x[n] + a y[n-1], as used on the delay's
// feedback path.
#pragma once

// Coefficient a for the angle omega (1 at the Nyquist bound): a = g - sqrt(g*g - 1)
// with g = 2 - cos(omega).
float OnePoleCoefficient(float omega);

// One step: the new output from the input and the previous output.
inline float OnePoleStep(float coef, float previous, float input) {
  const double a = coef;
  return static_cast<float>((1.0 - a) * input + a * previous);
}
