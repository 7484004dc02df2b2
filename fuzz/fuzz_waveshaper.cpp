// The wave shaper (revision 2) under the fuzzing host. Revision 2 stops the
// process on a broken order of time by design, so the host keeps to it:
// blocks of at least one frame, events stamped at or after the clock, pin
// updates only once the pins exist.
#include <new>

#include "Module.h"
#include "fuzz_host.h"

namespace {

SEHostRecord *SE_CDECL CreateShaper(SEHostCallback callback) {
  Module *module = new (std::nothrow) Module(callback);
  return module ? module->GetHostRecord() : 0;
}

const fuzzhost::Target kTarget = {
    "waveshaper",
    2,
    &CreateShaper,
    true,
    fuzzhost::FiniteRule::kFiniteInputs,
    {-1, -1, -1},
    0,
    0,
    0,
    0,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzzhost::Run(kTarget, data, size);
}
