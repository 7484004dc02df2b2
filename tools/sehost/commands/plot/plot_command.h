// `sehost plot IN.wav... -o OUT.png` and `sehost plot --transfer LIB -o OUT.png`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// args[0] is the command's name; answers the exit status.
int PlotCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace sehost
