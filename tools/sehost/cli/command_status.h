// The exit statuses and messages every command shares.
#pragma once

#include <ostream>
#include <string>

#include "tools/sehost/escape/terminal.h"

namespace sehost {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// "sehost: MESSAGE"; answers kFailure. Messages carry file names, module
// texts and arguments: they reach the terminal through its escaper.
inline int Fail(std::ostream &err, const std::string &message) {
  err << "sehost: " << TerminalText(message) << std::endl;
  return kFailure;
}

// A command line that does not fit; answers kUsage.
inline int Usage(std::ostream &err, const std::string &message) {
  err << "sehost: " << TerminalText(message) << "\n(sehost help lists the commands and options)\n";
  return kUsage;
}

} // namespace sehost
