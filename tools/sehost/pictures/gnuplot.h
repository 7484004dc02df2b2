// gnuplot as a child process: started without a shell, its script (data
// included) written to its standard input and its picture read from its
// standard output, so that no text sehost was given can become a shell or
// gnuplot command, and no path reaches gnuplot. Texts in the script go
// through GnuplotString (escape/gnuplot_text.h).
#pragma once

#include <string>

namespace sehost {

// Runs gnuplot on the script, its standard output on `output_fd` (a C
// runtime descriptor: the writer's temporary file); *status is its exit
// status (128 + the signal when a signal ended it). False, with *error, when
// it cannot be started.
bool RunGnuplot(const std::string &script, int output_fd, int *status, std::string *error);

} // namespace sehost
