/*
 * Produces the string and IRI tokens of Turtle text and checks IRIs before they are wrapped.
 * TurtleIri adds the angle brackets and escapes nothing, so its argument has to pass IsAbsoluteIri
 * first. File names need no such check, because TurtleFileIri encodes them byte by byte.
 */
#include "tools/sehost/escape/turtle.h"

#include <stdio.h>
#include <string.h>

#include "tools/sehost/escape/json.h"
#include "tools/sehost/escape/utf8.h"

namespace sehost {

namespace {

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

} // namespace

// Turtle's string escapes (ECHAR and UCHAR) include every escape a JSON
// string uses, and both replace what is no UTF-8 the same way.
std::string TurtleString(const std::string &text) { return JsonString(text); }

std::string TurtleFileIri(const std::string &file_name) {
  std::string out = "<";
  // Room for '%', two hex digits and the terminator. The loop takes unsigned bytes, so a space
  // gives %20 and the UTF-8 bytes C3 A9 give %C3%A9.
  char code[4];
  for (unsigned char c : file_name) {
    if (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out + ">";
}

std::string TurtleIri(const std::string &iri) { return "<" + iri + ">"; }

bool IsAbsoluteIri(const std::string &text, std::string *why) {
  // The first colon ends the scheme; later ones belong to the name, as in urn:a:b.
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() ||
      !IsAsciiLetter(static_cast<unsigned char>(text[0]))) {
    *why = "it is not an absolute URI (a scheme such as urn: or http: and a name after it)";
    return false;
  }
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      *why = "its scheme (before the ':') may hold only letters, digits, + - and .";
      return false;
    }
  }
  for (size_t at = 0; at < text.size();) {
    const uint32_t c = NextCodePoint(text, &at);
    if (c == kInvalidByte) {
      *why = "it is not valid UTF-8";
      return false;
    }
    // The c < 0x80 guard matters because strchr converts its argument to char: U+013C would
    // otherwise be cut to 0x3C and match '<'. NUL, which strchr would find as the terminator, is
    // caught by c <= 0x20.
    if (c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) ||
        (c < 0x80 && strchr("<>\"{}|^`\\", static_cast<int>(c)))) {
      *why = "it holds a space, a control character or one of <>\"{}|^`\\";
      return false;
    }
  }
  return true;
}

} // namespace sehost
