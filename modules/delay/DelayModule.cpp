#include "DelayModule.h"

#include <new>
#include <string.h>

#include "delay_line.h"
#include "one_pole.h"
#include "signal_math.h"

namespace {

const char kUniqueId[] = "Morvaxian Echoline";
const char kNamePrefix[] = "M-Echoline ";
const char kVersion[] = "v0.6";

// The pin's own default, so that the line sized at Open is well defined.
constexpr float kDefaultMaxDelay = 0.25f;
constexpr float kMinCutHz = 20.0f;
// Open leaves the coefficient at 0 for this Cut value: no filtering until
// Cut first differs from it.
constexpr float kOpenCut = 1.0f;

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
    : SEModule_base(callback), m_line(0), m_max_delay(kDefaultMaxDelay) {}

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
  m_last_cut = kOpenCut;
  const double sample_rate = SampleRate();
  m_filter_coef = 0.0f;
  m_filter_state = 0.0f;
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
  if (m_line != &m_single_slot) {
    delete[] m_line;
  }
  m_line = 0;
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
  m_line = line;
  m_write_pos = 0;
  m_line_length = length;
}

void DelayModule::UpdateFilterCoefficient(float cut) {
  if (!Changed(cut, m_last_cut)) {
    return;
  }
  m_last_cut = cut;
  const float hz = ClampFloat(VoltsToHz(cut), kMinCutHz, m_nyquist);
  const float omega = static_cast<float>(static_cast<double>(hz) * m_omega_factor);
  m_filter_coef = OnePoleCoefficient(omega);
}

void DelayModule::ProcessDelay(int32_t buffer_offset, int32_t sampleFrames) {
  UpdateFilterCoefficient(m_cut[buffer_offset]);
  const float *input = m_input + buffer_offset;
  const float *modulation = m_modulation + buffer_offset;
  const float *feedback = m_feedback + buffer_offset;
  float *output = m_output + buffer_offset;
  while (sampleFrames > 0) {
    const int32_t frames = sampleFrames < LineReads::kFrames ? sampleFrames : LineReads::kFrames;
    PlanLineReads(modulation, m_line_length, frames, &m_reads);
    RenderRun(input, feedback, output, frames);
    input += frames;
    modulation += frames;
    feedback += frames;
    output += frames;
    sampleFrames -= frames;
  }
}

// The line holds only finite values, the state stays finite, and the
// coefficient lies in (0, 1] unless it is not a number: so a filter step is
// finite exactly when the coefficient is a number and the read is finite.
// When the plan finds every read settled (a fraction of at least 0, of
// slots written before the run), no read can be other than finite and no
// value the run writes is read within it: the loop then tests nothing, and
// the run's writes are looked at after it, many at a time. Otherwise the loop
// tests each frame.
void DelayModule::RenderRun(const float *input, const float *feedback, float *output,
                            int32_t frames) {
  if (!m_reads.settled || !(m_filter_coef == m_filter_coef)) {
    RunLine<true>(input, feedback, output, frames);
    return;
  }
  const int32_t first = m_write_pos;
  RunLine<false>(input, feedback, output, frames);
  // frames <= m_line_length here: the writes wrap round at most once.
  const int32_t before_end = m_line_length - first;
  if (frames <= before_end) {
    ZeroNonFinite(m_line + first, frames);
  } else {
    ZeroNonFinite(m_line + first, before_end);
    ZeroNonFinite(m_line, frames - before_end);
  }
}

// Per frame: read before write, so offset j from the write position holds the
// value written length - j frames ago; interpolate, send that out, low-pass it
// into the feedback and write the sum with the Input. A filter output that is
// not finite is taken as 0, and so is a value to be written that is not
// finite, so that one bad sample cannot spoil the state or the line for good.
// kTestFrames makes the loop do both; without it the caller vouches for the
// reads and the coefficient and clears the writes afterwards. The state's
// test looks at the read, before the step, so the chain from state to state
// waits for no test.
template <bool kTestFrames>
void DelayModule::RunLine(const float *input, const float *feedback, float *output,
                          int32_t frames) {
  float *const line = m_line;
  const int32_t length = m_line_length;
  const float coef = m_filter_coef;
  const bool coef_usable = coef == coef;
  int32_t write_pos = m_write_pos;
  float state = m_filter_state;
  for (int32_t k = 0; k < frames; ++k) {
    const int32_t slot0 = WrapSlot(m_reads.tap[k] + write_pos, length);
    const int32_t slot1 = WrapSlot(slot0 + m_reads.step[k], length);
    const double s0 = line[slot0];
    const double s1 = line[slot1];
    const float delayed = static_cast<float>(s0 + m_reads.frac[k] * (s1 - s0));
    output[k] = delayed;
    if (!kTestFrames || (coef_usable && IsFinite(delayed))) {
      state = OnePoleStep(coef, state, delayed);
    } else {
      state = 0.0f;
    }
    const float fed =
        FlushDenormal(static_cast<float>(static_cast<double>(state) * feedback[k] + input[k]));
    line[write_pos] = !kTestFrames || IsFinite(fed) ? fed : 0.0f;
    write_pos = WrapSlot(write_pos + 1, length);
  }
  m_write_pos = write_pos;
  m_filter_state = state;
}
