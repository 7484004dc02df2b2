// Text for the terminal: module texts, file names, pin names and user
// arguments are shown, never sent. Control characters (C0, DEL, C1, ESC
// above all), bidirectional overrides and bytes that are no UTF-8 become
// visible escapes (\n, \t, \x1b, \u202e), so that no text can move the
// cursor, recolour, hide or forge lines.
#pragma once

#include <string>

namespace sehost {

// One line of text: a newline is shown as \n.
std::string TerminalText(const std::string &text);
// The same between single quotes: how messages name files and values.
std::string TerminalQuoted(const std::string &text);
// Several lines: newlines and tabs are kept, every other control is shown.
std::string TerminalLines(const std::string &text);

} // namespace sehost
