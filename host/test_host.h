// A host for a module's unit tests: one instance of a built module library,
// driven through the library's exported `main` as the host application
// drives it. Open it at a sample rate and a block size, post pin updates at
// frames, render blocks, then read the outputs' buffers and the statuses the
// module reported:
//
//   std::string error;
//   std::unique_ptr<sehost::TestHost> host =
//       sehost::TestHost::Open("build/Gain.so", 48000.0f, 64, &error);
//   host->PostFloat(16, host->Pin("Gain"), 0.5f); // from frame 16 on
//   host->Render(64);
//   const float *out = host->Buffer(host->Pin("Out"));
//
// Only what the test posts reaches the module: a host application also sends
// each pin's default text as its first update, which a test that needs it
// posts itself.
#pragma once

#include <stdint.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/se_host.h"

namespace sehost {

// A status the module reported for one of its pins (SEPin::SendStatus).
struct StatusReport {
  int32_t pin;    // the pin's index
  int32_t status; // StatusSteady, StatusChangedOnce or StatusStreaming
  uint32_t clock; // the sample clock from which the status holds
};

inline bool operator==(const StatusReport &a, const StatusReport &b) {
  return a.pin == b.pin && a.status == b.status && a.clock == b.clock;
}
// "pin 1 status 2 at 16", as a test's failure message shows a report.
inline std::ostream &operator<<(std::ostream &out, const StatusReport &report) {
  return out << "pin " << report.pin << " status " << report.status << " at " << report.clock;
}

// One opened instance of a module library, with a buffer for each audio
// pin. The host clock starts at 0 at Open and counts the frames rendered.
class TestHost {
public:
  // Loads the library at `path`, calls its `main`, sets the sample rate and
  // the block size, opens the instance (DispatchOpen) and gives every audio
  // pin a zeroed buffer of `block_size` frames. Null, with a readable
  // *error, when the library does not load or `main` gives no instance.
  static std::unique_ptr<TestHost> Open(const std::string &path, float sample_rate,
                                        int32_t block_size, std::string *error);
  // Closes the instance (DispatchClose), then unloads the library.
  ~TestHost();

  // The index of the pin of this name in the module's pin table, or -1.
  int32_t Pin(const std::string &name) const;
  // The module's pin table as it answered at Open.
  const std::vector<PinInfo> &pins() const { return pins_; }

  // The buffer of an audio pin, `block_size` frames, whose first frame is
  // the first of the next Render: fill an input's frames before it, read an
  // output's after it. Null for a pin that is not an audio pin.
  float *Buffer(int32_t pin);

  // Pin updates, applied at host frame `frame` (at clock() or later) by the
  // Render whose frames hold it. An audio pin's update carries its new
  // status (the samples are in its buffer); a setting's or a control
  // input's carries its new value and reports it as changed once.
  void PostStatus(uint32_t frame, int32_t pin, int32_t status);
  void PostFloat(uint32_t frame, int32_t pin, float value); // a DataFloat pin
  void PostInt(uint32_t frame, int32_t pin, int32_t value); // a DataInt16 or DataBool pin

  // Renders `frames` frames, 1 to the block size, into frames 0 to
  // frames - 1 of the buffers; the clock advances by `frames`. False, and
  // nothing rendered, for any other count.
  bool Render(int32_t frames);

  // The host clock: the frames rendered since Open.
  uint32_t clock() const { return instance_->sample_clock(); }
  int32_t block_size() const { return block_size_; }

  // The statuses the module reported since Open (or since
  // instance().clear_calls()), in order.
  std::vector<StatusReport> Statuses() const;
  // The times the module asked the host to stop calling it (HostRequestSleep).
  int32_t SleepRequests() const { return instance_->sleep_requests(); }

  // The instance itself, for anything more: raw dispatcher calls, every
  // call the module made to the host, the host's answers.
  Instance &instance() { return *instance_; }

private:
  TestHost() = default;

  std::unique_ptr<ModuleLibrary> library_; // outlives the instance
  std::unique_ptr<Instance> instance_;
  std::vector<PinInfo> pins_;
  int32_t block_size_ = 0;
};

} // namespace sehost
