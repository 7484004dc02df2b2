// Fields of the bridge's description file (one "key<TAB>value" line per
// field, tab-separated port lines): a field never holds a raw tab, line end
// or backslash, so a pin name cannot add a field or a line. Built into both
// sehost and the bridge, which reads the file back.
#pragma once

#include <string>

namespace sehost {

// Backslash, tab, newline and carriage return as \\ \t \n \r.
std::string BridgeField(const std::string &text);
// The inverse; false for a backslash before anything else, or at the end.
bool ParseBridgeField(const std::string &field, std::string *text);

} // namespace sehost
