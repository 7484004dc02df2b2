/*
 * Builds the label one code point at a time, so that multi-byte characters are copied whole.
 */
#include "tools/sehost/escape/dot_text.h"

#include <stdio.h>

#include "tools/sehost/escape/utf8.h"

namespace sehost {

std::string DotLabelText(const std::string &text) {
  std::string out;
  char code[8];
  for (size_t at = 0; at < text.size();) {
    const uint32_t c = NextCodePoint(text, &at);
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (c != kInvalidByte && IsControl(c)) {
        // The doubled backslash reaches dot as an escaped one: a newline is written \\x0a and
        // drawn as \x0a. Those five characters and the terminator fit in code.
        snprintf(code, sizeof code, "\\\\x%02x", static_cast<unsigned>(c));
        out += code;
      } else {
        AppendUtf8(c == kInvalidByte ? kReplacementCharacter : c, &out);
      }
    }
  }
  return out;
}

} // namespace sehost
