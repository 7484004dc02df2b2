// Text in dot's HTML-like labels (label=<...>), where dot reads markup and,
// after it, its own backslash escapes (\N: the node's name): the markup
// characters become entities, a backslash is doubled, control characters (a
// newline among them) are shown as \xNN, and bytes that are no UTF-8 become
// U+FFFD, so that an instance or pin name is drawn as the text it is and can
// neither end the label nor add to the graph. Quotes, braces and bars have
// no meaning there.
#pragma once

#include <string>

namespace sehost {

std::string DotLabelText(const std::string &text);

} // namespace sehost
