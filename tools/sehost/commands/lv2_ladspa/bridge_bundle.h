// Writes what a plugin host loads: an LV2 bundle (manifest.ttl, the plugin's
// Turtle file, the bridge binary, its description and the module library) or
// a LADSPA directory entry (the bridge binary, its description and the module
// library in a directory of its own, so that hosts scanning for plugins do
// not load the module library itself).
#pragma once

#include <string>

#include "tools/bridge/bridge_description.h"

namespace sehost {

// The bridge binaries the bundle gets: 32-bit in process, or the 64-bit
// face with the 32-bit helper it starts.
struct BridgeBinaries {
  std::string plugin; // se_bridge.so or se_bridge64.so
  std::string helper; // se-bridge-helper, for the 64-bit face only
};

// What the plugin's Turtle file says besides its ports.
struct Lv2Metadata {
  std::string plugin_class; // "lv2:DelayPlugin" or a full URI; empty: only lv2:Plugin
  std::string license;      // a URI, or an SPDX identifier such as "ISC"; empty: none
  std::string author;       // "Name" or "Name <mail@address>"; empty: none
  int minor_version = 0;    // lv2:minorVersion (even: a release)
  int micro_version = 0;    // lv2:microVersion
};

// The plugin's Turtle description (without the manifest's part).
std::string PluginTurtle(const sebridge::BridgeDescription &description,
                         const Lv2Metadata &metadata = Lv2Metadata());
std::string ManifestTurtle(const sebridge::BridgeDescription &description,
                           const std::string &binary, const std::string &plugin_ttl);

// `stem` names the files: <stem>.ttl, <stem>_bridge.so, <stem>_bridge.bridge.
bool WriteLv2Bundle(sebridge::BridgeDescription description, const Lv2Metadata &metadata,
                    const std::string &library, const BridgeBinaries &binaries,
                    const std::string &bundle, const std::string &stem, std::string *error);
// With `overwrite` (--overwrite), a file of another program's in the way is
// replaced too.
bool WriteLadspaPlugin(sebridge::BridgeDescription description, const std::string &library,
                       const BridgeBinaries &binaries, const std::string &directory,
                       const std::string &stem, bool overwrite, std::string *error);

} // namespace sehost
