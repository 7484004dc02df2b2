#include "Tremolo.h"

namespace {

const char kName[] = "Stereo Tremolo";
const char kUniqueId[] = "SDK example Stereo Tremolo";
const char kAboutText[] = "Stereo Tremolo: a triangle oscillator moves the level\n"
                          "between Left Out and Right Out, Rate times a second.\n"
                          "Depth 0 passes both channels unchanged.";

struct PinRow {
  const char *name;
  int32_t direction;
  int32_t datatype;
  const char *default_value;
  const char *extra; // null: none
};

// By pin index. The settings' default texts and ranges are the values themselves.
const PinRow kPins[] = {
    {"Left In", DirInput, DataAudio, "0", 0},
    {"Right In", DirInput, DataAudio, "0", 0},
    {"Depth", DirSetting, DataFloat, "0.5", "1,0,1,0"},
    {"Rate", DirSetting, DataFloat, "4", "20,0,20,0"}, // Hz
    {"Left Out", DirOutput, DataAudio, "0", 0},
    {"Right Out", DirOutput, DataAudio, "0", 0},
};
constexpr uint32_t kPinCount = sizeof kPins / sizeof kPins[0];

constexpr float kDefaultRate = 4.0f;
constexpr float kMaxRate = 20.0f;
constexpr double kFullTurn = 4294967296.0;          // 2^32: the phase of one period
constexpr float kHalfTurnScale = 1.0f / 8388608.0f; // 2^-23: the top 24 phase bits to 0..2

// Depth limited to 0..1; not a number counts as 0.
float UsableDepth(float depth) { return depth > 0.0f ? (depth < 1.0f ? depth : 1.0f) : 0.0f; }

// Phase step per frame for rate Hz at sample_rate Hz: 0 for a rate or sample
// rate that is not positive, at most half a turn.
uint32_t PhaseIncrement(float rate, float sample_rate) {
  const float usable = rate > 0.0f ? (rate < kMaxRate ? rate : kMaxRate) : 0.0f;
  const double turns = sample_rate > 0.0f ? static_cast<double>(usable) / sample_rate : 0.0;
  return static_cast<uint32_t>((turns < 0.5 ? turns : 0.5) * kFullTurn);
}

} // namespace

Tremolo::Tremolo(SEHostCallback callback)
    : SEModule_base(callback), m_left_in(0), m_right_in(0), m_left_out(0), m_right_out(0),
      m_depth(0.5f), m_rate(kDefaultRate), m_phase_origin(0), m_clock_origin(0),
      m_phase_increment(0), m_static_frames_left(0) {}

bool Tremolo::GetModuleProperties(SEModuleProperties *properties) {
  properties->name = kName;
  properties->unique_id = kUniqueId;
  properties->about_text = kAboutText;
  return true;
}

bool Tremolo::GetPinProperties(int32_t index, SEPinProperties *properties) {
  if (static_cast<uint32_t>(index) >= kPinCount) {
    return false;
  }
  void *const variables[] = {&m_left_in, &m_right_in, &m_depth, &m_rate, &m_left_out, &m_right_out};
  const PinRow &row = kPins[index];
  properties->variable_address = variables[index];
  properties->direction = row.direction;
  properties->datatype = row.datatype;
  properties->name = row.name;
  properties->default_value = row.default_value;
  if (row.extra) {
    properties->extra = row.extra;
  }
  return true;
}

void Tremolo::Open() {
  SetProcessFunction(&Tremolo::ProcessStreaming);
  SEModule_base::Open();
  m_clock_origin = SampleClock();
  m_phase_origin = 0;
  m_phase_increment = PhaseIncrement(m_rate, SampleRate());
}

uint32_t Tremolo::PhaseAt(uint32_t clock) const {
  return m_phase_origin + (clock - m_clock_origin) * m_phase_increment;
}

void Tremolo::OnPinUpdate(SEPin *pin) {
  if (pin->GetPinIndex() == kRatePin) {
    // The new rate runs from this sample on, from the phase reached so far.
    m_phase_origin = PhaseAt(SampleClock());
    m_clock_origin = SampleClock();
    m_phase_increment = PhaseIncrement(m_rate, SampleRate());
  }
  // While the oscillator moves the levels, the outputs change on every
  // sample whatever the inputs do. At Depth 0 they follow the inputs.
  int32_t status = StatusStreaming;
  if (UsableDepth(m_depth) == 0.0f) {
    status = StatusSteady;
    for (int32_t index = kLeftInPin; index <= kRatePin; ++index) {
      if (GetPin(index)->GetStatus() > status) {
        status = GetPin(index)->GetStatus();
      }
    }
  }
  GetPin(kLeftOutPin)->SendStatus(SampleClock(), status);
  GetPin(kRightOutPin)->SendStatus(SampleClock(), status);
  if (status >= StatusStreaming) {
    SetProcessFunction(&Tremolo::ProcessStreaming);
  } else {
    m_static_frames_left = BlockSize();
    SetProcessFunction(&Tremolo::ProcessStatic);
  }
}

void Tremolo::ProcessStreaming(int32_t buffer_offset, int32_t sampleFrames) {
  const float *left_in = m_left_in + buffer_offset;
  const float *right_in = m_right_in + buffer_offset;
  float *left_out = m_left_out + buffer_offset;
  float *right_out = m_right_out + buffer_offset;
  const float depth = UsableDepth(m_depth);
  const uint32_t increment = m_phase_increment;
  // SampleClock() is the clock of the stretch's first frame.
  uint32_t phase = PhaseAt(SampleClock());
  for (int32_t k = 0; k < sampleFrames; ++k) {
    // A triangle from 0 up to 1 and back over one turn; exact in a float.
    const float rising = static_cast<float>(static_cast<int32_t>(phase >> 8)) * kHalfTurnScale;
    const float t = rising < 1.0f ? rising : 2.0f - rising;
    left_out[k] = left_in[k] * (1.0f - depth * t);
    right_out[k] = right_in[k] * (1.0f - depth * (1.0f - t));
    phase += increment;
  }
}

void Tremolo::ProcessStatic(int32_t buffer_offset, int32_t sampleFrames) {
  ProcessStreaming(buffer_offset, sampleFrames);
  // At Depth 0 with no input streaming every frame from here on equals the
  // last one: once a block's worth has been written and no event is queued,
  // the host may stop calling.
  if (m_static_frames_left > 0) {
    m_static_frames_left -=
        sampleFrames < m_static_frames_left ? sampleFrames : m_static_frames_left;
  }
  if (m_static_frames_left == 0 && !m_events) {
    CallHost(HostRequestSleep);
  }
}
