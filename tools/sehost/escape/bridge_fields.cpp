/*
 * Escapes and unescapes one field, byte by byte, so that text survives a format split at tabs and
 * line ends.
 */
#include "tools/sehost/escape/bridge_fields.h"

namespace sehost {

std::string BridgeField(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Text must not be the same string as field, since it is cleared first. On failure it keeps what
// was decoded so far.
bool ParseBridgeField(const std::string &field, std::string *text) {
  text->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      *text += field[i];
      continue;
    }
    // Steps onto the character after the backslash; a lone one at the end fails here.
    if (++i >= field.size()) {
      return false;
    }
    switch (field[i]) {
    case '\\':
      *text += '\\';
      break;
    case 't':
      *text += '\t';
      break;
    case 'n':
      *text += '\n';
      break;
    case 'r':
      *text += '\r';
      break;
    default:
      return false;
    }
  }
  return true;
}

} // namespace sehost
