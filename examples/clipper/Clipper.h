// Clipper: limits Signal In to ±Ceiling, hard or soft as the Mode setting
// chooses. Shows a control input on an audio pin with a range text, an
// enumerated setting, the output's status, and the request to sleep.
#pragma once

#include <stdint.h>

#include "SEModule_base.h"

class Clipper : public SEModule_base {
public:
  // Pin numbers, as the host addresses them.
  enum Pin { kSignalInPin = 0, kCeilingPin = 1, kModePin = 2, kSignalOutPin = 3 };
  // Values of the Mode setting: positions in its list "Hard,Soft".
  enum Mode { kHard = 0, kSoft = 1 };

  explicit Clipper(SEHostCallback callback);
  void OnPinUpdate(SEPin *pin) override;
  void Open() override;
  bool GetModuleProperties(SEModuleProperties *properties) override;
  bool GetPinProperties(int32_t index, SEPinProperties *properties) override;

  // Clips sampleFrames frames from buffer_offset of the pin buffers.
  void ProcessStreaming(int32_t buffer_offset, int32_t sampleFrames);
  // As ProcessStreaming, then asks to sleep once a block of static frames has passed.
  void ProcessStatic(int32_t buffer_offset, int32_t sampleFrames);

private:
  float *m_signal_in;           // audio: this block's buffer, written by the host
  float *m_ceiling;             // audio, used as a control: 0.5 on the pin is 5 V
  float *m_signal_out;          // audio: this block's buffer, written by the host
  int16_t m_mode;               // setting (DataInt16): a Mode, stored by the frame on each update
  int32_t m_static_frames_left; // frames to render with static inputs before the sleep request
};
