/*
 * Loads a module library, makes instances through its exported main, and carries calls both ways
 * between host and module. Calls out go through the record's dispatcher and sub_process entries;
 * calls back arrive at a plain callback, which finds the instance in a process-wide table keyed by
 * record address and lets it answer. The sample clock and buffer offset held by the instance
 * supply those answers, and the count of sleep requests tells the sleep logic whether the next
 * block may be skipped. An instance must be closed before its library is unloaded.
 */
#include "host/se_host.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sehost {

namespace {

// Instances by record, so that the plain callback finds its instance. Many
// instances may live in one process and run on different threads (a plugin
// host's), so the table is fixed-size and lookups, which run inside the
// module's audio calls, neither lock nor allocate: they read atomics only.
// Adding and removing take a mutex among themselves. A removed slot keeps a
// tombstone so that lookups probe past it.
class Registry {
public:
  static Registry &Get() {
    static Registry registry;
    return registry;
  }

  // Takes the first empty or tombstoned slot from the hash on, wrapping at the end: from slot 4095
  // the next probe is slot 0. It does not look for the record further along, so a record must not
  // be added twice. False means that all 4096 slots hold live records.
  bool Add(SEHostRecord *record, Instance *instance) {
    std::lock_guard<std::mutex> hold(writers_);
    const size_t start = Hash(record);
    for (size_t probe = 0; probe < kSlots; ++probe) {
      Slot &slot = slots_[(start + probe) % kSlots];
      SEHostRecord *key = slot.record.load(std::memory_order_relaxed);
      if (key == nullptr || key == Tombstone()) {
        // The instance goes in before the record is published with release order, so a lookup that
        // sees the new key also sees its instance.
        slot.instance.store(instance, std::memory_order_relaxed);
        slot.record.store(record, std::memory_order_release);
        return true;
      }
    }
    return false;
  }

  void Remove(SEHostRecord *record) {
    std::lock_guard<std::mutex> hold(writers_);
    Slot *slot = Find(record);
    if (slot) {
      slot->instance.store(nullptr, std::memory_order_relaxed);
      // Storing null here instead would end the probe early for records that had collided and been
      // placed in later slots.
      slot->record.store(Tombstone(), std::memory_order_release);
    }
  }

  Instance *Lookup(SEHostRecord *record) {
    Slot *slot = Find(record);
    return slot ? slot->instance.load(std::memory_order_acquire) : nullptr;
  }

private:
  static constexpr size_t kSlots = 4096; // live instances at most
  struct Slot {
    std::atomic<SEHostRecord *> record{nullptr};
    std::atomic<Instance *> instance{nullptr};
  };

  // Only the address of this static record matters: it differs from that of every live record, so
  // it can mark a slot as removed.
  static SEHostRecord *Tombstone() {
    static SEHostRecord marker;
    return &marker;
  }
  static size_t Hash(SEHostRecord *record) {
    // Records lie in heap objects: drop the alignment bits, then mix.
    const uintptr_t bits = reinterpret_cast<uintptr_t>(record) >> 4;
    // The modulus is a power of two, so only the product's low 12 bits count. Records 16 bytes
    // apart start 2481 slots apart, modulo 4096.
    return static_cast<size_t>((bits * 2654435761u) % kSlots);
  }
  // A never-used slot ends the search, because Add would have filled it before going further. The
  // probe limit ends it when tombstones and live records leave no such slot.
  Slot *Find(SEHostRecord *record) {
    const size_t start = Hash(record);
    for (size_t probe = 0; probe < kSlots; ++probe) {
      Slot &slot = slots_[(start + probe) % kSlots];
      SEHostRecord *key = slot.record.load(std::memory_order_acquire);
      if (key == record) {
        return &slot;
      }
      if (key == nullptr) {
        return nullptr;
      }
    }
    return nullptr;
  }

