// An impulse through the delay at 44100 Hz, Max Delay 0.5 s, Modulation 0,
// Feedback 0.5, Cut 0.5: an echo every 11025 frames, each one quieter and
// duller than the one before.
#include <math.h>

#include "tests/delay/echoline_harness.h"
#include "tests/delay/reference_echoline.h"

namespace delaytest {
namespace {

struct EchoMeasure {
  int32_t first_frame = -1; // first non-zero frame of the window
  double peak = 0.0;
  double energy = 0.0;
  double brightness = 0.0; // energy of the first difference over the energy
};

EchoMeasure Measure(const std::vector<float> &out, int32_t begin, int32_t end) {
  EchoMeasure m;
  double difference = 0.0;
  double previous = 0.0;
  for (int32_t k = begin; k < end; ++k) {
    const double v = out[k];
    if (m.first_frame < 0 && v != 0.0) {
      m.first_frame = k;
    }
    m.peak = fmax(m.peak, fabs(v));
    m.energy += v * v;
    difference += (v - previous) * (v - previous);
    previous = v;
  }
  m.brightness = m.energy > 0.0 ? difference / m.energy : 0.0;
  return m;
}

TEST(EcholineEchoes, EachEchoQuieterAndDullerThanTheLast) {
  constexpr int32_t kSpacing = 11025; // (0.5 + 0) * 22050 slots
  constexpr int32_t kEchoes = 6;
  Scenario scenario;
  scenario.sample_rate = 44100.0f;
  scenario.streams = ImpulseAt(Streams::Constant((kEchoes + 1) * kSpacing, 0.0f, 0.5f, 0.5f), 0);
  scenario.blocks = {512};
  scenario.events = {{0, true, 0.5f}};
  const std::vector<float> out = RunModule(scenario);
  ASSERT_EQ(static_cast<size_t>((kEchoes + 1) * kSpacing), out.size());

  EXPECT_EQ(-1, Measure(out, 0, kSpacing).first_frame) << "nothing before the first echo";
  const EchoMeasure first = Measure(out, kSpacing, 2 * kSpacing);
  EXPECT_EQ(kSpacing, first.first_frame);
  EXPECT_EQ(1.0f, out[kSpacing]) << "the first echo is the impulse itself";
  EXPECT_EQ(1.0, first.energy);

  EchoMeasure last = first;
  for (int32_t n = 2; n <= kEchoes; ++n) {
    SCOPED_TRACE(n);
    const EchoMeasure echo = Measure(out, n * kSpacing, (n + 1) * kSpacing);
    EXPECT_EQ(n * kSpacing, echo.first_frame);
    EXPECT_LT(echo.peak, last.peak);
    EXPECT_LT(echo.energy, last.energy);
    EXPECT_LT(echo.brightness, last.brightness);
    last = echo;
  }
  EXPECT_TRUE(SameSignal(RunReference(scenario), out));
}

} // namespace
} // namespace delaytest
