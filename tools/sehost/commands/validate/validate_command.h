// `sehost validate LIB [options]`: the checks to pass before shipping a library.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// args[0] is the command's name; answers the exit status.
int ValidateCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
