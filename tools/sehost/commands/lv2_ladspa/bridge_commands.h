// `sehost lv2` and `sehost ladspa`: a module library as a plugin for LV2 and
// LADSPA hosts.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// Usage lines of both commands; empty on Windows, where they are not built.
extern const char kBridgeUsageText[];

int Lv2Command(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
int LadspaCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
