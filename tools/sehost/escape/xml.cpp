/*
 * Makes text fit for XML content and for attributes in either kind of quotes. Code points are
 * decoded first, so a malformed byte reaches the default branch and is replaced there.
 */
#include "tools/sehost/escape/xml.h"

#include "tools/sehost/escape/utf8.h"

namespace sehost {

std::string XmlText(const std::string &text) {
  std::string out;
  out.reserve(text.size());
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
    case '\'':
      out += "&apos;";
      break;
    case '\t':
      out += "&#9;";
      break;
    case '\n':
      out += "&#10;";
      break;
    case '\r':
      out += "&#13;";
      break;
    default:
      // Surrogates need no test because NextCodePoint already rejects them. U+0001 becomes U+FFFD,
      // while U+0085 passes unchanged.
      const bool allowed = c != kInvalidByte && c >= 0x20 && c != 0xFFFE && c != 0xFFFF;
      AppendUtf8(allowed ? c : kReplacementCharacter, &out);
    }
  }
  return out;
}

} // namespace sehost
