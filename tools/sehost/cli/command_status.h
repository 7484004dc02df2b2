// The exit statuses and messages every command shares.
#pragma once

#include <ostream>
#include <string>

namespace sehost {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// "sehost: MESSAGE"; answers kFailure.
inline int Fail(std::ostream &err, const std::string &message) {
  err << "sehost: " << message << std::endl;
  return kFailure;
}

// A command line that does not fit; answers kUsage.
inline int Usage(std::ostream &err, const std::string &message) {
  err << "sehost: " << message << "\n(sehost help lists the commands and options)\n";
  return kUsage;
}

} // namespace sehost
