// XML 1.0 text and attribute values: markup characters as entities, tab and
// line ends as character references (they survive in attributes), and what
// XML 1.0 cannot hold at all (other controls, bytes that are no UTF-8) as
// U+FFFD, so that the document always parses.
#pragma once

#include <string>

namespace sehost {

std::string XmlText(const std::string &text);

} // namespace sehost
