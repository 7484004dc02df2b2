/*
 * Takes a module from a library path to checked data and guarded buffers. OpenLibrary loads the
 * file, CreateInstance calls `main` and vets the record, and ReadIdentity and ReadPinTable then
 * query the instance through its dispatcher. The pin helpers interpret, print and look up the
 * resulting PinInfo entries. PinBuffers writes buffer addresses into the pins' variables and
 * surrounds each block with a known bit pattern, so that CheckGuards can name a pin whose
 * neighbourhood was overwritten.
 */
#include "tools/sehost/plugin/module_info.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>

#include "tools/sehost/commands/validate/memory.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/plugin/library_checks.h"
#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

// A NaN with a payload no arithmetic produces.
constexpr uint32_t kGuardBits = 0x7FA5A5A5u;

std::string Pad(const std::string &text, size_t width) {
  // Text that already fills the width is returned uncut; the test also keeps the unsigned
  // subtraction from wrapping.
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string PadLeft(const std::string &text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

} // namespace

std::unique_ptr<ModuleLibrary> OpenLibrary(const std::string &path, std::string *error) {
  RequireModuleProcess("loading a module library");
  // The path is checked before the load, so a directory or a FIFO never reaches the system's
  // loader.
  if (!CheckLibraryFile(path, error)) {
    return nullptr;
  }
  ModuleEntry entry("the library's constructors");
  return ModuleLibrary::Load(path, error);
}

std::unique_ptr<Instance> CreateInstance(const ModuleLibrary &library, bool needs_audio,
                                         std::string *error) {
  RequireModuleProcess("calling a module's main");
  std::unique_ptr<Instance> instance;
  {
    // The inner scope ends the entry as soon as `main` is back, so the record checks below do not
    // run under its name.
    ModuleEntry entry("main");
    instance = Instance::Create(library, error);
  }
  if (!instance) {
    return nullptr;
  }
  const SEHostRecord *record = instance->record();
  char magic[16];
  snprintf(magic, sizeof magic, "0x%08X", static_cast<unsigned>(record->magic));
  // The magic word comes first, because the other fields mean nothing in a record that lacks it.
  // The sub-process entry comes last, when the instance is known to be closable.
  if (record->magic != SE_HOST_RECORD_MAGIC) {
    *error = std::string("the module's record has the magic word ") + magic + ", not 0x5345504C";
  } else if (!record->dispatcher) {
    *error = "the module's record has no dispatcher entry";
  } else if (needs_audio && !record->sub_process) {
    // The dispatcher is sound: the instance is closed as usual.
    *error = "the module's record has no sub-process entry: it cannot render audio";
    return nullptr;
  } else {
    return instance;
  }
  // Closing would call through the faulty record: the instance stays open.
  static std::vector<std::unique_ptr<Instance>> *abandoned =
      new std::vector<std::unique_ptr<Instance>>();
  // The vector lives on the heap and is never deleted, so the instances in it are not destroyed at
  // exit either.
  abandoned->push_back(std::move(instance));
  return nullptr;
}

const char kPlaceholderUniqueId[] = "change-me";

ModuleIdentity ReadIdentity(Instance &instance) {
  ModuleIdentity identity;
  SEModuleProperties properties = {nullptr, nullptr, nullptr};
  ModuleEntry entry("DispatchGetModuleProperties");
  // Revision 2 is tried first, and an answer of 1 means the module handled the call. Any other
  // answer falls through to the older opcodes, with `revision` left at its default of 1.
  if (instance.Dispatch(DispatchGetModuleProperties, 0, 0, &properties) == 1) {
    identity.revision = 2;
    // The module may leave fields null, which become empty strings; the others are copied out of
    // the module's memory.
    identity.name = properties.name ? properties.name : "";
    identity.unique_id = properties.unique_id ? properties.unique_id : "";
    identity.about = properties.about_text ? properties.about_text : "";
    return identity;
  }
  // The host passes no capacity: 64 KiB, far more than any text needs, with
  // a guard page behind it, so that a longer text faults instead of
  // overwriting sehost's memory.
  GuardedRegion region(64 * 1024);
  char *text = reinterpret_cast<char *>(region.data());
  // Without the region there is no place for the module to write, so the identity goes back with
  // empty texts.
  if (!text) {
    return identity;
  }
  memset(text, 0, region.size());
  // Renames the entry opened above, so that a fault is put down to the call in progress.
  EnterModule("DispatchGetName");
  if (instance.Dispatch(DispatchGetName, 0, 0, text) == 1) {
    // The length is bounded, so a text that fills the region without a NUL still ends inside it.
    identity.name.assign(text, strnlen(text, region.size() - 1));
  }
  // Cleared again so that no remains of the name can pass for the unique id.
  memset(text, 0, region.size());
  EnterModule("DispatchGetUniqueId");
  if (instance.Dispatch(DispatchGetUniqueId, 0, 0, text) == 1) {
    identity.unique_id.assign(text, strnlen(text, region.size() - 1));
  }
  return identity;
}

bool ReadPinTable(Instance &instance, std::vector<PinInfo> *pins, std::string *error) {
  bool ended = false;
  {
    ModuleEntry entry("DispatchGetPinProperties");
    *pins = instance.ReadPins(kMaxPins, &ended);
  }
  // `ended` tells a list that finished from one cut off at the limit. On failure `pins` still
  // holds the entries read so far.
  if (!ended) {
    *error = "the module's pin list never ends (still answering at pin " +
             std::to_string(kMaxPins) + "): the host would never finish opening it";
    return false;
  }
  return true;
}

const char *DirectionName(int32_t direction) {
  switch (direction) {
  case DirInput:
    return "input";
  case DirOutput:
    return "output";
  case DirSetting:
    return "setting";
  default:
    return "unknown";
  }
}

const char *DatatypeName(int32_t datatype) {
  switch (datatype) {
  case DataInt16:
    return "int16";
  case DataViaHost:
    return "via host";
  case DataBool:
    return "bool";
  case DataAudio:
    return "audio";
  case DataFloat:
    return "float";
  default:
    return "unknown";
  }
}

// A direction code outside the known three counts as an input too.
bool IsInput(const PinInfo &pin) { return pin.direction != DirOutput; }

bool IsAudio(const PinInfo &pin) { return pin.datatype == DataAudio; }

// `value` is left untouched when the result is false.
bool PinDefault(const PinInfo &pin, double *value) {
  double number;
  if (!pin.has_default || !ParseNumber(pin.default_value, &number)) {
    return false;
  }
  *value = IsAudio(pin) ? number / SE_VOLTS_PER_UNIT : number;
  return true;
}

std::string DefaultText(const PinInfo &pin) {
  if (!pin.has_default) {
    return "-";
  }
  double number;
  // The unit is added only to text that reads as a number; other text on an audio pin is shown as
  // it stands.
  return IsAudio(pin) && ParseNumber(pin.default_value, &number) ? pin.default_value + " V"
                                                                 : pin.default_value;
}

PinKind KindOf(const PinInfo &pin) {
  if (IsAudio(pin)) {
    return PinKind::Audio;
  }
  // Datatypes other than audio and float, unknown codes included, are carried as integers.
  return pin.datatype == DataFloat ? PinKind::Float : PinKind::Integer;
}

std::string FormatPinTable(const std::vector<PinInfo> &pins) {
  const std::vector<std::string> header = {"index",    "name",    "direction",
                                           "datatype", "default", "extra"};
  std::vector<std::vector<std::string>> rows;
  for (const PinInfo &pin : pins) {
    // Module texts, shown on the terminal through its escaper.
    rows.push_back({std::to_string(pin.index), TerminalText(pin.name), DirectionName(pin.direction),
                    DatatypeName(pin.datatype), TerminalText(DefaultText(pin)),
                    pin.has_extra ? TerminalText(pin.extra) : "-"});
  }
  std::vector<size_t> widths;
  for (const std::string &title : header) {
    widths.push_back(title.size());
  }
  // Widths are taken from the finished cells, after escaping, since escaping can lengthen a text.
  for (const auto &row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  // The index column is aligned right: under the 5-letter title, pin 7 is printed after four
  // spaces. The last column is not padded, so lines carry no padding at their end.
  auto line = [&](const std::vector<std::string> &cells) {
    std::string text = PadLeft(cells[0], widths[0]);
    for (size_t c = 1; c < cells.size(); ++c) {
      text += "  " + (c + 1 == cells.size() ? cells[c] : Pad(cells[c], widths[c]));
    }
    return text + "\n";
  };
  std::string table = line(header);
  for (const auto &row : rows) {
    table += line(row);
  }
  return table;
}

int FindPin(const std::vector<PinInfo> &pins, const std::string &name, std::string *error) {
  int match = -1;
  int blind_matches = 0;
  for (const PinInfo &pin : pins) {
    // An exact match wins at once, even after case-blind matches were counted. With pins "Gain"
    // and "gain", the name "gain" finds the second pin, while "GAIN" matches both and is refused.
    if (pin.name == name) {
      return pin.index;
    }
    if (ToLower(pin.name) == ToLower(name)) {
      match = pin.index;
      ++blind_matches;
    }
  }
  if (blind_matches == 1) {
    return match;
  }
  std::string names;
  for (const PinInfo &pin : pins) {
    names += (names.empty() ? "\"" : ", \"") + pin.name + "\"";
  }
  *error = "the module has no pin named \"" + name + "\" (its pins: " + names + ")";
  return -1;
}

bool GivenPins::Give(const PinInfo &pin, const std::string &as, std::string *error) {
  // The pin's index must be below the count given to the constructor; the vectors are indexed
  // without a check.
  const size_t index = static_cast<size_t>(pin.index);
  if (!given_[index]) {
    given_[index] = true;
    as_[index] = as;
    return true;
  }
  *error = "pin \"" + pin.name + "\" is given twice";
  // The spellings are added only when they differ: "Shape" twice gives the short message, "Shape"
  // and then "shape" gives both names.
  if (as != as_[index]) {
    *error += ", as \"" + as_[index] + "\" and as \"" + as + "\"";
  }
  return false;
}

void PinBuffers::Bind(const std::vector<PinInfo> &pins, int32_t frames, int32_t guard_frames) {
  frames_ = frames;
  guard_frames_ = std::min(guard_frames, kGuardFrames);
  // Buffers from an earlier Bind are released here, so addresses handed out before are no longer
  // valid.
  storage_.assign(pins.size(), std::vector<float>());
  names_.assign(pins.size(), std::string());
  float guard;
  memcpy(&guard, &kGuardBits, sizeof guard);
  for (size_t i = 0; i < pins.size(); ++i) {
    names_[i] = pins[i].name;
    // Pins that are not audio or have no variable keep an empty buffer, which Buffer and the guard
    // checks take as the sign to skip them.
    if (!IsAudio(pins[i]) || !pins[i].variable) {
      continue;
    }
    // Each buffer is laid out as guard, block, guard. With 64 frames and 256 guard frames it holds
    // 576 floats, and the block takes indexes 256 to 319.
    storage_[i].assign(static_cast<size_t>(frames + 2 * guard_frames_), guard);
    std::fill_n(storage_[i].begin() + guard_frames_, frames, 0.0f);
    float *address = storage_[i].data() + guard_frames_;
    // The module keeps this address and uses it later, so the storage must not be resized or
    // reassigned while the module still runs on it.
    memcpy(pins[i].variable, &address, sizeof address);
  }
}

float *PinBuffers::Buffer(int32_t pin) {
  if (pin < 0 || static_cast<size_t>(pin) >= storage_.size() || storage_[pin].empty()) {
    return nullptr;
  }
  return storage_[pin].data() + guard_frames_;
}

// True when every word of the zone still holds the guard: one pass without
// branches, so that a render at small blocks pays little for the check.
static bool ZoneIntact(const float *zone, size_t count) {
  uint32_t differs = 0;
  for (size_t k = 0; k < count; ++k) {
    uint32_t bits;
    memcpy(&bits, &zone[k], sizeof bits);
    // Bits are compared instead of floats, because a NaN never equals itself. A differing bit
    // stays set in `differs` through the rest of the pass.
    differs |= bits ^ kGuardBits;
  }
  return differs == 0;
}

// Whether the `frames_per_zone` frames of each zone next to its block hold
// the guard.
bool PinBuffers::GuardsIntact(int32_t frames_per_zone) const {
  bool all_intact = true;
  for (const std::vector<float> &buffer : storage_) {
    if (!buffer.empty()) {
      // `frames_per_zone` must not exceed `guard_frames_`, or the first zone would start before
      // the buffer. With 256 guard frames, a 64-frame block and 64 frames per zone, indexes 192 to
      // 255 and 320 to 383 are compared.
      all_intact = all_intact &&
                   ZoneIntact(buffer.data() + guard_frames_ - frames_per_zone, frames_per_zone) &&
                   ZoneIntact(buffer.data() + guard_frames_ + frames_, frames_per_zone);
    }
  }
  return all_intact;
}

bool PinBuffers::CheckGuards(std::string *pin_name, bool whole) {
  // The quick pass settles the usual case. Only when it finds damage does the slower loop below go
  // through the zones in full to name the pin and repair them.
  if (GuardsIntact(whole ? guard_frames_ : std::min(kNearGuardFrames, guard_frames_))) {
    return true;
  }
  bool intact = true;
  float guard;
  memcpy(&guard, &kGuardBits, sizeof guard);
  for (size_t i = 0; i < storage_.size(); ++i) {
    std::vector<float> &buffer = storage_[i];
    if (buffer.empty()) {
      continue;
    }
    const size_t tail = static_cast<size_t>(guard_frames_ + frames_);
    const size_t front = static_cast<size_t>(guard_frames_);
    // The step jumps over the block, whose samples are the module's to write: with 256 guard
    // frames and a 64-frame block, `k` goes from 255 straight to 320.
    for (size_t k = 0; k < buffer.size(); k = (k + 1 == front) ? tail : k + 1) {
      uint32_t bits;
      memcpy(&bits, &buffer[k], sizeof bits);
      if (bits != kGuardBits) {
        // Only the first damaged word sets the name, so with several damaged pins the lowest in
        // the table is reported.
        if (intact) {
          *pin_name = names_[i];
        }
        intact = false;
        // Restoring the pattern lets the next call report new writes instead of the same damage
        // again.
        buffer[k] = guard;
      }
    }
  }
  return intact;
}

} // namespace sehost
