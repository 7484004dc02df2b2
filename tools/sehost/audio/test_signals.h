// Test signals that sehost makes itself, so that a demo needs no sample file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sehost {

struct SignalRequest {
  std::string kind; // "pluck", "hits", "sine" or "ramp"
  double sample_rate = 44100.0;
  double seconds = 3.0;
  double frequency = 220.0; // pluck: the first note; sine: the tone
  double amplitude = 0.5;   // pins' scale: 0.5 is 5 V
  double from = 0.0;        // ramp
  double to = 1.0;
};

// Signals are made whole in memory: at most 2^25 frames (12 minutes at
// 44100 Hz, 128 MiB).
constexpr int64_t kMaxSignalFrames = int64_t(1) << 25;

// Kinds for the help text.
const char *SignalKinds();

bool MakeSignal(const SignalRequest &request, std::vector<float> *samples, std::string *error);

} // namespace sehost
