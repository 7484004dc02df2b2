/*
 * Smooths its input with a one-pole recurrence, run by the frame or called directly. Open selects
 * ProcessSmooth as the process function, while the pin table gives out the addresses of the buffer
 * pointers and the coefficient, so values stored there take effect at the next call. m_state
 * carries over between calls, so splitting a block does not change the output.
 */
#include "frame/one_pole_module.h"

OnePoleModule::OnePoleModule(SEHostCallback callback)
    : SEModule_base(callback), m_input(0), m_output(0), m_coefficient(0.1f), m_state(0.0f) {}

void OnePoleModule::Open() {
  SetProcessFunction(&OnePoleModule::ProcessSmooth);
  SEModule_base::Open();
  m_state = 0.0f;
}

bool OnePoleModule::GetPinProperties(int32_t index, SEPinProperties *properties) {
  switch (index) {
  case kInputPin:
    properties->variable_address = &m_input;
    properties->direction = DirInput;
    properties->datatype = DataAudio;
    properties->name = "In";
    return true;
  case kOutputPin:
    properties->variable_address = &m_output;
    properties->direction = DirOutput;
    properties->datatype = DataAudio;
    properties->name = "Out";
    return true;
  case kCoefficientPin:
    properties->variable_address = &m_coefficient;
    properties->direction = DirSetting;
    properties->datatype = DataFloat;
    properties->name = "Coefficient";
    return true;
  default:
    return false;
  }
}

void OnePoleModule::ProcessSmooth(int32_t buffer_offset, int32_t sampleFrames) {
  const float *in = m_input + buffer_offset;
  float *out = m_output + buffer_offset;
  const float c = m_coefficient;
  float z = m_state;
  for (int32_t k = 0; k < sampleFrames; ++k) {
    // With c = 0.1, state 0 and a constant input of 1, the outputs are 0.1, 0.19, 0.271.
    z += c * (in[k] - z);
    out[k] = z;
  }
  m_state = z;
}
