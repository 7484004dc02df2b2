// The sehost command line: subcommands info, render, validate, plot and
// generate. Runs in-process, so that the tests drive it as a user would.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// args without the program name; returns the exit status.
int RunTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
