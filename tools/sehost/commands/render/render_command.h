// `sehost render LIB -i IN -o OUT [options]`: the options, the render in a child
// process (a module that crashes or ends the process ends only the child) and
// its summary.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// args[0] is the command's name; answers the exit status.
int RenderCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
