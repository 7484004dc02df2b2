// `sehost generate KIND -o OUT.wav [options]`: a test signal.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// args[0] is the command's name; answers the exit status.
int GenerateCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
