/*
 * Quotes text for generated C++ and CMake sources, working on bytes without decoding UTF-8.
 */
#include "tools/sehost/escape/source_text.h"

#include <stdio.h>

namespace sehost {

std::string CppStringLiteral(const std::string &text) {
  std::string out = "\"";
  char code[8];
  for (unsigned char c : text) {
    if (c == '\\' || c == '"' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      // Octal escapes end after three digits, so byte 1 followed by "2" gives \0012 and stays two
      // characters.
      snprintf(code, sizeof code, "\\%03o", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string CMakeQuoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    // An unescaped $ could start a variable reference.
    if (c == '\\' || c == '"' || c == '$') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

} // namespace sehost
