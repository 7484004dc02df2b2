// The deliverable Module loaded through its exported `main`, one opened
// instance with host-owned buffers, and its curve behind a cache.
#pragma once

#include <math.h>

#include "tests/support/test_support.h"
#include "tests/waveshaper/reference_shaper.h"

namespace setest {

// Pin numbers of the wave shaper.
constexpr int32_t kIn = 0;
constexpr int32_t kShape = 1;
constexpr int32_t kLimit = 2;
constexpr int32_t kOut = 3;

constexpr int32_t kFrames = 1024;

using sereference::ShapedSample;

// The curve behind the cache: a frame is evaluated only when some input
// differs from the last evaluated frame's, and a pair holding a NaN never
// differs. Starts from the all-zero state of an opened module.
struct CachedCurve {
  float in = 0.0f;
  float shape = 0.0f;
  float limit = 0.0f;
  float out = 0.0f;

  static bool Differs(float a, float b) { return !isnan(a) && !isnan(b) && a != b; }

  float Next(float x, float s, float l) {
    if (Differs(x, in) || Differs(s, shape) || Differs(l, limit)) {
      out = ShapedSample(x, s, l);
      in = x;
      shape = s;
      limit = l;
    }
    return out;
  }
};

class WaveShaperTest : public ::testing::Test {
protected:
  void SetUp() override {
    library_ = LoadOrFail(DistPath("Module"));
    ASSERT_TRUE(library_);
    Renew();
  }

  // A fresh, unopened instance in place of the current one.
  void Renew() {
    instance_.reset();
    std::string error;
    instance_ = sehost::Instance::Create(*library_, &error);
    ASSERT_TRUE(instance_) << error;
  }

  void TearDown() override {
    instance_.reset();
    library_.reset();
  }

  // Opens at the given host clock and attaches kFrames-long buffers.
  void OpenWithBuffers(uint32_t clock = 0) {
    instance_->set_sample_clock(clock);
    instance_->Open();
    instance_->AttachBuffers(kFrames);
  }

  // Fills frames [offset, offset + frames) of the three inputs with constants.
  void FillInputs(int32_t offset, int32_t frames, float in, float shape, float limit) {
    for (int32_t k = offset; k < offset + frames; ++k) {
      Buffer(kIn)[k] = in;
      Buffer(kShape)[k] = shape;
      Buffer(kLimit)[k] = limit;
    }
  }

  float *Buffer(int32_t pin) { return instance_->Buffer(pin); }

  std::unique_ptr<sehost::ModuleLibrary> library_;
  std::unique_ptr<sehost::Instance> instance_;
};

} // namespace setest
