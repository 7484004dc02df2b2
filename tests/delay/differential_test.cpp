// The module against the plain transcription of its steps, on random input:
// random block sizes and buffer offsets, random Max Delay changes and other
// events inside blocks, several seeds. The two agree bit for bit on both
// targets. On windows-x86 the C library's cos and pow could differ from the
// ones on linux-x86, but the transcription calls them at run time from the
// same C runtime as the module, so even there no ulp of difference is allowed.
#include <math.h>

#include <algorithm>
#include <limits>
#include <random>

#include "tests/delay/echoline_harness.h"
#include "tests/delay/reference_echoline.h"

namespace delaytest {
namespace {

class Randomised : public ::testing::TestWithParam<uint32_t> {};

// Piecewise: runs of constant, smooth and noisy values.
std::vector<float> RandomModulation(std::mt19937 &random, int32_t frames) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<int32_t> run(1, 900);
  const float exact[] = {0.0f, 0.5f, -0.5f, 0.25f, -0.49999994f, 0.5000001f, 0.75f, -0.75f};
  std::vector<float> m(frames);
  for (int32_t k = 0; k < frames;) {
    const int32_t end = std::min(frames, k + run(random));
    const float kind = unit(random);
    const float level = 1.5f * unit(random) - 0.75f;
    const float depth = 0.5f * unit(random);
    const float rate = 0.05f * unit(random);
    for (; k < end; ++k) {
      if (kind < 0.2f) {
        m[k] = exact[k % 8];
      } else if (kind < 0.5f) {
        m[k] = level + depth * sinf(rate * static_cast<float>(k));
      } else if (kind < 0.95f) {
        m[k] = 1.4f * unit(random) - 0.7f;
      } else {
        const float wild[] = {1e9f, -1e9f, 3e7f, -4e8f};
        m[k] = unit(random) < 0.02f ? wild[k % 4] : level;
      }
    }
  }
  return m;
}

// Runs of constant values drawn from a table and a range.
std::vector<float> RandomSteps(std::mt19937 &random, int32_t frames,
                               const std::vector<float> &table, float low, float high) {
  std::uniform_real_distribution<float> value(low, high);
  std::uniform_int_distribution<int32_t> run(1, 600);
  std::uniform_int_distribution<size_t> pick(0, table.size());
  std::vector<float> s(frames);
  for (int32_t k = 0; k < frames;) {
    const int32_t end = std::min(frames, k + run(random));
    const size_t p = pick(random);
    const float v = p < table.size() ? table[p] : value(random);
    for (; k < end; ++k) {
      s[k] = v;
    }
  }
  return s;
}

Scenario RandomScenario(uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float rates[] = {1000.0f, 8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f};
  constexpr int32_t kFrames = 24000;
  Scenario s;
  s.sample_rate = rates[seed % 6];
  s.streams.input.resize(kFrames);
  // Now and then a denormal-sized value, and rarely one that is not finite
  // or so large that the loop overflows.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float bad[] = {nan, inf, -inf, 3e38f};
  for (float &x : s.streams.input) {
    const float u = unit(random);
    x = u < 0.02f ? 1e-27f * (u - 0.01f) : 2.0f * unit(random) - 1.0f;
    if (u > 0.9995f) {
      x = bad[static_cast<int32_t>(u * 1e5f) % 4];
    }
  }
  s.streams.modulation = RandomModulation(random, kFrames);
  s.streams.cut = RandomSteps(random, kFrames, {1.0f, 0.5f, 0.0f, 1.2f, nan, 13.0f}, -0.3f, 1.4f);
  s.streams.feedback = RandomSteps(random, kFrames, {0.0f, 0.5f, -0.9f}, -0.98f, 0.98f);

  std::uniform_int_distribution<int32_t> block(1, 700), offset(0, 63);
  s.blocks.clear();
  s.offsets.clear();
  for (int32_t n = 0; n < 97; ++n) {
    s.blocks.push_back(block(random));
    s.offsets.push_back(offset(random));
  }
  std::uniform_int_distribution<uint32_t> when(0, kFrames + 100);
  const float seconds[] = {0.0f, -1.0f, 12.0f, nan, 0.25f};
  for (int32_t n = 0; n < 40; ++n) {
    const float u = unit(random);
    if (u < 0.4f) {
      s.events.push_back({when(random), false, 0.0f});
    } else {
      const float v = u < 0.55f ? seconds[n % 5] : 0.6f * unit(random) - 0.02f;
      s.events.push_back({when(random), true, v});
    }
  }
  // Two events at one time, and one at the very first frame.
  s.events.push_back({5000, true, 0.01f});
  s.events.push_back({5000, false, 0.0f});
  s.events.push_back({0, true, 0.3f});
  return s;
}

TEST_P(Randomised, MatchesThePlainTranscription) {
  const Scenario scenario = RandomScenario(GetParam());
  const std::vector<float> out = RunModule(scenario);
  const std::vector<float> expected = RunReference(scenario);
  ASSERT_EQ(expected.size(), out.size());
  EXPECT_TRUE(SameSignal(expected, out));
  // The comparison means something only if the signal is mostly numbers,
  // and much of it not silence.
  size_t finite = 0, sounding = 0;
  for (float v : out) {
    finite += isfinite(v) ? 1 : 0;
    sounding += isfinite(v) && v != 0.0f ? 1 : 0;
  }
  EXPECT_GT(finite, out.size() * 19 / 20);
  EXPECT_GT(sounding, out.size() / 5);
}

INSTANTIATE_TEST_SUITE_P(Echoline, Randomised, ::testing::Range<uint32_t>(1, 13));

// Long runs at audio rates, in host-sized blocks: lines from one slot to a
// quarter of a second, each for tens of thousands of frames so that the
// writes and the reads pass the line's end many times; slow sweeps that read
// only slots written before the block, sweeps of lines shorter than a block
// and reads of the newest slots, which read what the block writes, and reads
// past either end. Every input now and then carries a value that is not
// finite or one that overflows the feedback sum.
class LongRuns : public ::testing::TestWithParam<uint32_t> {};

// One value of `table`, now and then, in place of the value given.
float Spoil(std::mt19937 &random, float value, float chance, const std::vector<float> &table) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, table.size() - 1);
  return unit(random) < chance ? table[pick(random)] : value;
}

