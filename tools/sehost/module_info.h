// What sehost learns about a module library before it drives it: identity,
// revision and pin table, and the guarded sample buffers it binds to the pins.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/se_host.h"

namespace sehost {

// Loads a library, with a message that tells a missing file from a file that
// is no module library.
std::unique_ptr<ModuleLibrary> OpenLibrary(const std::string &path, std::string *error);

struct ModuleIdentity {
  int revision = 1; // 2 when the module answers DispatchGetModuleProperties
  std::string name;
  std::string unique_id;
  std::string about; // revision 2 only
};

// Identity through opcode 9 (revision 2) or opcodes 5 and 4 (revision 1).
ModuleIdentity ReadIdentity(Instance &instance);

// The pin table; fails when the list does not end within kMaxPins entries.
constexpr int32_t kMaxPins = 4096;
bool ReadPinTable(Instance &instance, std::vector<PinInfo> *pins, std::string *error);

const char *DirectionName(int32_t direction);
const char *DatatypeName(int32_t datatype);
bool IsInput(const PinInfo &pin); // inputs and settings
bool IsAudio(const PinInfo &pin);

// The pin table as aligned text, one line per pin under a header line.
std::string FormatPinTable(const std::vector<PinInfo> &pins);

// Index of the pin of that name (exact, else the one case-blind match), or -1
// with an error that lists the pins.
int FindPin(const std::vector<PinInfo> &pins, const std::string &name, std::string *error);

// One sample buffer per audio pin, written into the pins' variables, with
// guard zones on both sides that show a module writing outside its block.
class PinBuffers {
public:
  void Bind(const std::vector<PinInfo> &pins, int32_t frames);
  float *Buffer(int32_t pin); // null for a pin without buffer
  int32_t frames() const { return frames_; }
  // False with the pin's name when a guard zone was written; resets the guards.
  bool CheckGuards(std::string *pin_name);

private:
  static constexpr int32_t kGuardFrames = 64;
  std::vector<std::vector<float>> storage_; // by pin index; empty for non-audio pins
  std::vector<std::string> names_;
  int32_t frames_ = 0;
};

} // namespace sehost
