#include "Clipper.h"

#include <cmath>

namespace {

const char kName[] = "Clipper";
const char kUniqueId[] = "SDK example Clipper";
const char kAboutText[] = "Clipper: limits Signal In to plus or minus Ceiling.\n"
                          "Mode Hard clips at the ceiling; Soft bends towards it.";

struct PinRow {
  const char *name;
  int32_t direction;
  int32_t datatype;
  const char *default_value;
  const char *extra; // null: none
};

// By pin index. Audio pins' default texts and ranges are in volts; the
// setting's default is a position in its list.
const PinRow kPins[] = {
    {"Signal In", DirInput, DataAudio, "0", 0},
    {"Ceiling", DirInput, DataAudio, "5", "10,0,10,0"}, // a control from 0 V to 10 V
    {"Mode", DirSetting, DataInt16, "0", "Hard,Soft"},  // an enumerated setting
    {"Signal Out", DirOutput, DataAudio, "0", 0},
};
constexpr uint32_t kPinCount = sizeof kPins / sizeof kPins[0];

// Hard: x limited to ±c. Soft: c·x / (c + |x|), which is x for small x and
// approaches ±c. A ceiling of 0 or below gives silence.
float Clip(float x, float c, int16_t mode) {
  if (!(c > 0.0f)) {
    return 0.0f;
  }
  if (mode == Clipper::kSoft) {
    return c * x / (c + std::fabs(x));
  }
  return x > c ? c : (x < -c ? -c : x);
}

} // namespace

Clipper::Clipper(SEHostCallback callback)
    : SEModule_base(callback), m_signal_in(0), m_ceiling(0), m_signal_out(0), m_mode(kHard),
      m_static_frames_left(0) {}

bool Clipper::GetModuleProperties(SEModuleProperties *properties) {
  properties->name = kName;
  properties->unique_id = kUniqueId;
  properties->about_text = kAboutText;
  return true;
}

bool Clipper::GetPinProperties(int32_t index, SEPinProperties *properties) {
  if (static_cast<uint32_t>(index) >= kPinCount) {
    return false;
  }
  void *const variables[] = {&m_signal_in, &m_ceiling, &m_mode, &m_signal_out};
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

void Clipper::Open() {
  SetProcessFunction(&Clipper::ProcessStreaming);
  SEModule_base::Open();
}

void Clipper::OnPinUpdate(SEPin *) {
  // The output streams while an input streams; otherwise it changed once
  // (or not at all) and holds.
  int32_t status = GetPin(kSignalInPin)->GetStatus();
  if (GetPin(kCeilingPin)->GetStatus() > status) {
    status = GetPin(kCeilingPin)->GetStatus();
  }
  if (GetPin(kModePin)->GetStatus() > status) {
    status = GetPin(kModePin)->GetStatus();
  }
  GetPin(kSignalOutPin)->SendStatus(SampleClock(), status);
  if (status >= StatusStreaming) {
    SetProcessFunction(&Clipper::ProcessStreaming);
  } else {
    m_static_frames_left = BlockSize();
    SetProcessFunction(&Clipper::ProcessStatic);
  }
}

void Clipper::ProcessStreaming(int32_t buffer_offset, int32_t sampleFrames) {
  const float *in = m_signal_in + buffer_offset;
  const float *ceiling = m_ceiling + buffer_offset;
  float *out = m_signal_out + buffer_offset;
  const int16_t mode = m_mode;
  for (int32_t k = 0; k < sampleFrames; ++k) {
    out[k] = Clip(in[k], ceiling[k], mode);
  }
}

void Clipper::ProcessStatic(int32_t buffer_offset, int32_t sampleFrames) {
  ProcessStreaming(buffer_offset, sampleFrames);
  // Every frame from here on equals the last one: once a block's worth has
  // been written and no event is queued, the host may stop calling.
  if (m_static_frames_left > 0) {
    m_static_frames_left -=
        sampleFrames < m_static_frames_left ? sampleFrames : m_static_frames_left;
  }
  if (m_static_frames_left == 0 && !m_events) {
    CallHost(HostRequestSleep);
  }
}
