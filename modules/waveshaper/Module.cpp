#include "Module.h"

#include <cmath>

namespace {

const char kName[] = "Tanhsat";
const char kUniqueId[] = "quorvik warps the hyperbolic tangent";
const char kAboutText[] =
    "Tanhsat: a soft saturator that drives Signal In into a hyperbolic tangent curve.\n"
    "Shape: the drive in volts; at 1 V a 10 V input reaches tanh(1), at 5 V it nearly clips.\n"
    "Limit: the peak output level, in volts (5 V gives a 5 V peak); a negative Limit inverts.\n"
    "Curve: Signal Out = Limit x tanh(Shape x Signal In / 10 V), all levels in volts.\n"
    "Version 1.0. The curve is worked out only when an input changes; steady inputs let it rest.";

struct PinRow {
  const char *name;
  int32_t direction;
  const char *default_value;
};

const PinRow kPins[] = {
    {"Signal In", DirInput, "0"},
    {"Shape", DirInput, "5"},
    {"Limit", DirInput, "5"},
    {"Signal Out", DirOutput, "0"},
};
constexpr uint32_t kPinCount = sizeof kPins / sizeof kPins[0];

// Argument of the curve: ((kShapeScale x Shape) x In) x kDriveScale, which is
// Shape read in volts times In.
constexpr double kShapeScale = 0.1;
constexpr double kDriveScale = 100.0;
// The level goes to volts and back: (tanh x (Limit x SE_VOLTS_PER_UNIT)) x kUnitsPerVolt.
constexpr double kUnitsPerVolt = 0.1;

// Exact comparison for the cache: value < cached || value > cached, so a pair
// holding a not-a-number counts as unchanged and +0 equals -0. The quiet form
// raises no invalid-operation signal for a NaN.
inline bool Differs(float value, float cached) { return std::islessgreater(value, cached); }

} // namespace

Module::Module(SEHostCallback callback) : SEModule_base(callback) {}

Module::~Module() {}

bool Module::GetModuleProperties(SEModuleProperties *properties) {
  properties->name = kName;
  properties->unique_id = kUniqueId;
  properties->about_text = kAboutText;
  return true;
}

bool Module::GetPinProperties(int32_t index, SEPinProperties *properties) {
  if (static_cast<uint32_t>(index) >= kPinCount) {
    return false;
  }
  float **const buffers[] = {&m_signal_in, &m_shape, &m_limit, &m_signal_out};
  const PinRow &row = kPins[index];
  properties->variable_address = buffers[index];
  properties->direction = row.direction;
  properties->datatype = DataAudio;
  properties->name = row.name;
  properties->default_value = row.default_value;
  return true;
}

void Module::Open() {
  SetProcessFunction(&Module::ProcessStreaming);
  SEModule_base::Open();
  // The curve gives 0 for all-zero inputs, so the cache starts consistent.
  m_last_limit = 0.0f;
  m_last_shape = 0.0f;
  m_last_in = 0.0f;
  m_last_out = 0.0f;
}

void Module::OnPinUpdate(SEPin *) {
  int32_t status = GetPin(kSignalInPin)->GetStatus();
  if (GetPin(kShapePin)->GetStatus() > status) {
    status = GetPin(kShapePin)->GetStatus();
  }
  if (GetPin(kLimitPin)->GetStatus() > status) {
    status = GetPin(kLimitPin)->GetStatus();
  }
  GetPin(kSignalOutPin)->SendStatus(SampleClock(), status);

  if (status >= StatusStreaming) {
    SetProcessFunction(&Module::ProcessStreaming);
  } else {
    m_static_count = BlockSize();
    SetProcessFunction(&Module::ProcessStatic);
  }
}

void Module::ProcessStreaming(int32_t buffer_offset, int32_t sampleFrames) {
  const float *in = m_signal_in + buffer_offset;
  const float *shape = m_shape + buffer_offset;
  const float *limit = m_limit + buffer_offset;
  float *out = m_signal_out + buffer_offset;

  // The cache lives in locals: stores to the output cannot then force
  // reloads of it.
  float last_in = m_last_in;
  float last_shape = m_last_shape;
  float last_limit = m_last_limit;
  float last_out = m_last_out;

  for (int32_t k = 0; k < sampleFrames; ++k) {
    const float x = in[k];
    const float s = shape[k];
    const float l = limit[k];
    if (Differs(x, last_in) || Differs(s, last_shape) || Differs(l, last_limit)) {
      const double drive = ((kShapeScale * s) * x) * kDriveScale;
      last_out = static_cast<float>((std::tanh(drive) * (l * SE_VOLTS_PER_UNIT)) * kUnitsPerVolt);
      last_in = x;
      last_shape = s;
      last_limit = l;
    }
    out[k] = last_out;
  }

  m_last_in = last_in;
  m_last_shape = last_shape;
  m_last_limit = last_limit;
  m_last_out = last_out;
}

void Module::ProcessStatic(int32_t buffer_offset, int32_t sampleFrames) {
  ProcessStreaming(buffer_offset, sampleFrames);

  // Held at the lowest count rather than wrapping round to a positive one,
  // which would silence the request for another 2^31 frames.
  if (m_static_count < INT32_MIN + sampleFrames) {
    m_static_count = INT32_MIN;
  } else {
    m_static_count -= sampleFrames;
  }
  if (m_static_count > 0 || m_events) {
    return;
  }
  CallHost(HostRequestSleep);
}
