/*
 * Derives the feedback low-pass's coefficient from its corner angle.
 */
#include "one_pole.h"

#include <math.h>

float OnePoleCoefficient(float omega) {
  const float cosine = static_cast<float>(cos(static_cast<double>(omega)));
  const float g = static_cast<float>(2.0 - cosine);
  // The cosine is at most 1, so g is at least 1 and the root's operand cannot go negative.
  const float g_squared_less_one = static_cast<float>(static_cast<double>(g) * g - 1.0);
  const float root = static_cast<float>(sqrt(static_cast<double>(g_squared_less_one)));
  return static_cast<float>(static_cast<double>(g) - root);
}
