// A minimal host for the benchmarks: drives one module instance through the
// two entries of its host record, as the host application does, and answers
// the module's calls without any work of its own, so that the timings hold
// only the frame's and the module's work.
#pragma once

#include <stdint.h>

#include "se_sdk/se_abi.h"

namespace sebench {

// The callback handed to every benchmarked module: answers 0 (sample clock 0,
// no extra pins) and counts sleep requests.
int32_t SE_CDECL HostCallback(SEHostRecord *record, int32_t opcode, int32_t index, int32_t value,
                              void *ptr, float opt);
int32_t SleepRequests();

class Instance {
public:
  // Takes the record of a freshly created module; DispatchClose, at Close or
  // destruction, destroys the module.
  explicit Instance(SEHostRecord *record) : m_record(record) {}
  ~Instance() { Close(); }

  int32_t Dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = 0,
                   float opt = 0.0f);
  void SetSampleRate(float rate) { Dispatch(DispatchSetSampleRate, 0, 0, 0, rate); }
  void SetBlockSize(int32_t frames) { Dispatch(DispatchSetBlockSize, 0, frames); }
  void Open() { Dispatch(DispatchOpen); }
  void Close();

  // The module variable that a pin is bound to, from the pin table; null for
  // an index the module does not declare.
  void *Variable(int32_t pin);
  // Hands an audio pin its buffer, as the host does when it connects a pin.
  void Connect(int32_t pin, float *buffer);
  // Sets a float setting's variable directly, as the host does before Open.
  void SetFloat(int32_t pin, float value);

  void PostPinUpdate(uint32_t time_stamp, int32_t pin, int32_t status, int32_t value);
  void Process(int32_t buffer_offset, int32_t frames) {
    m_record->sub_process(m_record, buffer_offset, frames);
  }

private:
  SEHostRecord *m_record;

  Instance(const Instance &);
  Instance &operator=(const Instance &);
};

} // namespace sebench
