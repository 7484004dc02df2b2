// `sehost patch PATCH.json`: renders a patch of connected module instances
// and writes the outputs named with -o.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

// The child's job: builds the patch, renders it, sends the outputs.
extern const ChildJob kPatchJob;

int PatchCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
