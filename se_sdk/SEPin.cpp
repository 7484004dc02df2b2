/*
 * Carries values and statuses between the host and a module's variables. Updates come from
 * SEModule_base::HandleEvent into SetValue, which writes the bound variable according to datatype;
 * status reports go out through CallHost. Init must run first, because the other methods here use
 * the module pointer it sets.
 */
#include "SEModule_base.h"

#include <string.h>

void SEPin::Init(SEModule_base *module, int32_t pin_index, int32_t datatype, void *variable) {
  m_module = module;
  m_pin_index = pin_index;
  m_datatype = datatype;
  m_variable = variable;
  m_status = StatusSteady;
}

void SEPin::SetValue(int32_t status, int32_t value) {
  m_status = status;
  switch (m_datatype) {
  case DataInt16: {
    // Keeps the low 16 bits only: 65537 is stored as 1.
    const uint16_t low_bits = static_cast<uint16_t>(value);
    memcpy(m_variable, &low_bits, sizeof low_bits);
    break;
  }
  case DataViaHost:
    m_module->CallHost(HostApplyPinValue, m_pin_index, value, 0);
    break;
  case DataBool: {
    const uint8_t flag = value != 0 ? 1 : 0;
    memcpy(m_variable, &flag, sizeof flag);
    break;
  }
  case DataFloat:
    // The integer holds float bits, so they are copied, not converted: 0x3F800000 becomes 1.0f.
    memcpy(m_variable, &value, sizeof value);
    break;
  default: // DataAudio: the host writes the buffer address itself
    break;
  }
  // Called after the store, so the module's override already sees the new status.
  m_module->OnPinUpdate(this);
  // A one-off change lasts only for the OnPinUpdate call that reports it.
  if (status == StatusChangedOnce) {
    m_status = StatusSteady;
  }
}

int32_t SEPin::SendStatus(uint32_t sample_clock, int32_t status) {
  return m_module->CallHost(HostPinStatus, m_pin_index, status,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(sample_clock)));
}

#if SE_SDK_REVISION == 1
int32_t SEPin::SendStatusAlt(uint32_t sample_clock, int32_t status) {
  return m_module->CallHost(HostPinStatusAlt, m_pin_index, status,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(sample_clock)));
}

bool SEPin::QueryPin() { return m_module->CallHost(HostPinQuery, m_pin_index) != 0; }

float SEPin::CurrentSample() {
  const uint32_t block_start =
      static_cast<uint32_t>(m_module->CallHost(HostPinBlockStart, m_pin_index));
  const float *buffer = *static_cast<float *const *>(m_variable);
  // Unsigned subtraction survives clock wrap-around; clock 1030 in a block begun at 1000 gives
  // index 30.
  const int32_t position = static_cast<int32_t>(m_module->SampleClock() - block_start);
  return buffer[position];
}
#endif
