/*
 * Drives a module by turning each Instance call into an opcode for its record's dispatcher, with
 * Process using the record's second entry. Pin variables are found by asking the module for its
 * pin properties, and Connect and SetFloat then write straight through the address returned. They
 * therefore need a pin that the module declares.
 */
#include "support/bench_host.h"

#include <string.h>

#include "host/se_host.h"

namespace sebench {

namespace {
int32_t g_sleep_requests = 0;
} // namespace

int32_t SE_CDECL HostCallback(SEHostRecord *, int32_t opcode, int32_t, int32_t, void *, float) {
  if (opcode == HostRequestSleep) {
    ++g_sleep_requests;
  }
  return 0;
}

int32_t SleepRequests() { return g_sleep_requests; }

int32_t Instance::Dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt) {
  return m_record->dispatcher(m_record, opcode, index, value, ptr, opt);
}

// Clearing the record makes a second Close harmless, including the destructor's after an explicit
// one.
void Instance::Close() {
  if (m_record) {
    Dispatch(DispatchClose);
    m_record = 0;
  }
}

void *Instance::Variable(int32_t pin) {
  // The host's pin record is longer than the part a module fills.
  struct {
    SEPinProperties properties;
    uint32_t host_tail[2];
  } record;
  memset(&record, 0, sizeof record);
  if (Dispatch(DispatchGetPinProperties, pin, 0, &record) == 0) {
    return 0;
  }
  return record.properties.variable_address;
}

void Instance::Connect(int32_t pin, float *buffer) {
  *static_cast<float **>(Variable(pin)) = buffer;
}

void Instance::SetFloat(int32_t pin, float value) { memcpy(Variable(pin), &value, sizeof value); }

void Instance::PostPinUpdate(uint32_t time_stamp, int32_t pin, int32_t status, int32_t value) {
  SeEvent event = sehost::MakePinUpdate(time_stamp, pin, status, value);
  Dispatch(DispatchAddEvent, 0, 0, &event);
}

} // namespace sebench
