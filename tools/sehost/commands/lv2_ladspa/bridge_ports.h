// The plugin a bridge bundle presents for a module: URI, LADSPA ID, label
// and the port for each pin, worked out from the module's identity and pin
// table. Kept apart from the file writing so that it can be tested alone.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/se_host.h"
#include "tools/bridge/bridge_description.h"
#include "tools/sehost/plugin/module_info.h"

namespace sehost {

struct BridgePortOptions {
  std::vector<std::string> audio_inputs;   // audio inputs to make audio ports
  std::vector<std::string> control_inputs; // audio inputs to make control ports
  std::string uri;                         // empty: the scheme's URI
  uint32_t ladspa_id = 0;                  // 0: the scheme's ID
  int32_t block = 64;
  bool x86_64 = false; // the 64-bit face: its own URI and name, so that hosts never mix the two
};

// FNV-1a, 32 bits: the stable hash the URI and ID scheme use.
uint32_t StableHash(const std::string &text);
// "Morvaxian Echoline" -> "morvaxian-echoline" (ASCII letters and digits, '-' between).
std::string Slug(const std::string &text);

// urn:sehost-bridge:<slug of the unique id>-<hash of the unique id, 8 hex digits>,
// with "-x86-64" after it for the 64-bit face.
std::string BridgeUri(const std::string &unique_id, bool x86_64 = false);
// 0x400000 + hash of the unique id modulo 0x400000: 4194304 to 8388607.
uint32_t BridgeLadspaId(const std::string &unique_id);

// What the URI, the LADSPA ID and the label are made from: the unique id, or
// the module's name while the module has none of its own (an empty id, or
// the scaffold's placeholder, which every new project shares).
std::string BridgeKey(const ModuleIdentity &identity);

// The ports follow the pins, in pin order. Audio inputs: the first ones, as
// many as the module has audio outputs, become audio ports (so a stereo
// pair stays a stereo pair), the others control ports in volts; --audio and
// --control decide for the pins they name. Ranges come from a pin's extra text
// when it starts with two numbers ("5,-5,5,-5", "2000,0,2000,0"); an Int16
// pin whose extra text is a list of names ("Off,Slow,Fast" or
// "Low=1,High=4") becomes an enumeration of those values. A latency output
// and the free-wheeling input close the list. The plugin's name is the
// module's with its architecture after it: "Tanhsat (i386)", "Tanhsat (x86-64)".
bool DescribeBridge(const ModuleIdentity &identity, const std::vector<PinInfo> &pins,
                    const BridgePortOptions &options, sebridge::BridgeDescription *description,
                    std::string *error);

} // namespace sehost
