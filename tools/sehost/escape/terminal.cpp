/*
 * Rewrites text so that a terminal shows it instead of acting on it. A single loop decodes the
 * input code point by code point and appends either the original bytes or a visible escape. The
 * public functions differ in whether newline and tab survive and whether quotes are put around the
 * result.
 */
#include "tools/sehost/escape/terminal.h"

#include <stdio.h>

#include "tools/sehost/escape/utf8.h"

namespace sehost {

namespace {

// Characters that change how the terminal shows what follows them.
bool IsFormatControl(uint32_t c) {
  return (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

std::string Escape(const std::string &text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  char code[16];
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    const uint32_t c = NextCodePoint(text, &at);
    if (c == kInvalidByte) {
      // For kInvalidByte the decoder moved on by one byte, so text[start] is the offending byte: a
      // lone 0xFF is shown as \xff. The unsigned cast stops sign extension.
      snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += code;
    } else if (keep_lines && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (IsControl(c)) {
      // C1 controls are two bytes in UTF-8 but get one escape: C2 9B decodes to U+009B and is
      // shown as \x9b.
      snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(c));
      out += code;
    } else if (IsFormatControl(c)) {
      snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(text, start, at - start);
    }
  }
  return out;
}

} // namespace

std::string TerminalText(const std::string &text) { return Escape(text, false); }
std::string TerminalQuoted(const std::string &text) { return "'" + Escape(text, false) + "'"; }
std::string TerminalLines(const std::string &text) { return Escape(text, true); }

} // namespace sehost