std::vector<float> SweepingModulation(std::mt19937 &random, int32_t frames) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<int32_t> run(500, 20000);
  const float exact[] = {0.5f, -0.5f, 0.49999997f, -0.49999997f, 0.5000001f, -0.5000001f, 0.0f};
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> bad = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 2e9f};
  std::vector<float> m(frames);
  for (int32_t k = 0; k < frames;) {
    const int32_t end = std::min(frames, k + run(random));
    const float kind = unit(random);
    const float level = 0.9f * unit(random) - 0.45f;
    const float depth = 0.05f * unit(random);
    const float rate = 0.002f * unit(random);
    const float held = exact[static_cast<int32_t>(7.0f * unit(random)) % 7];
    for (; k < end; ++k) {
      float v;
      if (kind < 0.7f) {
        v = level + depth * sinf(rate * static_cast<float>(k));
      } else if (kind < 0.85f) {
        v = held;
      } else {
        v = 1.1f * unit(random) - 0.55f;
      }
      m[k] = Spoil(random, v, 2e-5f, bad);
    }
  }
  return m;
}

Scenario LongRunScenario(uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  constexpr int32_t kFrames = 240000;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Scenario s;
  s.sample_rate = seed % 2 ? 44100.0f : 48000.0f;
  s.streams.input.resize(kFrames);
  for (float &x : s.streams.input) {
    x = Spoil(random, 2.0f * unit(random) - 1.0f, 1e-4f, {nan, inf, -inf, 3e38f, 1e-30f});
  }
  s.streams.modulation = SweepingModulation(random, kFrames);
  s.streams.cut =
      RandomSteps(random, kFrames, {0.6f, 1.0f, 0.0f, nan, 0.3f, 0.8f, 13.0f}, 0.0f, 1.2f);
  s.streams.feedback = RandomSteps(random, kFrames, {0.5f, -0.9f, 0.98f}, -0.98f, 0.98f);
  for (float &f : s.streams.feedback) {
    f = Spoil(random, f, 5e-5f, {nan, inf, 1e30f});
  }
  // Mostly 64-frame blocks, some of other sizes.
  std::uniform_int_distribution<int32_t> block(1, 700), offset(0, 63);
  s.blocks.clear();
  s.offsets.clear();
  for (int32_t n = 0; n < 200; ++n) {
    s.blocks.push_back(unit(random) < 0.8f ? 64 : block(random));
    s.offsets.push_back(offset(random));
  }
  // Lines of 1, 4 to 6 and 8 or 9 slots, 61 to 96, and 2205 to 12000: as
  // long as the short ones, one after another.
  const float seconds[] = {0.0f,   0.0001f, 0.000115f, 0.00013f, 0.0002f, 0.0014f,
                           0.002f, 0.05f,   0.1f,      0.25f,    0.25f,   0.1f};
  std::uniform_int_distribution<int32_t> line(0, 11);
  for (uint32_t t = 0; t < static_cast<uint32_t>(kFrames); t += 24000) {
    const uint32_t at = t + static_cast<uint32_t>(unit(random) * 1000.0f);
    s.events.push_back({at, true, seconds[line(random)]});
  }
  return s;
}

TEST_P(LongRuns, MatchThePlainTranscription) {
  const Scenario scenario = LongRunScenario(GetParam());
  const std::vector<float> out = RunModule(scenario);
  const std::vector<float> expected = RunReference(scenario);
  ASSERT_EQ(expected.size(), out.size());
  EXPECT_TRUE(SameSignal(expected, out));
  size_t sounding = 0;
  for (float v : out) {
    sounding += isfinite(v) && v != 0.0f ? 1 : 0;
  }
  EXPECT_GT(sounding, out.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Echoline, LongRuns, ::testing::Range<uint32_t>(1, 9));

} // namespace
} // namespace delaytest
