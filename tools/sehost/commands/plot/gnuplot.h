// gnuplot as a child process: started without a shell, its script (data
// included) written to its standard input, so that no text sehost was given
// can become a shell or gnuplot command.
#pragma once

#include <string>

namespace sehost {

// A gnuplot string literal: single quotes, in which gnuplot reads nothing
// but a doubled quote; control characters (a newline would end the command)
// become spaces.
std::string GnuplotQuoted(const std::string &text);

bool HasControlCharacter(const std::string &text);

// Runs gnuplot on the script; *status is its exit status (128 + the signal
// when a signal ended it). False, with *error, when it cannot be started.
bool RunGnuplot(const std::string &script, int *status, std::string *error);

} // namespace sehost
