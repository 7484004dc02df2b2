// sehost's patch reader on arbitrary text: it never crashes, never grows
// without bound, and what it accepts keeps every limit it states.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tools/sehost/commands/patch/patch_file.h"

namespace {

// Reports on stderr, then aborts so that the engine records the input; callers rely on it not
// returning.
[[noreturn]] void Fault(const std::string &what) {
  fprintf(stderr, "FUZZ FAULT: %s\n", what.c_str());
  abort();
}

// Restates the naming rule separately from the parser: not empty, within the byte limit, no dot or
// slash, and no control characters.
bool IsName(const std::string &name) {
  if (name.empty() || name.size() > sehost::kMaxPatchNameBytes ||
      name.find_first_of("./") != std::string::npos) {
    return false;
  }
  // The bytes are read as unsigned because, where char is signed, those from 0x80 up would be
  // negative, fall below 0x20 and make every non-ASCII UTF-8 name fail.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

void CheckAccepted(const sehost::PatchDocument &patch) {
  if (patch.instances.empty() || patch.instances.size() > sehost::kMaxPatchInstances ||
      patch.sources.size() > sehost::kMaxPatchSources ||
      patch.outputs.size() > sehost::kMaxPatchOutputs) {
    Fault("a count beyond its limit was accepted");
  }
  // A rate of 0.0 and a length of -1.0 are let through as special values outside the normal
  // ranges; a length of 0.0 is not. The negated form also turns NaN into a fault.
  if (!(patch.block >= 1 && patch.block <= 65536) ||
      !(patch.rate == 0.0 || (patch.rate >= 1.0 && patch.rate <= 768000.0)) ||
      !(patch.length == -1.0 || (patch.length > 0.0 && patch.length <= 86400.0))) {
    Fault("a rate, block or length out of range was accepted");
  }
  // Totals over the whole patch, compared with their limits at the end. A connection counts once
  // per target, so one that feeds three targets adds 3 to pairs.
  size_t pairs = 0, changes = 0;
  for (const auto &connection : patch.connections) {
    if (connection.to.empty()) {
      Fault("a connection to nothing was accepted");
    }
    pairs += connection.to.size();
  }
  for (const auto &instance : patch.instances) {
    if (!IsName(instance.name)) {
      Fault("the instance name '" + instance.name + "' was accepted");
    }
    changes += instance.changes.size();
  }
  for (const auto &source : patch.sources) {
    // The two empty() results are equal when both file and signal kind are set or both are
    // missing, so a source must have exactly one of them.
    if (!IsName(source.name) || source.file.empty() == source.signal.kind.empty()) {
      Fault("a source without a name or with neither file nor signal was accepted");
    }
  }
  for (const auto &output : patch.outputs) {
    if (output.channels.empty() || output.channels.size() > sehost::kMaxPatchOutputChannels) {
      Fault("an output of no or too many channels was accepted");
    }
  }
  // Inputs are held to the same limits as outputs, both in their number and in the targets of
  // each.
  if (patch.inputs.size() > sehost::kMaxPatchOutputs) {
    Fault("more inputs than the limit were accepted");
  }
  for (const auto &input : patch.inputs) {
    if (input.targets.empty() || input.targets.size() > sehost::kMaxPatchOutputChannels) {
      Fault("an input that feeds no or too many inputs was accepted");
    }
  }
  for (const auto &instance : patch.instances) {
    if (!instance.patch.empty() &&
        (!instance.library.empty() || !instance.pins.empty() || !instance.changes.empty())) {
      Fault("an instance that is a patch was accepted with a library, pins or changes");
    }
  }
  if (pairs > sehost::kMaxPatchConnections || changes > sehost::kMaxPatchChanges) {
    Fault("more connections or changes than the limits were accepted");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built with an explicit size, so NUL bytes inside the input reach the parser instead of ending
  // the text.
  const std::string text(reinterpret_cast<const char *>(data), size);
  sehost::PatchDocument patch;
  std::string error;
  const bool accepted = sehost::ParsePatch(text, "fuzz.json", &patch, &error);
  if (accepted) {
    CheckAccepted(patch);
  } else if (error.compare(0, 11, "fuzz.json: ") != 0) {
    // 11 is the length of "fuzz.json: ", the name passed to ParsePatch plus a colon and a space.
    // An empty or shorter message compares unequal, so a silent refusal is a fault too.
    Fault("a refusal that does not name the file: " + error);
  }
  return 0;
}
