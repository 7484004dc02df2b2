// The low-pass on the feedback path, seen through the fed-back signal, and
// the flush of tiny values on their way into the line.
#include <math.h>

#include <limits>
#include <random>
#include <string>

#include "tests/delay/echoline_harness.h"
#include "tests/delay/reference_echoline.h"

namespace delaytest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Modulation +0.5 makes the delay the line length L. With Feedback 1 an
// impulse comes out unfiltered after L frames; the low-pass turns it into
// (1 - a), a (1 - a), ... which comes out L frames later again.
struct CoefficientCase {
  const char *name;
  float sample_rate;
  float first_cut;   // Cut of the first blocks, before the impulse
  float cut;         // Cut from then on
  float stated_coef; // the coefficient's approximate value; < 0: not given
};

std::ostream &operator<<(std::ostream &os, const CoefficientCase &c) { return os << c.name; }

const CoefficientCase kCoefficientCases[] = {
    // 13.75 Hz, raised to 20 Hz.
    {"Cut0", 44100.0f, 1.0f, 0.0f, 0.999f},
    {"Cut0p5_440Hz", 44100.0f, 1.0f, 0.5f, 0.980f},
    // 1.0 after another value: 440 * 2^5 Hz.
    {"Cut1_AfterAChange", 44100.0f, 0.5f, 1.0f, 0.539f},
    // Right after Open at 1.0: the coefficient stays 0, nothing is filtered.
    {"Cut1_FromOpen", 44100.0f, 1.0f, 1.0f, 0.0f},
    // From the Nyquist bound up, omega = 1 at any rate.
    {"Nyquist_44100", 44100.0f, 1.0f, 1.2f, 0.396f},
    {"Nyquist_96000", 96000.0f, 1.0f, 1.5f, 0.396f},
    {"Nyquist_8000", 8000.0f, 1.0f, 0.875f, 0.396f},
    // A Cut that is not a number keeps the last coefficient.
    {"NaNKeepsTheLast", 44100.0f, 0.5f, kNaN, 0.980f},
};

class Coefficient : public ::testing::TestWithParam<CoefficientCase> {};

TEST_P(Coefficient, ShapesTheFedBackEcho) {
  const CoefficientCase &c = GetParam();
  const float max_delay = 100.0f / c.sample_rate;
  const int32_t L = RefLineLength(c.sample_rate, max_delay);
  constexpr int32_t kImpulse = 64; // after the first two blocks
  Scenario scenario;
  scenario.sample_rate = c.sample_rate;
  scenario.streams = Streams::Constant(kImpulse + 2 * L + 4, 0.5f, c.cut, 1.0f);
  std::fill(scenario.streams.cut.begin(), scenario.streams.cut.begin() + kImpulse, c.first_cut);
  scenario.streams = ImpulseAt(scenario.streams, kImpulse);
  scenario.blocks = {32};
  scenario.events = {{0, true, max_delay}};
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(scenario.streams.input.size(), out.size());

  const float a = isnan(c.cut) ? RefCoefficient(c.first_cut, c.sample_rate)
                  : c.first_cut == 1.0f && c.cut == 1.0f ? 0.0f
                                                         : RefCoefficient(c.cut, c.sample_rate);
  if (c.stated_coef >= 0.0f) {
    EXPECT_NEAR(c.stated_coef, a, 0.0006) << "the transcription against the stated value";
  }
  EXPECT_EQ(1.0f, out[kImpulse + L]) << "the first echo is not filtered";
  const float head = (float)(1.0 - (double)a);
  const float tail = (float)((double)a * (double)head);
  EXPECT_EQ(setest::Bits(head), setest::Bits(out[kImpulse + 2 * L])) << out[kImpulse + 2 * L];
  EXPECT_EQ(setest::Bits(tail), setest::Bits(out[kImpulse + 2 * L + 1]))
      << out[kImpulse + 2 * L + 1];
  EXPECT_TRUE(SameSignal(RunReference(scenario), out));
}

