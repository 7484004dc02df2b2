#include "host/se_host.h"

#include <string.h>

#include <algorithm>
#include <map>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sehost {

namespace {

// Instances by record, so that the plain callback finds its instance. The
// host drives its instances from one thread.
std::map<SEHostRecord *, Instance *> &Registry() {
  static std::map<SEHostRecord *, Instance *> registry;
  return registry;
}

#if defined(_WIN32)
std::string LastErrorText() {
  char text[512] = {0};
  const DWORD code = GetLastError();
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text - 1, nullptr);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : message;
}
#endif

} // namespace

int32_t FloatBits(float value) {
  int32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

float BitsFloat(int32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string &path, std::string *error) {
#if defined(_WIN32)
  HMODULE handle = LoadLibraryA(path.c_str());
  if (!handle) {
    *error = "cannot load module library '" + path + "': " + LastErrorText();
    return nullptr;
  }
  FARPROC symbol = GetProcAddress(handle, "main");
  if (!symbol) {
    FreeLibrary(handle);
    *error = "'" + path + "' is not a module library: it exports no 'main'";
    return nullptr;
  }
  SEMainFunction entry;
  memcpy(&entry, &symbol, sizeof entry);
  return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(handle, entry, path));
#else
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *reason = dlerror();
    *error = "cannot load module library '" + path + "': " + (reason ? reason : "unknown error");
    return nullptr;
  }
  dlerror();
  void *symbol = dlsym(handle, "main");
  if (!symbol) {
    dlclose(handle);
    *error = "'" + path + "' is not a module library: it exports no 'main'";
    return nullptr;
  }
  SEMainFunction entry;
  memcpy(&entry, &symbol, sizeof entry);
  return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(handle, entry, path));
#endif
}

ModuleLibrary::~ModuleLibrary() {
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

std::unique_ptr<Instance> Instance::Create(const ModuleLibrary &library, std::string *error,
                                           bool with_callback) {
  std::unique_ptr<Instance> instance(new Instance());
  SEHostRecord *record = library.entry()(with_callback ? &Instance::Callback : nullptr);
  if (!record) {
    *error = "the module's main returned no instance";
    return nullptr;
  }
  instance->record_ = record;
  Registry()[record] = instance.get();
  return instance;
}

Instance::~Instance() {
  // A record without a dispatcher cannot be closed.
  if (record_ && record_->dispatcher) {
    Close();
  }
}

int32_t Instance::Dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt) {
  return record_->dispatcher(record_, opcode, index, value, ptr, opt);
}

int32_t Instance::Close() {
  const int32_t result = Dispatch(DispatchClose);
  Registry().erase(record_);
  record_ = nullptr;
  return result;
}

std::vector<PinInfo> Instance::ReadPins(int32_t limit, bool *ended) {
  std::vector<PinInfo> pins;
  if (ended) {
    *ended = false;
  }
  for (int32_t i = 0; i < limit; ++i) {
    // The host's record is longer than the module's part of it; slack behind
    // it keeps a module that writes too much from overwriting the stack.
    struct {
      SEPinProperties properties;
      uint32_t tail[2];
      uint32_t slack[1024];
    } record;
    memset(&record, 0, sizeof record);
    if (Dispatch(DispatchGetPinProperties, i, 0, &record) == 0) {
      if (ended) {
        *ended = true;
      }
      break;
    }
    const SEPinProperties &p = record.properties;
    PinInfo pin;
    pin.index = i;
    pin.variable = p.variable_address;
    pin.direction = p.direction;
    pin.datatype = p.datatype;
    pin.name = p.name ? p.name : "";
    pin.has_default = p.default_value != nullptr;
    pin.default_value = p.default_value ? p.default_value : "";
    pin.has_extra = p.extra != nullptr;
    pin.extra = p.extra ? p.extra : "";
    pins.push_back(pin);
  }
  return pins;
}

void Instance::AddEvent(const SeEvent &event) {
  SeEvent copy = event;
  Dispatch(DispatchAddEvent, 0, 0, &copy);
}

void Instance::PinUpdate(uint32_t time, int32_t pin, int32_t status, int32_t value) {
  AddEvent(MakePinUpdate(time, pin, status, value));
}

void Instance::PinUpdateFloat(uint32_t time, int32_t pin, int32_t status, float value) {
  PinUpdate(time, pin, status, FloatBits(value));
}

void Instance::Process(int32_t buffer_offset, int32_t frames) {
  record_->sub_process(record_, buffer_offset, frames);
  sample_clock_ += static_cast<uint32_t>(frames);
}

void Instance::AttachBuffers(int32_t frames) {
  buffer_frames_ = frames;
  buffers_.clear();
  for (const PinInfo &pin : ReadPins()) {
    buffers_.resize(pin.index + 1);
    if (pin.datatype == DataAudio && pin.variable) {
      buffers_[pin.index].assign(static_cast<size_t>(frames), 0.0f);
      float *address = buffers_[pin.index].data();
      memcpy(pin.variable, &address, sizeof address);
    }
  }
}

float *Instance::Buffer(int32_t pin) {
  if (pin < 0 || static_cast<size_t>(pin) >= buffers_.size() || buffers_[pin].empty()) {
    return nullptr;
  }
  return buffers_[pin].data();
}

int32_t SE_CDECL Instance::Callback(SEHostRecord *record, int32_t opcode, int32_t index,
                                    int32_t value, void *ptr, float opt) {
  auto found = Registry().find(record);
  if (found == Registry().end()) {
    return 0;
  }
  HostCall call = {opcode, index, value, reinterpret_cast<intptr_t>(ptr), opt};
  return found->second->Answer(call);
}

int32_t Instance::Answer(const HostCall &call) {
  if (recording_) {
    calls_.push_back(call);
  }
  int32_t answer = 0;
  if (handler_ && handler_(call, &answer)) {
    return answer;
  }
  switch (call.opcode) {
  case HostGetSampleClock:
    return static_cast<int32_t>(sample_clock_);
  case HostPinCount:
    return pin_count_answer_;
  case HostRequestSleep:
    ++sleep_requests_;
    return 0;
  default:
    return 0;
  }
}

} // namespace sehost
