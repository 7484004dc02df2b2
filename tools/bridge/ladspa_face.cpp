// LADSPA entry of the bridge binaries, over the same description file as
// the LV2 entry. LADSPA defaults are coarse hints: the nearest one is given.
// LADSPA has no free-wheeling port: the description's, which comes last, is
// left out.
#include <ladspa.h>

#include <vector>

#include "tools/bridge/bridge_plugin.h"

namespace {

using sebridge::BridgePlugin;
using sebridge::BridgePort;
using sebridge::PortKind;

// Gives the host a null handle, LADSPA's sign of failure, when there is no description. Otherwise
// the plugin made here belongs to the host until it calls Cleanup.
LADSPA_Handle Instantiate(const LADSPA_Descriptor *, unsigned long sample_rate) {
  const sebridge::BridgeDescription *description = sebridge::OwnDescription();
  return description ? BridgePlugin::Create(*description, static_cast<double>(sample_rate))
                     : nullptr;
}

// The host's port number goes through unchanged: Make numbers the ports in the description's
// order, and the one it leaves out comes last.
void ConnectPort(LADSPA_Handle handle, unsigned long port, LADSPA_Data *data) {
  static_cast<BridgePlugin *>(handle)->Connect(static_cast<uint32_t>(port), data);
}

void Activate(LADSPA_Handle handle) { static_cast<BridgePlugin *>(handle)->Activate(); }

void Run(LADSPA_Handle handle, unsigned long frames) {
  static_cast<BridgePlugin *>(handle)->Run(static_cast<uint32_t>(frames));
}

void Cleanup(LADSPA_Handle handle) { delete static_cast<BridgePlugin *>(handle); }

// The hint nearest to the port's default, as ladspa.h codes it.
LADSPA_PortRangeHintDescriptor DefaultHint(const BridgePort &port) {
  // The value NearestLadspaDefault returns is used as an index, so this order must stay in step
  // with the enumerators of its hint.
  static const LADSPA_PortRangeHintDescriptor kHints[] = {
      LADSPA_HINT_DEFAULT_0,   LADSPA_HINT_DEFAULT_1,       LADSPA_HINT_DEFAULT_100,
      LADSPA_HINT_DEFAULT_440, LADSPA_HINT_DEFAULT_MINIMUM, LADSPA_HINT_DEFAULT_MAXIMUM,
      LADSPA_HINT_DEFAULT_LOW, LADSPA_HINT_DEFAULT_MIDDLE,  LADSPA_HINT_DEFAULT_HIGH};
  return kHints[static_cast<int>(sebridge::NearestLadspaDefault(port).hint)];
}

// The descriptor points into the three vectors, so all four live together and the vectors must not
// grow once it is filled.
struct Tables {
  std::vector<LADSPA_PortDescriptor> kinds;
  std::vector<const char *> names;
  std::vector<LADSPA_PortRangeHint> hints;
  LADSPA_Descriptor descriptor;
};

// Meant to run once, from the initialiser in ladspa_descriptor: a second call would append to the
// same static vectors. The label and names are pointers into d, which must therefore outlive the
// descriptor.
const LADSPA_Descriptor *Make(const sebridge::BridgeDescription &d) {
  static Tables t;
  size_t count = 0;
  for (const BridgePort &port : d.ports) {
    if (port.kind == PortKind::FreeWheel) {
      // Stops rather than skips, which keeps host numbers equal to description indexes. With five
      // ports, the last free-wheeling, count ends at 4 and the host sees ports 0 to 3.
      break;
    }
    ++count;
    LADSPA_PortDescriptor kind = 0;
    LADSPA_PortRangeHint hint = {0, port.minimum, port.maximum};
    switch (port.kind) {
    case PortKind::AudioIn:
      kind = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
      break;
    case PortKind::AudioOut:
      kind = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
      break;
    case PortKind::ControlIn:
      kind = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
      hint.HintDescriptor = port.toggled ? LADSPA_HINT_TOGGLED
                                         : LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
      if (port.integer) {
        hint.HintDescriptor |= LADSPA_HINT_INTEGER;
      }
      // The default hints share a bit field of their own, so exactly one may be added; it leaves
      // the bounds and integer flags as they are.
      hint.HintDescriptor |= DefaultHint(port);
      break;
    case PortKind::LatencyOut:
      kind = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;
      hint.HintDescriptor = LADSPA_HINT_INTEGER;
      break;
    case PortKind::FreeWheel:
      break;
    }
    t.kinds.push_back(kind);
    // Hosts find a LADSPA plugin's latency by this port name, so the description's own name for it
    // is not used.
    t.names.push_back(port.kind == PortKind::LatencyOut ? "latency" : port.name.c_str());
    t.hints.push_back(hint);
  }
  LADSPA_Descriptor &desc = t.descriptor;
  desc.UniqueID = d.ladspa_id;
  desc.Label = d.label.c_str();
  desc.Properties = 0; // the frame allocates a copy of each event posted
  desc.Name = d.name.c_str();
  desc.Maker = d.maker.empty() ? "sehost bridge" : d.maker.c_str();
  desc.Copyright = d.copyright.empty() ? "None" : d.copyright.c_str();
  desc.PortCount = count;
  // Taken only after the loop, since push_back may move a vector's storage.
  desc.PortDescriptors = t.kinds.data();
  desc.PortNames = t.names.data();
  desc.PortRangeHints = t.hints.data();
  desc.ImplementationData = nullptr;
  desc.instantiate = Instantiate;
  desc.connect_port = ConnectPort;
  desc.activate = Activate;
  desc.run = Run;
  desc.run_adding = nullptr;
  desc.set_run_adding_gain = nullptr;
  desc.deactivate = nullptr;
  desc.cleanup = Cleanup;
  return &desc;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor *
ladspa_descriptor(unsigned long index) {
  // The lambda runs on the first call only, and its result is kept, null included: a description
  // that could not be had then is not asked for again.
  static const LADSPA_Descriptor *descriptor = []() -> const LADSPA_Descriptor * {
    const sebridge::BridgeDescription *description = sebridge::OwnDescription();
    return description ? Make(*description) : nullptr;
  }();
  // Hosts count up from 0 until they get null, so one binary offers one plugin.
  return index == 0 ? descriptor : nullptr;
}