  std::mutex writers_;
  Slot slots_[kSlots];
};

#if defined(_WIN32)
std::string LastErrorText() {
  char text[512] = {0};
  // Read before any other system call can replace the thread's error code. If no text is found the
  // buffer stays zeroed, and the result is the number, such as "error 126".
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

// Copies the bit pattern rather than converting the number: 1.0f becomes 0x3F800000, not 1. Using
// memcpy avoids the undefined behaviour of reading a float through an integer pointer.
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

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string &given, std::string *error) {
  // An absolute path, so that the loader opens the file named and never
  // searches its own directories for a bare name ("Module.so", "libm.so.6").
  std::error_code code;
  const std::string path = std::filesystem::absolute(given, code).string();
  if (code || path.empty()) {
    *error = "cannot load module library '" + given + "': " + code.message();
    return nullptr;
  }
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
  // RTLD_NOW makes a library with unresolved functions fail here rather than in the middle of a
  // render, and RTLD_LOCAL keeps its symbols from resolving references in libraries loaded later.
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
  // Copies the address because standard C++ does not guarantee a cast from an object pointer to a
  // function pointer.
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
  // The record is not in the registry until main returns, so calls the module makes from within
  // main find no instance and are answered 0 without being recorded.
  SEHostRecord *record = library.entry()(with_callback ? &Instance::Callback : nullptr);
  if (!record) {
    *error = "the module's main returned no instance";
    return nullptr;
  }
  instance->record_ = record;
  if (!Registry::Get().Add(record, instance.get())) {
    record->dispatcher(record, DispatchClose, 0, 0, nullptr, 0.0f);
    // The record was just closed directly, so it is cleared to keep the destructor from closing it
    // a second time.
    instance->record_ = nullptr;
    *error = "too many module instances in one process";
    return nullptr;
  }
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

// A sleeping module with no events costs only a clock step, which keeps later time stamps in line
// with the frames that passed. Otherwise Resume comes first, then the events, then the block.
bool SleepingBlocks::Run(Instance &instance, const SeEvent *events, size_t count, int32_t frames) {
  if (asleep_ && count == 0) {
    instance.set_sample_clock(instance.sample_clock() + static_cast<uint32_t>(frames));
    return false;
  }
  if (asleep_) {
    instance.Resume();
    asleep_ = false;
  }
  for (size_t k = 0; k < count; ++k) {
    instance.AddEvent(events[k]);
  }
  // Taken after the events are posted, so only a request made during Process puts the module to
  // sleep.
  const int32_t requests = instance.sleep_requests();
  instance.Process(0, frames);
  asleep_ = instance.sleep_requests() != requests;
  return true;
}

int32_t Instance::Close() {
  // The record stays registered during this call, so whatever the module asks while closing is
  // still answered. Afterwards record_ is null and Dispatch must not be called again.
  const int32_t result = Dispatch(DispatchClose);
  Registry::Get().Remove(record_);
  record_ = nullptr;
  return result;
}

std::vector<PinInfo> Instance::ReadPins(int32_t max_pins, bool *ended) {
  std::vector<PinInfo> pins;
  if (ended) {
    *ended = false;
  }
  // With max_pins 4096, a table of 4096 pins answers 0 at index 4096 and sets *ended. A longer one
  // answers there too, giving 4097 entries that are cut back to 4096 with *ended left false.
  for (int32_t i = 0; i <= max_pins; ++i) {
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
  if (pins.size() > static_cast<size_t>(max_pins)) {
    pins.resize(static_cast<size_t>(max_pins)); // still answering past the last pin a host takes
  }
  return pins;
}

void Instance::AddEvent(const SeEvent &event) {
  // The dispatcher takes a non-const pointer, so the module gets a local copy that lives only for
  // this call.
  SeEvent copy = event;
  Dispatch(DispatchAddEvent, 0, 0, &copy);
}

void Instance::PinUpdate(uint32_t time, int32_t pin, int32_t status, int32_t value) {
  AddEvent(MakePinUpdate(time, pin, status, value));
}

void Instance::PinUpdateFloat(uint32_t time, int32_t pin, int32_t status, float value) {
  PinUpdate(time, pin, status, FloatBits(value));
}

// The clock moves only after the module returns, so during the block it reads the time of the
// first frame rendered. With the clock at 1000 and an offset of 16, HostPinBlockStart answers 984.
void Instance::Process(int32_t buffer_offset, int32_t frames) {
  buffer_offset_ = buffer_offset;
  record_->sub_process(record_, buffer_offset, frames);
  buffer_offset_ = 0;
  sample_clock_ += static_cast<uint32_t>(frames);
}

void Instance::AttachBuffers(int32_t frames) {
  buffers_.clear();
  for (const PinInfo &pin : ReadPins()) {
    // Growing the outer vector moves the inner ones without moving their samples, so addresses
    // already handed to the module stay valid. Calling AttachBuffers again frees the old buffers
    // before new addresses are written.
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
  Instance *instance = Registry::Get().Lookup(record);
  if (!instance) {
    return 0;
  }
  HostCall call = {opcode, index, value, reinterpret_cast<intptr_t>(ptr), opt};
  return instance->Answer(call);
}

// The call is recorded before the handler sees it. A handler that takes the call skips the switch,
// so a HostRequestSleep it takes is not counted and SleepingBlocks does not see it.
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
  case HostPinBlockStart:
    // The clock at the buffers' first frame: a pin's current sample lies at
    // its module's clock minus this answer (what CurrentSample reads).
    return static_cast<int32_t>(sample_clock_ - static_cast<uint32_t>(buffer_offset_));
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
