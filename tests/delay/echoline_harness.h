// Drives the se_echoline deliverable through its exported `main` with the
// host layer: a scenario of input streams, block sizes and timed pin updates
// goes in, the Output stream comes out.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "tests/support/test_support.h"

namespace delaytest {

// Pin numbers of the delay module.
enum Pin : int32_t {
  kInput = 0,
  kModulation = 1,
  kCut = 2,
  kFeedback = 3,
  kOutput = 4,
  kMaxDelay = 5,
};

// The four input streams, one value per frame; all of the same length.
struct Streams {
  std::vector<float> input;
  std::vector<float> modulation;
  std::vector<float> cut;
  std::vector<float> feedback;

  // frames frames of constant values, Input silent.
  static Streams Constant(int32_t frames, float modulation, float cut, float feedback);
  int32_t frames() const { return static_cast<int32_t>(input.size()); }
};

// A timed pin update: a new "Max Delay (sec)" value, or an update of the
// Modulation pin that only splits the block (audio pins store nothing).
struct PinEvent {
  uint32_t time;
  bool max_delay;
  float seconds;
};

struct Scenario {
  float sample_rate = 44100.0f;
  Streams streams;
  std::vector<int32_t> blocks{64}; // block sizes, repeated until the streams end
  std::vector<int32_t> offsets{0}; // buffer offset of each block, repeated likewise
  std::vector<PinEvent> events;    // in any order; times count from 0 at Open
  float rate_after_open = 0.0f;    // when not 0, the host's sample rate right after Open
};

// The deliverable, loaded once per test program.
const sehost::ModuleLibrary *Echoline();

// A fresh instance opened at the scenario's rate, fed the scenario; returns
// the Output of every frame.
std::vector<float> RunModule(const Scenario &scenario);

// The scenario through the reference, split into stretches where the frame
// splits a block: at the time stamps of the events that fall inside it.
std::vector<float> RunReference(const Scenario &scenario);

// An opened instance with buffers of `frames` frames, for tests that drive
// it step by step.
std::unique_ptr<sehost::Instance> OpenInstance(float sample_rate, int32_t frames);

// The streams with the Input at `frame` set to value.
Streams ImpulseAt(Streams streams, int32_t frame, float value = 1.0f);

// Frames whose Output is not +0 or -0, with their values.
struct Sample {
  int32_t frame;
  float value;
};
std::vector<Sample> NonZero(const std::vector<float> &signal);

// Compares bit for bit, reading every not-a-number as equal to any other.
::testing::AssertionResult SameSignal(const std::vector<float> &expected,
                                      const std::vector<float> &actual);

} // namespace delaytest
