// The delay's per-frame loop: read the line, interpolate, send that out,
// low-pass it into the feedback and write the sum with the Input.
#pragma once

#include <stdint.h>

// What the loop carries from frame to frame, and the line it works on.
struct DelayLoop {
  float *line; // length slots, all finite
  int32_t length;
  int32_t write_pos;
  float state; // the low-pass output, always finite
  float coef;  // the low-pass coefficient: in (0, 1], or not a number
};

// The pins' buffers at the first frame to render.
struct DelayStreams {
  const float *input;
  const float *modulation;
  const float *feedback;
  float *output;
};

// Renders `frames` frames, reading position (0.5 - m) * length for
// Modulation m. Frame by frame: read before write, so offset j from the write
// position holds the value written length - j frames ago; interpolate, send
// that out, low-pass it into the feedback and write the sum with the Input.
// A filter output that is not finite is taken as 0, and so is a value to be
// written that is not finite, so that one bad sample cannot spoil the state
// or the line for good.
void RenderDelay(DelayLoop *loop, DelayStreams streams, int32_t frames);
