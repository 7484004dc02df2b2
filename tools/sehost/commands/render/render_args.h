// The render command line, read the same way by the parent (to check it and
// the files) and by the child (to render).
#pragma once

#include <string>
#include <vector>

#include "tools/sehost/commands/render/renderer.h"

namespace sehost {

// False with a usage message for a command line that does not fit.
bool ParseRenderArgs(const std::vector<std::string> &args, RenderRequest *request, bool *trace,
                     std::string *plot_title, std::string *usage);

} // namespace sehost
