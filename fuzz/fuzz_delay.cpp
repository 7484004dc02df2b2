// The delay module (revision 1) under the fuzzing host. The host may also
// make the calls that revision 1 tolerates: blocks of 0 or fewer frames and
// events stamped before the module's clock.
#include "DelayModule.h"
#include "fuzz_host.h"

namespace {

const fuzzhost::Target kTarget = {
    "delay",
    1,
    &fuzzhost::CreateInstance<DelayModule>,
    true,
    fuzzhost::FiniteRule::kDelayLoop,
    {DelayModule::kModulationPin},
    0,
    0,
    0,
    0,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzzhost::Run(kTarget, data, size);
}
