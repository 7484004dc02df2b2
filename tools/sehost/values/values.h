// Texts of the command line: numbers, pin values and times.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sehost {

// A whole decimal number (strtod syntax, nothing after it but blanks).
bool ParseNumber(const std::string &text, double *value);

// Text that strtod reads whole as a number, even one too large for a double
// ("1e999"): such a text is a number out of range, never a file name.
bool LooksLikeNumber(const std::string &text);

// A pin value in the pins' scale (1.0 stands for 10 V), or in volts with a
// "V" suffix ("5V" is 0.5). *volts tells which form was given.
bool ParsePinValue(const std::string &text, double *value, bool *volts);

// The largest gain a connection takes: 1000, +60 dB.
constexpr double kMaxGain = 1000.0;

// A gain: a factor ("0.5", "-1") or decibels ("-6dB", "+3 dB", case-blind),
// at most kMaxGain in size. False for anything else.
bool ParseGain(const std::string &text, double *gain);

// What a pin's value becomes: a float in a buffer or an event (audio and
// float pins), or a 32-bit integer in an event (every other datatype).
enum class PinKind { Audio, Float, Integer };

// A value for the named pin: a number, or volts on an audio pin. False with
// a message that names the pin and what is wrong, for a text that is no
// number and for a number the pin cannot carry (a float beyond 3.4e38, an
// integer pin's value with a fraction or beyond 32 bits).
bool CheckPinValue(const std::string &pin_name, PinKind kind, const std::string &text,
                   double *value, std::string *error);

// As CheckPinValue, for what the messages name (`what`: "source \"lfo\"").
bool CheckValueFor(const std::string &what, PinKind kind, const std::string &text, double *value,
                   std::string *error);

// "A,B,C" into its items; empty items are kept (and refused by the callers).
std::vector<std::string> SplitList(const std::string &text);

// A time on the render's time line: "1.5s", "250ms", "4410smp" (samples), or
// a bare number of seconds. Seconds become the nearest sample.
bool ParseTime(const std::string &text, double sample_rate, int64_t *frame);

// The text in lower case (ASCII), for case-blind matching of names.
std::string ToLower(std::string text);

// "NAME=VALUE", split at the last '='.
bool SplitAssignment(const std::string &text, std::string *name, std::string *value);

} // namespace sehost
