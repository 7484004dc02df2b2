/*
 * Turns one module-to-host call into one line of text, worded by opcode, with raw numbers for an
 * opcode without wording here.
 */
#include "tools/sehost/commands/render/render_trace.h"

namespace sehost {

void TraceHostCall(std::ostream &out, const HostCall &call, uint32_t clock,
                   const std::vector<PinInfo> &pins) {
  // Indexed by the status value itself, so the texts must keep the order of the constants.
  static const char *const kStatusNames[] = {"steady", "changed once", "streaming"};
  out << "trace: block at " << clock << ": ";
  if (call.opcode == HostPinStatus) {
    // The index comes from the module, so it is checked before it selects a pin; otherwise the
    // name prints as "?".
    const bool known = call.index >= 0 && static_cast<size_t>(call.index) < pins.size();
    out << "pin " << call.index << " \"" << (known ? pins[call.index].name : "?")
        << "\" reports status " << call.value;
    if (call.value >= StatusSteady && call.value <= StatusStreaming) {
      out << " (" << kStatusNames[call.value] << ")";
    }
    out << " from clock " << static_cast<uint32_t>(call.ptr) << "\n";
  } else if (call.opcode == HostRequestSleep) {
    out << "sleep requested\n";
  } else if (call.opcode == HostGetSampleClock) {
    out << "sample clock read\n";
  } else if (call.opcode == HostPinCount) {
    out << "pin count asked\n";
  } else {
    out << "host opcode " << call.opcode << " (index " << call.index << ", value " << call.value
        << ")\n";
  }
}

} // namespace sehost
