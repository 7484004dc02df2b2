// Mono delay line with a modulated, interpolated read position and feedback
// through a one-pole low-pass whose corner follows the Cut input (1 V/octave).
// The Output carries the delayed signal only, taken before the low-pass.
#pragma once

#include <stdint.h>

#include "SEModule_base.h"
#include "delay_loop.h"

class DelayModule : public SEModule_base {
public:
  // Pin numbers, as the host addresses them.
  enum Pin {
    kInputPin = 0,
    kModulationPin = 1,
    kCutPin = 2,
    kFeedbackPin = 3,
    kOutputPin = 4,
    kMaxDelayPin = 5,
  };

  explicit DelayModule(SEHostCallback callback);
  void OnPinUpdate(SEPin *pin) override;
  ~DelayModule() override;
  void Open() override;
  void Close() override;
  bool GetPinProperties(int32_t index, SEPinProperties *properties) override;
  bool GetName(char *name) override;
  bool GetUniqueId(char *name) override;

  // Renders sampleFrames frames from buffer_offset of the pin buffers. The
  // class's own virtual operation, after all of the base's slots.
  virtual void ProcessDelay(int32_t buffer_offset, int32_t sampleFrames);

private:
  void AllocateLine();
  void ReleaseLine();
  void UpdateFilterCoefficient(float cut);

  // Pin variables, written by the host and the frame.
  float *m_input;
  float *m_modulation;
  float *m_feedback;
  float *m_cut;
  float *m_output;

  // The line (null before Open and after Close), the write position and
  // the feedback filter.
  DelayLoop m_loop;
  float m_max_delay; // seconds; pin variable of "Max Delay (sec)"
  float m_omega_factor;
  float m_nyquist;
  float m_last_cut; // Cut value that the filter coefficient was computed for

  // The line when no larger one can be allocated.
  float m_single_slot;
};
