// Tremolo: a stereo tremolo. A triangle oscillator lowers the level of one
// channel while it raises the other's, so the sound moves between them:
//   Left Out  = Left In  x (1 - Depth x t)
//   Right Out = Right In x (1 - Depth x (1 - t))
// where t runs from 0 to 1 and back Rate times a second. Shows a module with
// two inputs and two outputs, a module with its own oscillator (its output
// changes with no input changing, so it streams and sleeps only at Depth 0),
// and OnPinUpdate telling pins apart by their index.
#pragma once

#include <stdint.h>

#include "SEModule_base.h"

class Tremolo : public SEModule_base {
public:
  // Pin numbers, as the host addresses them.
  enum Pin {
    kLeftInPin = 0,
    kRightInPin = 1,
    kDepthPin = 2,
    kRatePin = 3,
    kLeftOutPin = 4,
    kRightOutPin = 5,
  };

  explicit Tremolo(SEHostCallback callback);
  void OnPinUpdate(SEPin *pin) override;
  void Open() override;
  bool GetModuleProperties(SEModuleProperties *properties) override;
  bool GetPinProperties(int32_t index, SEPinProperties *properties) override;

  // Renders sampleFrames frames from buffer_offset of the pin buffers.
  void ProcessStreaming(int32_t buffer_offset, int32_t sampleFrames);
  // As ProcessStreaming, then asks to sleep once a block of static frames has passed.
  void ProcessStatic(int32_t buffer_offset, int32_t sampleFrames);

private:
  // The oscillator's phase at a sample clock, a full turn being 2^32.
  uint32_t PhaseAt(uint32_t clock) const;

  float *m_left_in; // audio: this block's buffers, written by the host
  float *m_right_in;
  float *m_left_out;
  float *m_right_out;
  float m_depth; // setting (DataFloat), 0 to 1
  float m_rate;  // setting (DataFloat), in Hz

  // The phase is a function of the sample clock, not of the frames rendered:
  // it comes out the same whether or not the host let the module sleep.
  uint32_t m_phase_origin;      // phase at m_clock_origin
  uint32_t m_clock_origin;      // sample clock of the last rate change
  uint32_t m_phase_increment;   // phase step per frame
  int32_t m_static_frames_left; // frames to render with static inputs before the sleep request
};
