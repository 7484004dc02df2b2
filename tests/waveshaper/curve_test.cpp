// The shaped output: the curve against its transcription, the cache and its
// NaN rule, signed zeros, and the bound by Limit.
#include <stdlib.h>

#include <random>
#include <vector>

#include "tests/waveshaper/waveshaper_fixture.h"

namespace setest {
namespace {

using CurveTest = WaveShaperTest;

const float kNaN = FromBits(0x7FC00000u);
const float kInf = FromBits(0x7F800000u);
// Written into output buffers to show which frames the module wrote.
const uint32_t kUntouched = 0x7FE5A5A5u; // quiet: it passes through x87 returns intact

// Exact agreement; any NaN matches any NaN. linux-x86 must agree bit for bit.
// On windows-x86 the module calls msvcrt.dll's tanh, which may round
// differently from the tanh a test build links (another C runtime, another
// Windows version of msvcrt.dll): one float ulp of the same sign is allowed.
::testing::AssertionResult SameOutput(float expected, float actual) {
  if (Bits(expected) == Bits(actual) || (isnan(expected) && isnan(actual))) {
    return ::testing::AssertionSuccess();
  }
#if defined(_WIN32)
  const uint32_t e = Bits(expected);
  const uint32_t a = Bits(actual);
  if (!isnan(expected) && !isnan(actual) && (e >> 31) == (a >> 31) &&
      (e > a ? e - a : a - e) <= 1) {
    return ::testing::AssertionSuccess();
  }
#endif
  return ::testing::AssertionFailure()
         << "expected " << expected << " (bits " << std::hex << Bits(expected) << "), got "
         << actual << " (bits " << Bits(actual) << ")";
}

// Input values with the awkward ones often enough: signed zeros, NaN,
// infinities, hard drive into the flat of the curve, tiny values.
float PickValue(std::mt19937 &rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const uint32_t kind = rng() % 64;
  switch (kind) {
  case 0:
    return 0.0f;
  case 1:
    return -0.0f;
  case 2:
    return kNaN;
  case 3:
    return rng() % 2 ? kInf : -kInf;
  case 4:
  case 5:
  case 6:
  case 7:
    return unit(rng) * 1000.0f;
  case 8:
    return unit(rng) * 1e-30f;
  default:
    return unit(rng);
  }
}

// Random streams in blocks of random length and offset, with random input
// statuses switching the module between streaming and static on the way.
TEST_F(CurveTest, RandomStreamsFollowTheCachedCurve) {
  for (uint32_t seed : {1u, 7u, 1234u, 20261222u, 4000000007u}) {
    Renew();
    OpenWithBuffers(static_cast<uint32_t>(seed % 5000));
    std::mt19937 rng(seed);
    CachedCurve reference;
    float in = 0.0f;
    float shape = 0.0f;
    float limit = 0.0f;
    int failures = 0;
    for (int block = 0; block < 40 && failures < 5; ++block) {
      const int32_t offset = static_cast<int32_t>(rng() % 64);
      const int32_t frames = 1 + static_cast<int32_t>(rng() % (kFrames - offset));
      std::vector<float> expected(kFrames, FromBits(kUntouched));
      for (int32_t k = 0; k < kFrames; ++k) {
        Buffer(kOut)[k] = FromBits(kUntouched);
      }
      for (int32_t k = offset; k < offset + frames; ++k) {
        // Inputs often hold their value, so that the cache has work to do.
        in = rng() % 4 ? in : PickValue(rng);
        shape = rng() % 4 ? shape : PickValue(rng);
        limit = rng() % 4 ? limit : PickValue(rng);
        Buffer(kIn)[k] = in;
        Buffer(kShape)[k] = shape;
        Buffer(kLimit)[k] = limit;
        expected[k] = reference.Next(in, shape, limit);
      }
      for (uint32_t e = rng() % 4; e > 0; --e) {
        instance_->PinUpdate(instance_->sample_clock() + rng() % frames,
                             static_cast<int32_t>(rng() % 3), static_cast<int32_t>(rng() % 3), 0);
      }
      instance_->Process(offset, frames);
      for (int32_t k = 0; k < kFrames && failures < 5; ++k) {
        const bool same = k >= offset && k < offset + frames
                              ? SameOutput(expected[k], Buffer(kOut)[k])
                              : Bits(Buffer(kOut)[k]) == kUntouched;
        if (!same) {
          ++failures;
          ADD_FAILURE() << "seed " << seed << ", block " << block << ", frame " << k << ": in "
                        << Buffer(kIn)[k] << ", shape " << Buffer(kShape)[k] << ", limit "
                        << Buffer(kLimit)[k] << ": "
                        << SameOutput(expected[k], Buffer(kOut)[k]).message();
        }
      }
    }
  }
}

// Frames of one case, each with the output it must give.
struct Frame {
  float in;
  float shape;
  float limit;
  float out;
};

struct SequenceCase {
  const char *name;
  std::vector<Frame> frames;
};

TEST_F(CurveTest, CacheFollowsItsNaNAndSignedZeroRules) {
  const float c1 = ShapedSample(0.3f, 0.2f, 0.5f);
  const std::vector<SequenceCase> cases = {
      {"NaN on In holds the output",
       {{0.3f, 0.2f, 0.5f, c1}, {kNaN, 0.2f, 0.5f, c1}, {-kNaN, 0.2f, 0.5f, c1}}},
      {"NaN on Shape holds the output", {{0.3f, 0.2f, 0.5f, c1}, {0.3f, kNaN, 0.5f, c1}}},
      {"NaN on Limit holds the output", {{0.3f, 0.2f, 0.5f, c1}, {0.3f, 0.2f, kNaN, c1}}},
      {"NaN on all three holds the output", {{0.3f, 0.2f, 0.5f, c1}, {kNaN, kNaN, kNaN, c1}}},
      {"NaN on In with a change is cached",
       {{0.3f, 0.2f, 0.5f, c1},
        {kNaN, 0.4f, 0.5f, kNaN},
        {0.7f, 0.4f, 0.5f, kNaN},
        {-0.1f, 0.4f, 0.5f, kNaN},
        {0.7f, 0.4f, 0.6f, ShapedSample(0.7f, 0.4f, 0.6f)}}},
      {"NaN on Shape with a change is cached",
       {{0.3f, 0.2f, 0.5f, c1},
        {0.6f, kNaN, 0.5f, kNaN},
        {0.6f, 0.8f, 0.5f, kNaN},
        {0.6f, 0.8f, 0.1f, ShapedSample(0.6f, 0.8f, 0.1f)}}},
      {"NaN on Limit with a change is cached",
       {{0.3f, 0.2f, 0.5f, c1},
        {0.4f, 0.2f, kNaN, kNaN},
        {0.4f, 0.2f, 0.9f, kNaN},
        {0.5f, 0.2f, 0.9f, ShapedSample(0.5f, 0.2f, 0.9f)}}},
      {"-0 equals +0",
       {{0.0f, 0.3f, 0.5f, 0.0f},
        {-0.0f, 0.3f, 0.5f, 0.0f},
        {-0.0f, 0.3f, -0.0f, 0.0f},
        {-0.0f, 0.4f, 0.5f, -0.0f}}},
      {"a change on Limit alone is evaluated",
       {{0.3f, 0.2f, 0.5f, c1}, {0.3f, 0.2f, -0.5f, -c1}, {0.3f, 0.2f, -0.5f, -c1}}},
  };
  for (const SequenceCase &c : cases) {
    Renew();
    OpenWithBuffers();
    const int32_t count = static_cast<int32_t>(c.frames.size());
    for (int32_t k = 0; k < count; ++k) {
      FillInputs(k, 1, c.frames[k].in, c.frames[k].shape, c.frames[k].limit);
    }
    instance_->Process(0, count);
    for (int32_t k = 0; k < count; ++k) {
      EXPECT_TRUE(SameOutput(c.frames[k].out, Buffer(kOut)[k])) << c.name << ", frame " << k;
    }
  }
}

TEST_F(CurveTest, AllZeroFirstFrameGivesPositiveZero) {
  // The opened cache holds zeros, so no sign of zero is evaluated: the curve
  // itself would give -0 for some of these.
  for (int signs = 0; signs < 8; ++signs) {
    Renew();
    OpenWithBuffers();
    FillInputs(0, 1, signs & 1 ? -0.0f : 0.0f, signs & 2 ? -0.0f : 0.0f, signs & 4 ? -0.0f : 0.0f);
    Buffer(kOut)[0] = 1.0f;
    instance_->Process(0, 1);
    EXPECT_EQ(0u, Bits(Buffer(kOut)[0])) << "signs " << signs;
  }
}

TEST_F(CurveTest, AnyZeroInputGivesZero) {
  const float finite[] = {1.0f, -0.25f, 1e-30f, -3.5e5f, 3.4e38f};
  OpenWithBuffers();
  int32_t k = 0;
  for (float a : finite) {
    for (float b : finite) {
      for (int zero = 0; zero < 3 && k + 2 <= kFrames; ++zero) {
        // A non-zero frame first, so that the zero frame is evaluated.
        FillInputs(k, 1, 0.5f, 0.5f, 0.5f);
        const float in = zero == 0 ? 0.0f : a;
        const float shape = zero == 1 ? -0.0f : zero == 0 ? a : b;
        const float limit = zero == 2 ? 0.0f : b;
        FillInputs(k + 1, 1, in, shape, limit);
        k += 2;
      }
    }
  }
  instance_->Process(0, k);
  for (int32_t i = 1; i < k; i += 2) {
    EXPECT_EQ(0.0f, Buffer(kOut)[i]) << "in " << Buffer(kIn)[i] << ", shape " << Buffer(kShape)[i]
                                     << ", limit " << Buffer(kLimit)[i];
  }
}

TEST_F(CurveTest, OutputNeverExceedsLimit) {
  OpenWithBuffers();
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-20.0f, 20.0f);
  for (int block = 0; block < 16; ++block) {
    for (int32_t k = 0; k < kFrames; ++k) {
      Buffer(kIn)[k] = unit(rng) * powf(2.0f, exponent(rng));
      Buffer(kShape)[k] = unit(rng) * powf(2.0f, exponent(rng));
      Buffer(kLimit)[k] = unit(rng) * powf(2.0f, exponent(rng));
    }
    instance_->Process(0, kFrames);
    for (int32_t k = 0; k < kFrames; ++k) {
      ASSERT_LE(fabsf(Buffer(kOut)[k]), fabsf(Buffer(kLimit)[k]))
          << "block " << block << ", frame " << k << ": in " << Buffer(kIn)[k] << ", shape "
          << Buffer(kShape)[k];
    }
  }
}

TEST_F(CurveTest, FlatOfTheCurveGivesExactlyLimit) {
  struct Case {
    float in;
    float shape;
    float limit;
  };
  // 10 x Shape x In of 50 and more: tanh is exactly +-1 in double.
  const Case cases[] = {{1.0f, 5.0f, 0.5f},        {-1.0f, 5.0f, 0.5f},  {0.5f, 100.0f, -0.3f},
                        {-2.0f, -3.0f, 0.123457f}, {1e6f, 1.0f, 1e-20f}, {kInf, 1.0f, 7.0f},
                        {1.0f, -kInf, 0.75f},      {0.8f, 10.0f, 3e38f}};
  OpenWithBuffers();
  int32_t k = 0;
  for (const Case &c : cases) {
    ASSERT_EQ(1.0, fabs(tanh(((0.1 * c.shape) * c.in) * 100.0))); // the case is in the flat
    FillInputs(k++, 1, c.in, c.shape, c.limit);
  }
  instance_->Process(0, k);
  for (int32_t i = 0; i < k; ++i) {
    const bool positive = (cases[i].in > 0) == (cases[i].shape > 0);
    EXPECT_EQ(positive ? cases[i].limit : -cases[i].limit, Buffer(kOut)[i]) << "case " << i;
  }
}

TEST_F(CurveTest, ConstantInputsGiveTheSameBitsOnEveryFrame) {
  OpenWithBuffers();
  const float expected = ShapedSample(-0.37f, 0.61f, 0.9f);
  FillInputs(0, kFrames, -0.37f, 0.61f, 0.9f);
  for (int block = 0; block < 3; ++block) {
    instance_->Process(0, kFrames);
    for (int32_t k = 0; k < kFrames; ++k) {
      ASSERT_TRUE(SameOutput(expected, Buffer(kOut)[k])) << "block " << block << ", frame " << k;
      ASSERT_EQ(Bits(Buffer(kOut)[0]), Bits(Buffer(kOut)[k]))
          << "block " << block << ", frame " << k;
    }
  }
}

} // namespace
} // namespace setest
