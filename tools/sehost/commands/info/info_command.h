// `sehost info LIB`: revision, identity and pin table of a module library.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// args[0] is the command's name; answers the exit status.
int InfoCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
