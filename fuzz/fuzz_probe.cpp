// The frame itself, through the probe test module, on the revision this file
// is built with: every pin datatype, messages that make the probe swap its
// process function, queue events from inside the frame and post deferred
// calls.
#include "fuzz_host.h"
#include "probe_entry.h"
#include "tests/modules/probe_protocol.h"

namespace {

// The probe reads its Int16 pin's status on every pin update, so it is
// always given at least that many pins.
constexpr int32_t kFewestPins = kPinInt16 + 1;

int32_t ProbeAnswer(int32_t opcode, int32_t seed) {
  if (opcode != kProbePinsDeclared) {
    return 0;
  }
  // Pins to declare: 0 means the probe's whole table.
  const int32_t choice = seed % (kProbePinCount - kFewestPins + 2);
  return choice == 0 ? 0 : kFewestPins + choice - 1;
}

// The probe's commands that break the host's rules are left out: in
// revision 2 those that stamp an event before the clock or use a pin before
// the pins exist; in both, pin helpers without the pins they use, and the
// current-sample helper without a host to say where the block starts.
bool MessageAllowed(const fuzzhost::InstanceView &view, int32_t value) {
  const bool has_out_pin = view.opened && view.declared_pins > kPinOut;
  switch (value) {
  case kCommandGetPin:
    return SE_SDK_REVISION == 1 || view.opened;
  case kCommandAddEventInPast:
  case kCommandHandleLateEvent:
  case kCommandAddEventInProcess:
    return SE_SDK_REVISION == 1;
  case kCommandPinHelpers:
    return has_out_pin && view.with_callback;
  case kCommandSendStatus:
    return has_out_pin;
  default:
    return true;
  }
}

const int32_t kCommands[] = {
    0,
    kCommandUseProcessB,
    kCommandUseProcessA,
    kCommandAddMessageNow,
    kCommandDeferredCall,
    kCommandGetPin,
    kCommandAddEventInPast,
    kCommandPinHelpers,
    kCommandSendStatus,
    kCommandHandleLateEvent,
    kCommandAddEventInProcess,
};

const fuzzhost::Target kTarget = {
    SE_SDK_REVISION == 1 ? "probe_r1" : "probe_r2",
    SE_SDK_REVISION,
    &CreateProbe,
    true,
    fuzzhost::FiniteRule::kNone,
    {-1},
    &ProbeAnswer,
    &MessageAllowed,
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzzhost::Run(kTarget, data, size);
}
