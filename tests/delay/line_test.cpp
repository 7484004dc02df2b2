// The line through its impulse responses: where the read position lands,
// how long the line is for a Max Delay value, and what a change of it does.
#include <math.h>

#include <algorithm>
#include <limits>
#include <string>

#include "tests/delay/echoline_harness.h"
#include "tests/delay/reference_echoline.h"

namespace delaytest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int32_t kImpulseFrame = 7;

// Modulation 0.51 at L = 25: position (0.5 - 0.51) * 25, just above -0.25.
const float kFrac051 = (float)((0.5 - (double)0.51f) * 25.0);

struct ImpulseCase {
  const char *name;
  float sample_rate;
  float max_delay;
  float modulation;
  std::vector<Sample> echo; // frames after the impulse, values
};

std::ostream &operator<<(std::ostream &os, const ImpulseCase &c) { return os << c.name; }

// Feedback 0: the Output is the read of the line and nothing else.
const ImpulseCase kImpulseCases[] = {
    // L = 25, position 12.5: half from either neighbour.
    {"L25_Modulation0", 100.0f, 0.25f, 0.0f, {{12, 0.5f}, {13, 0.5f}}},
    // Position 25 lies past the line: the newest slot, one frame late.
    {"L25_ModulationMinusHalf", 100.0f, 0.25f, -0.5f, {{1, 1.0f}}},
    // Positions just under 25 (truncated to 24): both reads take the newest
    // slot, so nothing of the oldest leaks in.
    {"L25_JustAboveMinusHalf", 100.0f, 0.25f, -0.49999994f, {{1, 1.0f}}},
    {"L25_ModulationMinus048", 100.0f, 0.25f, -0.48f, {{1, 1.0f}}},
    // Position 0: the oldest slot, L frames late.
    {"L25_ModulationPlusHalf", 100.0f, 0.25f, 0.5f, {{25, 1.0f}}},
    // Position below 0: slots 0 and 1 with a negative fraction, so the
    // Output extrapolates past the oldest slot: s0 + frac (s1 - s0).
    {"L25_AbovePlusHalf", 100.0f, 0.25f, 0.51f, {{24, kFrac051}, {25, (float)(1.0 - kFrac051)}}},
    // L = 4 (128 Hz, 1/32 s), position -0.25: slots 0 and 1 with fraction
    // -0.25, i.e. 1.25 s0 - 0.25 s1.
    {"L4_AbovePlusHalf", 128.0f, 0.03125f, 0.5625f, {{3, -0.25f}, {4, 1.25f}}},
    // One slot: the previous frame's Input, whatever the Modulation.
    {"MaxDelay0", 100.0f, 0.0f, 0.0f, {{1, 1.0f}}},
    {"MaxDelay0_FarAbove", 100.0f, 0.0f, 3.0f, {{1, 1.0f}}},
    {"MaxDelay0_FarBelow", 100.0f, 0.0f, -3.0f, {{1, 1.0f}}},
    {"MaxDelayNegative", 100.0f, -2.0f, 0.25f, {{1, 1.0f}}},
    {"MaxDelayUnderOneFrame", 100.0f, 0.009f, 0.5f, {{1, 1.0f}}},
    // Ten and more seconds: ten times the rate, L = 1000 at 100 Hz.
    {"MaxDelay10", 100.0f, 10.0f, 0.5f, {{1000, 1.0f}}},
    {"MaxDelay12", 100.0f, 12.0f, 0.5f, {{1000, 1.0f}}},
    {"MaxDelayHuge", 100.0f, 1e30f, 0.5f, {{1000, 1.0f}}},
    // The test is against ten times the rate, the cap its whole part's.
    {"Rate100p5_MaxDelay10", 100.5f, 10.0f, 0.5f, {{1005, 1.0f}}},
    {"Rate100p5_MaxDelay12", 100.5f, 12.0f, 0.5f, {{1000, 1.0f}}},
    // Not a number, or infinite: one slot, or the cap.
    {"MaxDelayNaN", 100.0f, kNaN, 0.5f, {{1, 1.0f}}},
    {"MaxDelayInfinite", 100.0f, kInfinity, 0.5f, {{1000, 1.0f}}},
    {"MaxDelayMinusInfinite", 100.0f, -kInfinity, 0.5f, {{1, 1.0f}}},
    // Under 1 Hz the cap would be no slot at all; it stays one slot.
    {"RateHalfHertz", 0.5f, 100.0f, 0.5f, {{1, 1.0f}}},
    // Ten times an absurd rate passes any 32-bit count, and a line of 1e9
    // floats is more than a 32-bit process can hold: one slot.
    {"RateAbsurd", 3e9f, 1.0f, 0.5f, {{1, 1.0f}}},
    {"LineTooLongToAllocate", 1e8f, 10.0f, 0.5f, {{1, 1.0f}}},
};

