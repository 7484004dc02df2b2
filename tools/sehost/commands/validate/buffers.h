// Sample buffers for a module's audio pins, each between canary zones of a
// page and inaccessible guard pages: a write just past the block shows in the
// canaries, one farther away faults. Outputs are filled with a signalling-NaN
// sentinel before each block, so that frames the module never wrote show.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/se_host.h"
#include "tools/sehost/commands/validate/memory.h"

namespace sehost {

// The sentinel an output holds until the module writes it: a signalling NaN
// that no arithmetic produces, so that it is never taken for the module's NaN.
void FillSentinel(float *samples, size_t count);
bool IsSentinel(float sample);

class GuardedPins {
public:
  // Writes each audio pin's buffer address into its variable.
  void Bind(const std::vector<PinInfo> &pins, int32_t frames);
  float *Buffer(int32_t pin); // null for a pin without buffer
  int32_t frames() const { return frames_; }

  // Before a block: the sentinel into every output, a copy of every input.
  void BeforeBlock(int32_t frames);
  // After it: the first fault of the kinds asked for, empty when none; the
  // canaries are reset either way.
  // kUnwrittenPart: some frames of an output were written, others not.
  enum Fault : unsigned { kOutside = 1, kInputWritten = 2, kUnwritten = 4, kUnwrittenPart = 8 };
  std::string AfterBlock(int32_t frames, unsigned kinds, Fault *found = nullptr);

  // The input whose canary NaN this value is (a read past that input's
  // buffer carried to an output), or empty.
  std::string CanaryInput(float value) const;

private:
  struct PinBuffer {
    std::unique_ptr<GuardedRegion> region;
    float *samples = nullptr;
    bool output = false;
    uint32_t canary = 0;
    std::string name;
    std::vector<float> input_copy;
  };
  std::vector<PinBuffer> pins_; // by pin index; no region for non-audio pins
  int32_t frames_ = 0;
};

} // namespace sehost
