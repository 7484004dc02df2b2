// `sehost patch PATCH.json`: renders a patch of connected module instances
// and writes the outputs named with -o.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

int PatchCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
