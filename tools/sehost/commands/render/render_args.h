// The render command line, read the same way by the parent (to check it and
// the files) and by the child (to render).
#pragma once

#include <string>
#include <vector>

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/rendering/renderer.h"
#include "tools/sehost/rendering/setting_options.h"

namespace sehost {

// False with a usage message for a command line that does not fit.
bool ParseRenderArgs(const std::vector<std::string> &args, RenderRequest *request, bool *trace,
                     std::string *plot_title, std::string *usage);

// The files a render reads (the library, -i and every --pin value, which may
// name a file), that no output may be.
std::vector<NamedFile> RenderInputs(const RenderRequest &request);

} // namespace sehost
