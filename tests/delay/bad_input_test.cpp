// Values that are not finite on the way through the loop: a filter output
// that is not finite is taken as 0, and so is a value to be written to the
// line, so one bad sample leaves no trace beyond its own frame. At 1000 Hz
// the default 0.25 s gives a line of 250 slots.
#include <math.h>

#include <limits>
#include <string>

#include "tests/delay/echoline_harness.h"
#include "tests/delay/reference_echoline.h"

namespace delaytest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kRate = 1000.0f;
constexpr int32_t kSlots = 250;
constexpr int32_t kFrames = 1600;
// In 64-frame blocks the block from frame 192 writes slots 192 to 249, then
// 0 to 5: the bad frame's write, and that of its echo at frame 502, come
// after the line's end has been passed within a block.
constexpr int32_t kBadFrame = 252;
// Cut 13 V-per-octave units: the pitch overflows and the coefficient is not
// a number. It holds over the first kHighCutFrames frames, then Cut is 0.5.
constexpr float kHighCut = 13.0f;
constexpr int32_t kHighCutFrames = 600;
constexpr int32_t kLateImpulse = 1000;

enum class Fault {
  kInputSample,    // `value` on the Input at kBadFrame
  kOverflowingFed, // Input 1e30 at kBadFrame; Feedback 1e30 when its echo is read
  kHighCut,        // Cut 13 for a while, impulses on the Input before and after
};

struct BadInputCase {
  const char *name;
  Fault fault;
  float value;
  float feedback; // everywhere but where the fault sets it
};

std::ostream &operator<<(std::ostream &os, const BadInputCase &c) { return os << c.name; }

const BadInputCase kCases[] = {
    {"NaNInput_Feedback0", Fault::kInputSample, kNaN, 0.0f},
    {"NaNInput_Feedback05", Fault::kInputSample, kNaN, 0.5f},
    {"PlusInfinityInput_Feedback0", Fault::kInputSample, kInfinity, 0.0f},
    {"PlusInfinityInput_Feedback05", Fault::kInputSample, kInfinity, 0.5f},
    {"MinusInfinityInput_Feedback0", Fault::kInputSample, -kInfinity, 0.0f},
    {"MinusInfinityInput_Feedback05", Fault::kInputSample, -kInfinity, 0.5f},
    {"OverflowingFeedback_Feedback0", Fault::kOverflowingFed, 1e30f, 0.0f},
    {"OverflowingFeedback_Feedback05", Fault::kOverflowingFed, 1e30f, 0.5f},
    {"Cut13ThenHalf_Feedback0", Fault::kHighCut, kHighCut, 0.0f},
    {"Cut13ThenHalf_Feedback05", Fault::kHighCut, kHighCut, 0.5f},
};

// The case's streams; with `clean`, a 0 stands in for the bad value (Cut 0.5
// for Cut 13).
Scenario BadInputScenario(const BadInputCase &c, bool clean) {
  Scenario s;
  s.sample_rate = kRate;
  s.streams = Streams::Constant(kFrames, 0.0f, 0.5f, c.feedback);
  switch (c.fault) {
  case Fault::kInputSample:
    // A sweeping read over a noisy Input.
    for (int32_t k = 0; k < kFrames; ++k) {
      s.streams.input[k] =
          sinf(0.37f * static_cast<float>(k)) * cosf(0.011f * static_cast<float>(k));
      s.streams.modulation[k] = 0.2f * sinf(0.013f * static_cast<float>(k));
    }
    s.streams.input[kBadFrame] = clean ? 0.0f : c.value;
    break;
  case Fault::kOverflowingFed:
    // Modulation 0.5 reads the oldest slot whole: the 1e30 comes out whole
    // kSlots frames later, and there 1e30 times its filtered value overflows.
    for (int32_t k = 0; k < kFrames; ++k) {
      s.streams.input[k] = sinf(0.37f * static_cast<float>(k));
      s.streams.modulation[k] = 0.5f;
    }
    s.streams.input[kBadFrame] = c.value;
    s.streams.input[kBadFrame + kSlots] = 0.0f;
    s.streams.feedback[kBadFrame + kSlots] = clean ? c.feedback : 1e30f;
    break;
  case Fault::kHighCut:
    for (int32_t k = 0; k < kFrames; ++k) {
      s.streams.modulation[k] = 0.5f;
      s.streams.cut[k] = k < kHighCutFrames && !clean ? c.value : 0.5f;
    }
    s.streams.input[10] = 1.0f;
    s.streams.input[kLateImpulse] = 1.0f;
    break;
  }
  return s;
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, OutputStaysFiniteAndTheModuleRecovers) {
  const BadInputCase &c = GetParam();
  const Scenario scenario = BadInputScenario(c, false);
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(static_cast<size_t>(kFrames), out.size());
  for (int32_t k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(isfinite(out[k])) << "frame " << k << ": " << out[k];
  }
  EXPECT_TRUE(SameSignal(RunReference(scenario), out));
  if (c.feedback == 0.0f) {
    EXPECT_TRUE(SameSignal(RunModule(BadInputScenario(c, true)), out));
  }
  if (c.fault == Fault::kHighCut && c.feedback != 0.0f) {
    // With Cut 13 nothing is fed back: the early impulse echoes once.
    EXPECT_EQ(1.0f, out[10 + kSlots]);
    EXPECT_EQ(0.0f, out[10 + 2 * kSlots]);
    // Back at 0.5 the feedback is filtered again: the late impulse echoes
    // whole, then as the low-pass's first output, (1 - a) times 1, halved.
    const float a = RefCoefficient(0.5f, kRate);
    EXPECT_EQ(1.0f, out[kLateImpulse + kSlots]);
    EXPECT_EQ(static_cast<float>(1.0 - a) * 0.5f, out[kLateImpulse + 2 * kSlots]);
  }
}

// A delay of one sample: the bad value's slot is read again on the next
// frame, inside the same block.
TEST(EcholineBadInput, ReadBackWithinTheBlock) {
  Scenario scenario;
  scenario.sample_rate = kRate;
  scenario.streams = Streams::Constant(200, -0.5f, 0.5f, 0.0f);
  for (int32_t k = 0; k < 200; ++k) {
    scenario.streams.input[k] = static_cast<float>(k % 7) / 8.0f;
  }
  Scenario clean = scenario;
  scenario.streams.input[70] = kNaN;
  scenario.streams.input[71] = kInfinity;
  clean.streams.input[70] = 0.0f;
  clean.streams.input[71] = 0.0f;
  const std::vector<float> out = RunModule(scenario);
  EXPECT_EQ(0.0f, out[71]);
  EXPECT_EQ(0.0f, out[72]);
  EXPECT_TRUE(SameSignal(RunModule(clean), out));
  EXPECT_TRUE(SameSignal(RunReference(scenario), out));
}

INSTANTIATE_TEST_SUITE_P(Echoline, BadInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInputCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace delaytest
