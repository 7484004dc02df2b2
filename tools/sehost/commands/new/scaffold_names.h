// Which names `sehost new` accepts: exactly those whose project builds on
// both targets and whose files sit side by side on any file system.
#pragma once

#include <string>

namespace sehost {

// The longest module name (its files' names stay well inside every limit).
constexpr size_t kMaxModuleName = 64;

// Empty when `name` can be the module's class, CMake target, project and
// library name; otherwise the reason it cannot.
std::string CheckModuleName(const std::string &name, int revision);

} // namespace sehost
