// Stand-in for the host application: loads a module library, drives its
// instances through the host record's two entries, answers and records every
// call the module makes back, and owns the pins' sample buffers.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "se_sdk/se_abi.h"

namespace sehost {

// One call a module made to the host, with its arguments as passed.
struct HostCall {
  int32_t opcode;
  int32_t index;
  int32_t value;
  intptr_t ptr;
  float opt;
};

// A loaded module library and its resolved `main`. Unloads when destroyed;
// every instance made from it must be gone by then.
class ModuleLibrary {
public:
  // Null with a readable *error when the file cannot be loaded or has no `main`.
  static std::unique_ptr<ModuleLibrary> Load(const std::string &path, std::string *error);
  ~ModuleLibrary();

  // The library's `main`, and its absolute path as loaded.
  SEMainFunction entry() const { return entry_; }
  const std::string &path() const { return path_; }
  void *native_handle() const { return handle_; } // dlopen's handle, or the HMODULE

private:
  ModuleLibrary(void *handle, SEMainFunction entry, const std::string &path)
      : handle_(handle), entry_(entry), path_(path) {}
  void *handle_;
  SEMainFunction entry_;
  std::string path_;
};

// A pin as the module describes it through DispatchGetPinProperties.
// index is the pin's in the table; direction and datatype are SEPinDirection
// and SEPinDatatype codes; variable is the module's variable of the pin.
struct PinInfo {
  int32_t index;
  void *variable;
  int32_t direction;
  int32_t datatype;
  std::string name;
  std::string default_value; // empty when has_default is false
  std::string extra;         // empty when has_extra is false
  bool has_default;
  bool has_extra;
};

// The most pins a module may have, for every host that drives one.
constexpr int32_t kMaxPins = 4096;

// One module instance, from `main` to DispatchClose.
class Instance {
public:
  // Answers the module's calls that the host itself does not handle; return
  // true and set *answer to take the call.
  using Handler = std::function<bool(const HostCall &call, int32_t *answer)>;

  // Calls `main`; with_callback false passes a null callback. Null on failure.
  static std::unique_ptr<Instance> Create(const ModuleLibrary &library, std::string *error,
                                          bool with_callback = true);
  ~Instance(); // closes the instance unless Close() already did

  // The record `main` returned; null once closed.
  SEHostRecord *record() const { return record_; }
  bool closed() const { return record_ == nullptr; }

  // Raw dispatcher call through the record's entry.
  int32_t Dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = nullptr,
                   float opt = 0.0f);
  // The dispatcher's requests by name: open, close, the sample rate in Hz,
  // the block size (the most frames a block holds), resume after a sleep,
  // and whether no event is queued (revision 2).
  void Open() { Dispatch(DispatchOpen); }
  int32_t Close(); // DispatchClose; the record is gone afterwards
  void SetSampleRate(float rate) { Dispatch(DispatchSetSampleRate, 0, 0, nullptr, rate); }
  void SetBlockSize(int32_t frames) { Dispatch(DispatchSetBlockSize, 0, frames); }
  void Resume() { Dispatch(DispatchResume); }
  bool QueueEmpty() { return Dispatch(DispatchQueueEmpty) == 1; }

  // The pin table through DispatchGetPinProperties, up to the first false
  // answer, at most `max_pins` pins; *ended tells whether the table ended
  // there. Index max_pins is asked too, so that a table of exactly max_pins
  // pins is seen to end.
  std::vector<PinInfo> ReadPins(int32_t max_pins = kMaxPins, bool *ended = nullptr);

  // Events: a copy of the record is queued by the module.
  void AddEvent(const SeEvent &event);
  void PinUpdate(uint32_t time, int32_t pin, int32_t status, int32_t value);
  void PinUpdateFloat(uint32_t time, int32_t pin, int32_t status, float value);

  // One block through the sub-process entry; the host clock advances by frames.
  // While it runs, the buffers' first frame lies `buffer_offset` frames
  // before the host clock.
  void Process(int32_t buffer_offset, int32_t frames);

  // Gives every audio pin a zeroed buffer of `frames` samples and writes its
  // address into the pin's variable. Needs the pin table, so call after Open.
  void AttachBuffers(int32_t frames);
  // Buffer of an audio pin, or null if it has none.
  float *Buffer(int32_t pin);

  // Host answers.
  // The sample clock (HostGetSampleClock), the pin count (HostPinCount),
  // and a handler asked first on every call.
  void set_sample_clock(uint32_t clock) { sample_clock_ = clock; }
  uint32_t sample_clock() const { return sample_clock_; }
  void set_pin_count_answer(int32_t count) { pin_count_answer_ = count; }
  void set_handler(Handler handler) { handler_ = std::move(handler); }

  // What the module called, in order. Recording can be turned off for long
  // renders; sleep requests are counted either way.
  const std::vector<HostCall> &calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  void set_recording(bool on) { recording_ = on; }
  int32_t sleep_requests() const { return sleep_requests_; }

private:
  Instance() = default;
  static int32_t SE_CDECL Callback(SEHostRecord *record, int32_t opcode, int32_t index,
                                   int32_t value, void *ptr, float opt);
  int32_t Answer(const HostCall &call);

  SEHostRecord *record_ = nullptr;
  uint32_t sample_clock_ = 0;
  int32_t buffer_offset_ = 0; // of the block being rendered; 0 between blocks
  int32_t pin_count_answer_ = 0;
  Handler handler_;
  std::vector<HostCall> calls_;
  bool recording_ = true;
  int32_t sleep_requests_ = 0;
  std::vector<std::vector<float>> buffers_; // by pin index; empty for non-audio pins
};

// Drives blocks as the host application does around sleep: a module that
// asked to sleep is not called until the host has an event for it, and is
// then resumed before the event is posted. No allocation.
class SleepingBlocks {
public:
  // Posts the block's events and renders `frames` frames, or, while the
  // module sleeps and there is no event, only moves the clock on and
  // answers false: the caller then holds the outputs' last values.
  bool Run(Instance &instance, const SeEvent *events, size_t count, int32_t frames);
  // Whether the module sleeps since the last Run.
  bool asleep() const { return asleep_; }

private:
  bool asleep_ = false;
};

// A pin-update event as the host posts it.
inline SeEvent MakePinUpdate(uint32_t time, int32_t pin, int32_t status, int32_t value) {
  SeEvent e;
  e.time_stamp = time;
  e.event_type = EventPinUpdate;
  e.int_value = status;
  e.int_value2 = value;
  e.ptr_value = pin;
  e.next = nullptr;
  return e;
}

// Float bits as an event value, for DataFloat pins.
int32_t FloatBits(float value);
float BitsFloat(int32_t bits);

} // namespace sehost
