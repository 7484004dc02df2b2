// Texts of the command line: numbers, pin values and times.
#pragma once

#include <stdint.h>

#include <string>

namespace sehost {

// A whole decimal number (strtod syntax, nothing after it but blanks).
bool ParseNumber(const std::string &text, double *value);

// A pin value in the pins' scale (1.0 stands for 10 V), or in volts with a
// "V" suffix ("5V" is 0.5). *volts tells which form was given.
bool ParsePinValue(const std::string &text, double *value, bool *volts);

// A time on the render's time line: "1.5s", "250ms", "4410smp" (samples), or
// a bare number of seconds. Seconds become the nearest sample.
bool ParseTime(const std::string &text, double sample_rate, int64_t *frame);

// The text in lower case (ASCII), for case-blind matching of names.
std::string ToLower(std::string text);

// "NAME=VALUE", split at the last '='.
bool SplitAssignment(const std::string &text, std::string *name, std::string *value);

} // namespace sehost
