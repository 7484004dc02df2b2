/*
 * Builds a single-quoted gnuplot literal by decoding the text one code point at a time and
 * re-encoding it.
 */
#include "tools/sehost/escape/gnuplot_text.h"

#include <stdio.h>

#include "tools/sehost/escape/utf8.h"

namespace sehost {

std::string GnuplotString(const std::string &text) {
  std::string out = "'";
  char code[8];
  for (size_t at = 0; at < text.size();) {
    const uint32_t c = NextCodePoint(text, &at);
    if (c == '\'') {
      out += "''";
    } else if (c != kInvalidByte && IsControl(c)) {
      snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(c));
      out += code;
    } else {
      AppendUtf8(c == kInvalidByte ? kReplacementCharacter : c, &out);
    }
  }
  return out + "'";
}

} // namespace sehost
