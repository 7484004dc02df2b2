// A scenario played into one instance as a host plays it: input signals,
// pin updates stamped at their frames, blocks of any lengths, optionally
// the host's sleep; what comes out (every output's samples, the statuses
// reported, the sleep requests) for the checks that compare renders.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/se_host.h"
#include "tools/sehost/commands/validate/check.h"

namespace sehost {

struct ScenarioChange {
  uint32_t frame;
  int32_t pin;
  int32_t status;
  int32_t value; // float bits for float and audio pins
};

struct Scenario {
  double rate = 44100.0;
  int32_t frames = 8192;
  std::vector<std::vector<float>> inputs; // by pin index: an audio input's samples, or empty
  std::vector<ScenarioChange> changes;    // by frame
  std::string label;                      // for reports: what the scenario holds
  uint32_t clock_start = 0;               // the host's clock at Open
};

struct StatusReport {
  int32_t pin;
  int32_t status;
  uint32_t frame;
};

class Player {
public:
  // Opens an instance for the scenario, with blocks of at most `largest`.
  bool Start(CheckContext &c, const Scenario &scenario, int32_t largest, std::string *why);
  // The same instance opened again for `scenario` (at its rate, which the
  // host sets first), played from its start as a new instance would be.
  void Reopen(const Scenario &scenario);
  // Renders the next `frames` frames (fewer at the scenario's end); with
  // `sleeping`, as the host does around sleep requests. False at the end.
  bool Step(int32_t frames, bool sleeping);
  // Plays the rest with these block lengths, cycled (one length: fixed blocks).
  void PlayAll(const std::vector<int32_t> &blocks, bool sleeping);
  void Close();

  const std::vector<PinInfo> &pins() const { return pins_; }
  // By pin index: the output's samples so far, empty for other pins.
  const std::vector<std::vector<float>> &outputs() const { return outputs_; }
  const std::vector<StatusReport> &statuses() const { return statuses_; }
  // Frames at which the module asked to sleep (the end of that block).
  const std::vector<uint32_t> &sleep_frames() const { return sleep_frames_; }
  // Blocks the host did not call because the module slept, by start frame.
  const std::vector<uint32_t> &skipped() const { return skipped_; }
  int32_t position() const { return position_; }
  // Counts the module's allocator, lock and stdio calls while it renders.
  void set_count_calls(bool on) { count_calls_ = on; }
  Instance *instance() { return instance_.get(); }

private:
  // After a call: the first output frame the module left unwritten, noted
  // in the check's context with where it was and what went in.
  void FindUnwritten(int32_t frames);
  // Around a call: the bytes of every input pin's variable before it, and
  // after it a variable that changed to a value the host never posted for
  // it, noted in the check's context (what a member array's overrun does).
  void KeepVariables();
  void FindNeighbourWrites(int32_t frames);
  // Buffers bound and the scenario played from its start.
  void Restart();

  CheckContext *context_ = nullptr;
  const Scenario *scenario_ = nullptr;
  std::unique_ptr<Instance> instance_;
  std::vector<PinInfo> pins_;
  std::vector<std::vector<float>> buffers_; // by pin index, for audio pins
  std::vector<std::vector<float>> outputs_;
  std::vector<StatusReport> statuses_;
  std::vector<uint32_t> sleep_frames_;
  std::vector<uint32_t> skipped_;
  std::vector<SeEvent> events_;
  std::vector<int32_t> values_; // by pin index: the last value posted
  std::vector<bool> posted_;    // by pin index: whether any was
  std::vector<uint32_t> kept_;  // by pin index: the variable's bytes before the call
  bool unwritten_seen_ = false;
  bool neighbour_seen_ = false;
  SleepingBlocks sleeper_;
  int32_t position_ = 0;
  int32_t largest_ = 0;
  size_t next_change_ = 0;
  uint32_t clock_origin_ = 0;
  bool count_calls_ = false;
};

// A scenario rendered whole into a fresh instance; *why set when it cannot be.
struct Rendering {
  std::string failure;
  std::vector<std::vector<float>> outputs;
  std::vector<StatusReport> statuses;
  std::vector<uint32_t> sleep_frames;
  std::vector<uint32_t> skipped;
};
Rendering RenderScenario(CheckContext &c, const Scenario &scenario,
                         const std::vector<int32_t> &blocks, bool sleeping = false);
// The largest block, in bytes, that the module took from the heap while
// `scenario` was rendered (a fresh instance opened and given its inputs):
// it bounds the module's longest line, as floats bytes / 4 frames.
int64_t LargestBlockRendering(CheckContext &c, const Scenario &scenario, int32_t block,
                              std::string *failure);

// Where two renders first differ: the output pin and frame; false when equal.
bool FirstDifference(const std::vector<std::vector<float>> &a,
                     const std::vector<std::vector<float>> &b, int32_t *pin, uint32_t *frame);

// A scenario over the module's pins: the first audio input streams noise,
// every other input holds its default (posted at frame 0 as a host posts
// defaults); `moves` further changes of the held inputs at random frames.
Scenario DefaultScenario(const std::vector<PinInfo> &pins, double rate, int32_t frames,
                         uint32_t seed, int32_t moves);
// A value other than `current` for a held pin, as its event carries it.
int32_t OtherValue(const PinInfo &pin, int32_t current, uint32_t salt);
// The value posted at frame 0 for a pin: its default, as event bits.
int32_t DefaultValue(const PinInfo &pin);
// The bounds of an input, in its pin scale: the extra text's for audio
// pins that give a numeric range, else ±10 V (±1.0); false for non-audio pins.
bool InputRange(const PinInfo &pin, float *low, float *high);

} // namespace sehost