INSTANTIATE_TEST_SUITE_P(Echoline, Coefficient, ::testing::ValuesIn(kCoefficientCases),
                         [](const ::testing::TestParamInfo<CoefficientCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(EcholineFilter, CutSteps) {
  // Cut 0 is 13.75 Hz, raised to the 20 Hz floor; Cut 0.5 is 440 Hz; Cut 1
  // is 440 * 32 Hz; far above, the Nyquist bound.
  EXPECT_EQ(13.75f, RefVoltsToHz(0.0f));
  EXPECT_EQ(20.0f, RefClampFloat(13.75f, 20.0f, 22050.0f));
  EXPECT_EQ(440.0f, RefVoltsToHz(0.5f));
  EXPECT_EQ(14080.0f, RefVoltsToHz(1.0f));
  EXPECT_EQ(22050.0f, RefClampFloat(RefVoltsToHz(1.2f), 20.0f, 22050.0f));
  // The bound gives the same coefficient at every rate.
  EXPECT_EQ(setest::Bits(RefCoefficient(1.2f, 44100.0f)),
            setest::Bits(RefCoefficient(1.5f, 96000.0f)));
}

// The Cut value at a stretch's first frame sets the coefficient for the whole
// stretch: a change inside it acts from the next block, or from the next event
// that splits the block.
struct StretchCase {
  const char *name;
  bool split_by_event;
  int32_t switch_frame; // first frame rendered with the new coefficient
};

std::ostream &operator<<(std::ostream &os, const StretchCase &c) { return os << c.name; }

class CutTiming : public ::testing::TestWithParam<StretchCase> {};

TEST_P(CutTiming, ChangeActsFromTheNextStretch) {
  const StretchCase &c = GetParam();
  constexpr float kRate = 44100.0f;
  constexpr float kMaxDelay = 0.002f; // 88 slots
  const int32_t L = RefLineLength(kRate, kMaxDelay);
  ASSERT_EQ(88, L);
  constexpr int32_t kChange = 100; // inside the block of frames 96 to 127
  constexpr int32_t kMarker = 112; // an event inside that block
  constexpr float kFirst = 0.5f;
  constexpr float kSecond = 0.7f;
  Scenario scenario;
  scenario.sample_rate = kRate;
  scenario.streams = ImpulseAt(Streams::Constant(2 * L + 80, 0.5f, kFirst, 1.0f), 0);
  std::fill(scenario.streams.cut.begin() + kChange, scenario.streams.cut.end(), kSecond);
  scenario.blocks = {32};
  scenario.events = {{0, true, kMaxDelay}};
  if (c.split_by_event) {
    scenario.events.push_back({kMarker, false, 0.0f});
  }
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(static_cast<size_t>(2 * L + 80), out.size());

  // Filter output at frame t comes out at t + L; between the echoes its
  // input is 0, so each value is the coefficient times the one before.
  const double first = RefCoefficient(kFirst, kRate);
  const double second = RefCoefficient(kSecond, kRate);
  float state = (float)(1.0 - first); // frame L: the first echo through the filter
  for (int32_t t = L; t < 2 * L - 8 && t + L < static_cast<int32_t>(out.size()); ++t) {
    if (t > L) {
      state = (float)((t < c.switch_frame ? first : second) * (double)state);
    }
    ASSERT_EQ(setest::Bits(state), setest::Bits(out[t + L])) << "filter output of frame " << t;
  }
  EXPECT_TRUE(SameSignal(RunReference(scenario), out));
}

INSTANTIATE_TEST_SUITE_P(Echoline, CutTiming,
                         ::testing::Values(StretchCase{"NextBlock", false, 128},
                                           StretchCase{"NextEvent", true, 112}),
                         [](const ::testing::TestParamInfo<StretchCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(EcholineFilter, NoEffectOnTheOutputWithoutFeedback) {
  // Feedback 0: a pure delay of L frames at Modulation +0.5, whatever Cut does.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> signal(-1.0f, 1.0f), cut(-0.5f, 1.5f);
  Scenario scenario;
  scenario.sample_rate = 1000.0f;
  scenario.streams = Streams::Constant(600, 0.5f, 0.0f, 0.0f);
  for (int32_t k = 0; k < 600; ++k) {
    scenario.streams.input[k] = signal(random);
    scenario.streams.cut[k] = cut(random);
  }
  scenario.blocks = {13, 40, 7};
  scenario.events = {{0, true, 0.1f}}; // 100 slots
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(600u, out.size());
  for (int32_t k = 0; k < 600; ++k) {
    ASSERT_EQ(k < 100 ? 0.0f : scenario.streams.input[k - 100], out[k]) << "frame " << k;
  }
}

// The flush adds and removes the float nearest 1e-18, whose spacing is 2^-83
// (about 1.03e-25): a magnitude below half of it (about 5.2e-26) is written
// as 0, one above it as a whole multiple of the spacing.
TEST(EcholineFlush, TinyValuesOnTheirWayIntoTheLine) {
  const float kSpacing = ldexpf(1.0f, -83);
  const float values[] = {5.0e-26f, -5.0e-26f, 5.1e-26f, 5.3e-26f, -5.3e-26f,
                          1.5e-25f, -1.5e-25f, 3.0e-24f, 1e-30f,   1e-40f,
                          -1e-40f,  1e-20f,    1e-10f,   0.5f,     -1.0f};
  constexpr int32_t kCount = sizeof values / sizeof values[0];
  Scenario scenario;
  scenario.sample_rate = 100.0f; // 25 slots
  scenario.streams = Streams::Constant(kCount + 25, 0.5f, 1.0f, 0.0f);
  std::copy(values, values + kCount, scenario.streams.input.begin());
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(static_cast<size_t>(kCount + 25), out.size());
  for (int32_t k = 0; k < kCount; ++k) {
    const float v = values[k];
    const float written = out[k + 25];
    SCOPED_TRACE(v);
    EXPECT_EQ(setest::Bits(RefFlushDenormal(v)), setest::Bits(written)) << written;
    if (fabsf(v) < 5.16e-26f) {
      EXPECT_EQ(0.0f, written);
    } else if (fabsf(v) < 1e-22f) {
      EXPECT_NE(0.0f, written);
      const float multiple = written / kSpacing;
      EXPECT_EQ(multiple, truncf(multiple));
    } else if (fabsf(v) > 1e-10f) {
      EXPECT_EQ(v, written);
    }
  }
}

} // namespace
} // namespace delaytest
