// Texts in the project files that `sehost new` writes: a C++ string
// literal and a CMake quoted argument.
#pragma once

#include <string>

namespace sehost {

// A C++ string literal, quotes included: backslash, quote and '?' (no
// trigraph can form) escaped, controls and non-ASCII bytes as three-digit
// octal escapes, which no following character can extend.
std::string CppStringLiteral(const std::string &text);

// A CMake quoted argument, quotes included: backslash, quote and '$'
// escaped, so that no variable reference or generator expression expands;
// line ends as \n and \r.
std::string CMakeQuoted(const std::string &text);

} // namespace sehost