class ImpulseResponse : public ::testing::TestWithParam<ImpulseCase> {};

TEST_P(ImpulseResponse, EchoesWhereTheReadPositionFalls) {
  const ImpulseCase &c = GetParam();
  Scenario scenario;
  scenario.sample_rate = c.sample_rate;
  scenario.streams = ImpulseAt(Streams::Constant(1200, c.modulation, 1.0f, 0.0f), kImpulseFrame);
  scenario.blocks = {100};
  scenario.events = {{0, true, c.max_delay}};
  const std::vector<Sample> found = NonZero(RunModule(scenario));
  ASSERT_EQ(c.echo.size(), found.size());
  for (size_t n = 0; n < found.size(); ++n) {
    EXPECT_EQ(kImpulseFrame + c.echo[n].frame, found[n].frame);
    EXPECT_EQ(c.echo[n].value, found[n].value) << "at frame " << found[n].frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Echoline, ImpulseResponse, ::testing::ValuesIn(kImpulseCases),
                         [](const ::testing::TestParamInfo<ImpulseCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(EcholineLine, OpenSizesTheLineFromThePinDefault) {
  // No update of "Max Delay (sec)" at all: 0.25 s, 25 slots at 100 Hz.
  Scenario scenario;
  scenario.sample_rate = 100.0f;
  scenario.streams = ImpulseAt(Streams::Constant(60, 0.5f, 1.0f, 0.0f), 3);
  const std::vector<Sample> found = NonZero(RunModule(scenario));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(3 + 25, found[0].frame);
}

struct ResizeCase {
  float max_delay;
  int32_t length; // slots at 100 Hz
};

class MaxDelayChange : public ::testing::TestWithParam<ResizeCase> {};

// With Modulation +0.5 the delay is the line length. A steady Input of 1 and
// Feedback 0.5 fill the line and the filter; the change clears the line but
// not the filter, and the Output is 0 until the new length has passed.
TEST_P(MaxDelayChange, SilenceUntilTheNewDelayHasPassed) {
  const ResizeCase &c = GetParam();
  constexpr uint32_t kChange = 70; // inside a block of 32 frames
  Scenario scenario;
  scenario.sample_rate = 100.0f;
  scenario.streams = Streams::Constant(200, 0.5f, 0.3f, 0.5f);
  scenario.streams.input.assign(200, 1.0f);
  scenario.blocks = {32};
  scenario.events = {{kChange, true, c.max_delay}};
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(200u, out.size());
  EXPECT_NE(0.0f, out[kChange - 1]);
  for (int32_t k = 0; k < c.length; ++k) {
    EXPECT_EQ(0.0f, out[kChange + k]) << "frame " << kChange + k;
  }
  EXPECT_NE(0.0f, out[kChange + c.length]);
  EXPECT_TRUE(SameSignal(RunReference(scenario), out));
}

INSTANTIATE_TEST_SUITE_P(Echoline, MaxDelayChange,
                         ::testing::Values(ResizeCase{0.1f, 10}, ResizeCase{0.5f, 50},
                                           ResizeCase{0.0f, 1}, ResizeCase{0.25f, 25}));

// Read positions at L = 25 slots (100 Hz, 0.25 s).
constexpr int32_t kWildSlots = 25;

float PositionAt25Slots(float modulation) {
  return (float)((0.5 - (double)modulation) * (double)kWildSlots);
}

// The Modulation values next to each end of the int32_t range of read
// positions: the one whose position is the first float past the end, and its
// neighbour toward the range (found from the formula's inverse).
float ModulationReading(float position) {
  float m = (float)(0.5 - (double)position / kWildSlots);
  for (int n = 0; n < 32; ++n) {
    m = nextafterf(m, -kInfinity);
  }
  for (int n = 0; n < 64; ++n, m = nextafterf(m, kInfinity)) {
    if (PositionAt25Slots(m) == position) {
      return m;
    }
  }
  return kNaN;
}
const float kFirstPastTheTop = ModulationReading(2147483648.0f); // position 2^31
const float kLastInsideTheTop = nextafterf(kFirstPastTheTop, kInfinity);
const float kFirstPastTheBottom = ModulationReading(nextafterf(-2147483648.0f, -kInfinity));
const float kLastInsideTheBottom = nextafterf(kFirstPastTheBottom, -kInfinity);

// Which slot a position reads whole.
enum class Slot { kNewest, kOldest };
// Where the position lies.
enum class Range { kNotANumber, kAbove, kInside, kBelow };

struct WildCase {
  const char *name;
  float modulation;
  Range range;
  Slot slot;
};

std::ostream &operator<<(std::ostream &os, const WildCase &c) { return os << c.name; }

// A read position that is not a number reads as position 0; one above the
// int32_t range reads the newest slot whole, as any position past the line
// does, and one below it the oldest slot whole.
const WildCase kWildCases[] = {
    {"NaN", kNaN, Range::kNotANumber, Slot::kOldest},
    {"PlusInfinity", kInfinity, Range::kBelow, Slot::kOldest},
    {"MinusInfinity", -kInfinity, Range::kAbove, Slot::kNewest},
    {"PositionOverflowsToInfinity", -3e38f, Range::kAbove, Slot::kNewest},
    {"Plus1e30", 1e30f, Range::kBelow, Slot::kOldest},
    {"Minus1e30", -1e30f, Range::kAbove, Slot::kNewest},
    {"JustPastTheTop", -1e8f, Range::kAbove, Slot::kNewest}, // 2.5e9
    {"FirstPastTheTop", kFirstPastTheTop, Range::kAbove, Slot::kNewest},
    {"LastInsideTheTop", kLastInsideTheTop, Range::kInside, Slot::kNewest},
    {"LastInsideTheBottom", kLastInsideTheBottom, Range::kInside, Slot::kOldest},
    {"FirstPastTheBottom", kFirstPastTheBottom, Range::kBelow, Slot::kOldest},
};

class WildPosition : public ::testing::TestWithParam<WildCase> {};

TEST_P(WildPosition, ReadsOneSlotWhole) {
  const WildCase &c = GetParam();
  const float position = PositionAt25Slots(c.modulation);
  const Range range = isnan(position)             ? Range::kNotANumber
                      : position >= 2147483648.0f ? Range::kAbove
                      : position < -2147483648.0f ? Range::kBelow
                                                  : Range::kInside;
  ASSERT_EQ(c.range, range) << "Modulation " << c.modulation << ", position " << position;
  constexpr int32_t kFrames = 120;
  constexpr int32_t kWild = 60; // after the line has filled
  Scenario scenario;
  scenario.sample_rate = 100.0f;
  scenario.streams = Streams::Constant(kFrames, 0.0f, 0.5f, 0.0f);
  // Distinct slots, so that any weight on a neighbour shows.
  for (int32_t k = 0; k < kFrames; ++k) {
    scenario.streams.input[k] = static_cast<float>(k + 1) / 128.0f;
  }
  scenario.streams.modulation[kWild] = c.modulation;
  scenario.blocks = {16};
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(static_cast<size_t>(kFrames), out.size());
  // With Feedback 0 the newest slot holds the previous frame's Input, the
  // oldest that of kWildSlots frames ago.
  const int32_t written = c.slot == Slot::kNewest ? kWild - 1 : kWild - kWildSlots;
  EXPECT_EQ(scenario.streams.input[written], out[kWild]);
  EXPECT_TRUE(SameSignal(RunReference(scenario), out));
}

INSTANTIATE_TEST_SUITE_P(Echoline, WildPosition, ::testing::ValuesIn(kWildCases),
                         [](const ::testing::TestParamInfo<WildCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(EcholineLine, WildPositionWithDistinctSlotsFollowsTheFormula) {
  // Over a line of distinct values: inside the int32_t range
  // the position's arithmetic holds (a position below 0 extrapolates), and
  // outside it one slot is read whole.
  Scenario scenario;
  scenario.sample_rate = 100.0f;
  scenario.streams = Streams::Constant(200, 0.5f, 1.0f, 0.0f);
  for (int32_t k = 0; k < 200; ++k) {
    scenario.streams.input[k] = static_cast<float>(k % 17) / 16.0f;
  }
  for (int32_t k = 40; k < 200; k += 9) {
    const float wild[] = {1e30f, -1e30f, 1e9f, -1e9f, 3e7f, -3e7f};
    scenario.streams.modulation[k] = wild[(k / 9) % 6];
  }
  EXPECT_TRUE(SameSignal(RunReference(scenario), RunModule(scenario)));
}

// A new sample rate reaches the line when it is next sized; the filter keeps
// the bound and factor of the rate at Open.
TEST(EcholineLine, RateChangeAfterOpenActsOnTheNextSizing) {
  constexpr float kCut = 0.1f; // 27.5 Hz, below both bounds
  Scenario scenario;
  scenario.sample_rate = 100.0f;
  scenario.rate_after_open = 200.0f;
  scenario.streams = ImpulseAt(Streams::Constant(160, 0.5f, kCut, 1.0f), 0);
  scenario.events = {{0, true, 0.25f}}; // 50 slots at 200 Hz
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(160u, out.size());
  EXPECT_EQ(1.0f, out[50]);
  const float a = RefCoefficientFor(kCut, 50.0f, 0.02f); // the bound and factor of 100 Hz
  EXPECT_NE(setest::Bits(a), setest::Bits(RefCoefficient(kCut, 200.0f)));
  EXPECT_EQ(setest::Bits((float)(1.0 - (double)a)), setest::Bits(out[100]));
  EXPECT_TRUE(SameSignal(RunReference(scenario), out));
}

// A second Open without a Close builds everything afresh: the line from the
// rate of that moment, cleared; the filter state and coefficient at 0.
TEST(EcholineLine, SecondOpenStartsAfresh) {
  std::unique_ptr<sehost::Instance> instance = OpenInstance(100.0f, 160);
  ASSERT_TRUE(instance);
  std::fill(instance->Buffer(kModulation), instance->Buffer(kModulation) + 160, 0.5f);
  std::fill(instance->Buffer(kCut), instance->Buffer(kCut) + 160, 0.3f);
  std::fill(instance->Buffer(kFeedback), instance->Buffer(kFeedback) + 160, 1.0f);
  std::fill(instance->Buffer(kInput), instance->Buffer(kInput) + 160, 0.5f);
  instance->Process(0, 160); // line, filter state and coefficient all in use

  instance->clear_calls();
  instance->SetSampleRate(200.0f);
  instance->Open();
  EXPECT_EQ(1u, setest::CallsOf(*instance, HostPinStatus).size());
  std::fill(instance->Buffer(kCut), instance->Buffer(kCut) + 160, 1.0f);
  std::fill(instance->Buffer(kInput), instance->Buffer(kInput) + 160, 0.0f);
  instance->Buffer(kInput)[0] = 1.0f;
  instance->Process(0, 160);
  const float *out = instance->Buffer(kOutput);
  // 0.25 s at 200 Hz: 50 slots, nothing left of the first run, and Cut 1.0
  // right after Open leaves the echo unfiltered.
  for (int32_t k = 0; k < 160; ++k) {
    const float expected = k == 50 || k == 100 || k == 150 ? 1.0f : 0.0f;
    ASSERT_EQ(expected, out[k]) << "frame " << k;
  }
}

} // namespace
} // namespace delaytest
