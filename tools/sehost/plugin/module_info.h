// What sehost learns about a module library before it drives it: identity,
// revision and pin table, and the guarded sample buffers it binds to the pins.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/se_host.h"
#include "tools/sehost/values/values.h"

namespace sehost {

// Loads a library, with a message that tells a missing file from a file that
// is no module library.
std::unique_ptr<ModuleLibrary> OpenLibrary(const std::string &path, std::string *error);

// Calls `main` and checks the record before anything is called through it:
// its magic word, its dispatcher and, with needs_audio, its sub-process entry.
// An instance without magic word or dispatcher is never called again (not
// even closed: its record is not to be trusted) and is kept, unreleased, for
// the rest of the run; one without sub-process entry is closed.
std::unique_ptr<Instance> CreateInstance(const ModuleLibrary &library, bool needs_audio,
                                         std::string *error);

struct ModuleIdentity {
  int revision = 1; // 2 when the module answers DispatchGetModuleProperties
  std::string name;
  std::string unique_id;
  std::string about; // revision 2 only
};

// Identity through opcode 9 (revision 2) or opcodes 5 and 4 (revision 1).
ModuleIdentity ReadIdentity(Instance &instance);

// The unique id that `sehost new` writes into a project, for its developer to
// replace: validate warns of it, and a plugin bundle takes the module's name
// in its place. It fits revision 1's 18 characters.
extern const char kPlaceholderUniqueId[];

// The pin table; fails when the list does not end within kMaxPins entries.
bool ReadPinTable(Instance &instance, std::vector<PinInfo> *pins, std::string *error);

const char *DirectionName(int32_t direction);
const char *DatatypeName(int32_t datatype);
bool IsInput(const PinInfo &pin); // inputs and settings
bool IsAudio(const PinInfo &pin);

// The value a pin's default text stands for, in the pins' scale: an audio
// pin's text is in volts ("5" is 5 V, 0.5), any other pin's text is the value
// itself ("0.250" is 0.25 s). False without a default or a readable number.
bool PinDefault(const PinInfo &pin, double *value);

// The default as a user reads it: "5 V" on an audio pin, "0.250" elsewhere,
// "-" without one.
std::string DefaultText(const PinInfo &pin);

// How a value on the pin is carried (values.h).
PinKind KindOf(const PinInfo &pin);

// The pin table as aligned text, one line per pin under a header line.
std::string FormatPinTable(const std::vector<PinInfo> &pins);

// Index of the pin of that name (exact, else the one case-blind match), or -1
// with an error that lists the pins.
int FindPin(const std::vector<PinInfo> &pins, const std::string &name, std::string *error);

// The pins given values by name (render's -i and --pin, a patch's "pins"):
// each pin once, however the name is spelled, since "Shape" and "shape" name
// the one pin Shape.
class GivenPins {
public:
  explicit GivenPins(size_t pin_count = 0) : as_(pin_count), given_(pin_count, false) {}
  // Marks the pin given, by the name `as`; false, with an error naming both
  // spellings, when it was given before.
  bool Give(const PinInfo &pin, const std::string &as, std::string *error);

private:
  std::vector<std::string> as_; // by pin index: the name it was first given by
  std::vector<bool> given_;
};

// One sample buffer per audio pin, written into the pins' variables, with
// guard zones on both sides that show a module writing outside its block.
class PinBuffers {
public:
  // On each side of a block: an overrun of up to this many frames lands in
  // the zone, where it is named, not in the heap beside the buffer.
  static constexpr int32_t kGuardFrames = 256;
  // The frames of each zone next to the block, looked at after every block:
  // a write running past the block's end (or before its start) passes them
  // first. The whole zone is looked at after the last block. Also the zone of
  // a patch too large for the whole zones' memory (see the patch engine).
  static constexpr int32_t kNearGuardFrames = 64;

  // `guard_frames`: kGuardFrames or kNearGuardFrames.
  void Bind(const std::vector<PinInfo> &pins, int32_t frames, int32_t guard_frames = kGuardFrames);
  float *Buffer(int32_t pin); // null for a pin without buffer
  int32_t frames() const { return frames_; }
  // False with the pin's name when a guard zone was written; resets the guards.
  // Called after each block; `whole` looks at every frame of the zones (after
  // the last block).
  bool CheckGuards(std::string *pin_name, bool whole = false);

private:
  bool GuardsIntact(int32_t frames_per_zone) const;

  std::vector<std::vector<float>> storage_; // by pin index; empty for non-audio pins
  std::vector<std::string> names_;
  int32_t frames_ = 0;
  int32_t guard_frames_ = kGuardFrames;
};

} // namespace sehost
