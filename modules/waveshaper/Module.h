// Tanh saturator: Signal Out = Limit x tanh(10 x Shape x Signal In).
//
// The curve is evaluated only for frames whose inputs differ from those of the
// last evaluated frame. The output reports the highest status of the inputs;
// with no input streaming the module asks the host to sleep once a block's
// worth of frames has passed with no event queued.
#pragma once

#include <stdint.h>

#include "SEModule_base.h"

class Module : public SEModule_base {
public:
  // Pin numbers, as the host addresses them.
  enum Pin {
    kSignalInPin = 0,
    kShapePin = 1,
    kLimitPin = 2,
    kSignalOutPin = 3,
  };

  // Leaves the members unset: Open fills the cache, the host the buffers, and
  // every switch to the static state the count.
  explicit Module(SEHostCallback callback);
  void OnPinUpdate(SEPin *pin) override;
  ~Module() override;
  void Open() override;
  bool GetModuleProperties(SEModuleProperties *properties) override;
  bool GetPinProperties(int32_t index, SEPinProperties *properties) override;

  // Shapes sampleFrames frames from buffer_offset of the pin buffers.
  void ProcessStreaming(int32_t buffer_offset, int32_t sampleFrames);
  // As ProcessStreaming, then counts down towards the sleep request.
  void ProcessStatic(int32_t buffer_offset, int32_t sampleFrames);

private:
  // Pin buffers of the current block, written by the host.
  float *m_signal_in;
  float *m_shape;
  float *m_limit;
  float *m_signal_out;

  // Inputs of the last evaluated frame and the output computed from them.
  float m_last_in;
  float m_last_shape;
  float m_last_limit;
  float m_last_out;

  // Frames still to render in the static state before the sleep request.
  int32_t m_static_count;
};
