// JSON strings, always valid UTF-8: quotes, backslashes and control
// characters escaped, bytes that are no UTF-8 replaced by U+FFFD.
#pragma once

#include <string>

namespace sehost {

// The text as a JSON string, quotes included.
std::string JsonString(const std::string &text);

} // namespace sehost
