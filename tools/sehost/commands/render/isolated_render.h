// `sehost render` in a child process: a module that crashes or ends the
// process during the render ends only the child; the parent says so, exits
// non-zero and removes the temporary files the child left.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// Runs the render command line in a child; answers its exit status.
int RenderInChild(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
