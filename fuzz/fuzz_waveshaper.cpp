// The wave shaper (revision 2) under the fuzzing host. Revision 2 stops the
// process on a broken order of time by design, so the host keeps to it:
// blocks of at least one frame, events stamped at or after the clock, pin
// updates only once the pins exist.
#include "Module.h"
#include "fuzz_host.h"

namespace {

const fuzzhost::Target kTarget = {
    "waveshaper",
    2,
    &fuzzhost::CreateInstance<Module>,
    true,
    fuzzhost::FiniteRule::kFiniteInputs,
    {-1},
    0,
    0,
    0,
    0,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzzhost::Run(kTarget, data, size);
}
