// The frame's read-only accessors are callable on a const module, as a
// module's own const members (a meter's readout, a helper that sizes a
// buffer) call them.
#include <gtest/gtest.h>

#include "SEModule_base.h"

namespace {

class Plain : public SEModule_base {
public:
  Plain() : SEModule_base(nullptr) {}
  bool GetPinProperties(int32_t, SEPinProperties *) override { return false; }
  // A const member of the module's own.
  double SamplesPerBlock() const { return static_cast<double>(BlockSize()) / SampleRate(); }
};

TEST(FrameAccessors, SampleRateAndBlockSizeAreReadOnAConstModule) {
  Plain module;
  module.SetSampleRate(48000.0f);
  module.SetBlockSize(96);
  const Plain &seen = module;
  EXPECT_EQ(seen.SampleRate(), 48000.0f);
  EXPECT_EQ(seen.BlockSize(), 96);
  EXPECT_EQ(seen.SamplesPerBlock(), 0.002);
}

} // namespace
