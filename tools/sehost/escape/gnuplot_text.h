// gnuplot string literals for the plot scripts: single quotes, in which
// gnuplot reads nothing but a doubled quote. Control characters (a newline
// would end the command) are shown as \xNN and bytes that are no UTF-8
// become U+FFFD, so that a title or file name is drawn as the text it is.
#pragma once

#include <string>

namespace sehost {

std::string GnuplotString(const std::string &text);

} // namespace sehost
