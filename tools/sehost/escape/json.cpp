/*
 * Builds a quoted JSON string by decoding UTF-8 one code point at a time, with short escapes where
 * they exist.
 */
#include "tools/sehost/escape/json.h"

#include <stdio.h>

#include "tools/sehost/escape/utf8.h"

namespace sehost {

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  char code[8];
  for (size_t at = 0; at < text.size();) {
    const uint32_t c = NextCodePoint(text, &at);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029) {
      snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      out += code;
    } else {
      AppendUtf8(c == kInvalidByte ? kReplacementCharacter : c, &out);
    }
  }
  return out + "\"";
}

} // namespace sehost
