// A small module on revision 2 of the frame, for timing the frame itself: a
// one-pole smoother whose per-sample recurrence is typical of a module's
// process function.
#pragma once

#include "SEModule_base.h"

class OnePoleModule : public SEModule_base {
public:
  static constexpr int32_t kInputPin = 0;
  static constexpr int32_t kOutputPin = 1;
  static constexpr int32_t kCoefficientPin = 2;

  explicit OnePoleModule(SEHostCallback callback);

  void Open() override;
  bool GetPinProperties(int32_t index, SEPinProperties *properties) override;

  void ProcessSmooth(int32_t buffer_offset, int32_t sampleFrames);

private:
  float *m_input;
  float *m_output;
  float m_coefficient; // share of the distance to the input covered per sample
  float m_state;
};
