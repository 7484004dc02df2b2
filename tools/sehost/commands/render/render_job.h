// `sehost render` across the boundary: the child loads the module and
// renders, sending the output in chunks; the parent writes it to a temporary
// file beside the target (memory stays bounded by one chunk) and puts it in
// place only once the child has closed the instance and finished.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tools/sehost/rendering/renderer.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

extern const ChildJob kRenderJob;

// Runs the render command line `args` (already read into `request`) in a
// child and writes its outputs; targets: each -o path as given, to the file
// this process checked for it. --trace lines go to *trace, what the module
// itself printed to `module_output`.
bool RenderThroughChild(const std::vector<std::string> &args, const RenderRequest &request,
                        const std::map<std::string, std::string> &targets, std::ostream *trace,
                        std::ostream &module_output, RenderSummary *summary, std::string *error);

} // namespace sehost
