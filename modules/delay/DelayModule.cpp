#include "DelayModule.h"

#include <new>
#include <string.h>

#include "delay_line.h"
#include "delay_loop.h"
#include "one_pole.h"
#include "signal_math.h"

namespace {

const char kUniqueId[] = "Morvaxian Echoline";
const char kNamePrefix[] = "M-Echoline ";
const char kVersion[] = "v0.6";

// The pin's own default, so that the line sized at Open is well defined.
constexpr float kDefaultMaxDelay = 0.25f;
constexpr float kMinCutHz = 20.0f;
// The Cut value Open records as the last one, with the coefficient at 0 (no
// filtering): the coefficient is first computed when Cut differs from it.
constexpr float kLastCutAtOpen = 1.0f;

struct PinRow {
  const char *name;
  int32_t direction;
  int32_t datatype;
  const char *default_value; // null: left as the caller set it
  const char *extra;         // null: left as the caller set it
};

// By pin index.
const PinRow kPins[] = {
    {"Input", DirInput, DataAudio, "0", 0},                 // kInputPin
    {"Modulation", DirInput, DataAudio, "0", "5,-5,5,-5"},  // kModulationPin
    {"Cut", DirInput, DataAudio, "10", 0},                  // kCutPin
    {"Feedback", DirInput, DataAudio, "0", 0},              // kFeedbackPin
    {"Output", DirOutput, DataAudio, 0, 0},                 // kOutputPin
    {"Max Delay (sec)", DirSetting, DataFloat, "0.250", 0}, // kMaxDelayPin
};
constexpr uint32_t kPinCount = sizeof kPins / sizeof kPins[0];

// Cached comparison: a pair holding a not-a-number counts as unchanged.
bool Changed(float value, float cached) { return value < cached || value > cached; }

} // namespace

DelayModule::DelayModule(SEHostCallback callback)
    : SEModule_base(callback), m_max_delay(kDefaultMaxDelay) {
  m_loop.line = 0;
}

DelayModule::~DelayModule() {
  // The dispatcher closes every instance first; code that links the class
  // directly may not.
  ReleaseLine();
}

// The host's buffers carry no length: they must hold the text.
bool DelayModule::GetUniqueId(char *name) {
  memcpy(name, kUniqueId, sizeof kUniqueId);
  return true;
}

bool DelayModule::GetName(char *name) {
  memcpy(name, kNamePrefix, sizeof kNamePrefix - 1);
  memcpy(name + sizeof kNamePrefix - 1, kVersion, sizeof kVersion);
  return true;
}

bool DelayModule::GetPinProperties(int32_t index, SEPinProperties *properties) {
  if (static_cast<uint32_t>(index) >= kPinCount) {
    return false;
  }
  // In pin order; the members stand in another order (Feedback before Cut).
  float **const buffers[] = {&m_input, &m_modulation, &m_cut, &m_feedback, &m_output};
  const PinRow &row = kPins[index];
  properties->variable_address =
      index == kMaxDelayPin ? static_cast<void *>(&m_max_delay) : buffers[index];
  properties->direction = row.direction;
  properties->datatype = row.datatype;
  properties->name = row.name;
  if (row.default_value) {
    properties->default_value = row.default_value;
  }
  if (row.extra) {
    properties->extra = row.extra;
  }
  return true;
}

void DelayModule::Open() {
  SetProcessFunction(&DelayModule::ProcessDelay);
  SEModule_base::Open();
  AllocateLine();
  m_last_cut = kLastCutAtOpen;
  const double sample_rate = SampleRate();
  m_loop.coef = 0.0f;
  m_loop.state = 0.0f;
  m_omega_factor = static_cast<float>(2.0 / sample_rate);
  m_nyquist = static_cast<float>(sample_rate / 2.0);
  SEPin *output = GetPin(kOutputPin);
  if (output) {
    output->SendStatus(SampleClock(), StatusStreaming);
  }
}

void DelayModule::Close() { ReleaseLine(); }

void DelayModule::OnPinUpdate(SEPin *pin) {
  if (pin->GetPinIndex() == kMaxDelayPin) {
    AllocateLine();
  }
}

void DelayModule::ReleaseLine() {
  if (m_loop.line != &m_single_slot) {
    delete[] m_loop.line;
  }
  m_loop.line = 0;
}

void DelayModule::AllocateLine() {
  ReleaseLine();
  int32_t length = LineLength(SampleRate(), m_max_delay);
  float *line = length <= kMaxLineSlots ? new (std::nothrow) float[length]() : 0;
  if (!line) {
    length = 1;
    m_single_slot = 0.0f;
    line = &m_single_slot;
  }
  m_loop.line = line;
  m_loop.write_pos = 0;
  m_loop.length = length;
}

void DelayModule::UpdateFilterCoefficient(float cut) {
  if (!Changed(cut, m_last_cut)) {
    return;
  }
  m_last_cut = cut;
  const float hz = ClampFloat(VoltsToHz(cut), kMinCutHz, m_nyquist);
  const float omega = static_cast<float>(static_cast<double>(hz) * m_omega_factor);
  m_loop.coef = OnePoleCoefficient(omega);
}

void DelayModule::ProcessDelay(int32_t buffer_offset, int32_t sampleFrames) {
  UpdateFilterCoefficient(m_cut[buffer_offset]);
  const DelayStreams streams = {m_input + buffer_offset, m_modulation + buffer_offset,
                                m_feedback + buffer_offset, m_output + buffer_offset};
  RenderDelay(&m_loop, streams, sampleFrames);
}
