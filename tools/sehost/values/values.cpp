/*
 * Turns command-line texts into numbers, gains, pin values, sample positions and lists. The
 * numeric parsers trim blanks, cut off a unit suffix if there is one, and leave it to ParseNumber
 * to decide whether the rest is a number. CheckValueFor builds on them, adding the limits of the
 * pin's kind and wording the error. No state is kept between calls: results go out through
 * pointers, and a false return means the text was refused.
 */
#include "tools/sehost/values/values.h"

#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdlib.h>

#include "se_sdk/se_abi.h"

namespace sehost {

namespace {

std::string Trim(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The size test comes first because the unsigned subtraction would wrap on a text shorter than the
// suffix.
bool EndsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool ParseNumber(const std::string &text, double *value) {
  const std::string trimmed = Trim(text);
  // Decimal only: strtod would also take hexadecimal ("0x10"), "inf" and "nan".
  if (trimmed.empty() || trimmed.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    return false;
  }
  // strtod sets errno on a range error but never clears it, so a stale ERANGE would refuse a good
  // number.
  errno = 0;
  char *end = nullptr;
  // end shows how far strtod got: in "1e" it stops after the 1, so the text is refused.
  const double parsed = strtod(trimmed.c_str(), &end);
  // ERANGE: past what a double holds (1e999), or below its smallest (1e-999).
  if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE || !isfinite(parsed)) {
    return false;
  }
  *value = parsed;
  return true;
}

bool LooksLikeNumber(const std::string &text) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) {
    return false;
  }
  char *end = nullptr;
  strtod(trimmed.c_str(), &end);
  return end == trimmed.c_str() + trimmed.size();
}

bool ParsePinValue(const std::string &text, double *value, bool *volts) {
  std::string trimmed = Trim(text);
  *volts = !trimmed.empty() && (trimmed.back() == 'V' || trimmed.back() == 'v');
  if (*volts) {
    // ParseNumber trims again, so the blank left over from "5 V" does no harm.
    trimmed.pop_back();
  }
  double number;
  if (!ParseNumber(trimmed, &number)) {
    return false;
  }
  *value = *volts ? number / SE_VOLTS_PER_UNIT : number;
  return true;
}

bool ParseGain(const std::string &text, double *gain) {
  std::string number = Trim(text);
  // A bare "dB" is too short to count as a suffix; it stays whole and ParseNumber refuses it.
  const bool decibels = number.size() > 2 && ToLower(number.substr(number.size() - 2)) == "db";
  if (decibels) {
    number.erase(number.size() - 2);
  }
  double value;
  if (!ParseNumber(number, &value) || !isfinite(value)) {
    return false;
  }
  if (decibels) {
    value = pow(10.0, value / 20.0);
  }
  // Tested after the conversion, so decibels meet the same limit as factors; a figure so large
  // that pow returns infinity is refused too.
  if (!(fabs(value) <= kMaxGain)) {
    return false;
  }
  *gain = value;
  return true;
}

bool CheckPinValue(const std::string &pin_name, PinKind kind, const std::string &text,
                   double *value, std::string *error) {
  return CheckValueFor("pin \"" + pin_name + "\"", kind, text, value, error);
}

// *value may already be overwritten when a later check fails, so use it only after a true return.
bool CheckValueFor(const std::string &pin, PinKind kind, const std::string &text, double *value,
                   std::string *error) {
  bool volts = false;
  std::string number = Trim(text);
  if (!number.empty() && (number.back() == 'V' || number.back() == 'v')) {
    number.pop_back();
  }
  // Asked before ParsePinValue so that "abc" is reported as no value, but "1e999" as out of range.
  if (!LooksLikeNumber(number)) {
    *error = "\"" + text + "\" is not a value for " + pin;
    return false;
  }
  if (!ParsePinValue(text, value, &volts) || !isfinite(*value)) {
    *error = "the value \"" + text + "\" for " + pin + " is out of range";
    return false;
  }
  if (volts && kind != PinKind::Audio) {
    *error = pin + " is no audio pin: give its value without volts, not \"" + text + "\"";
    return false;
  }
  if (kind != PinKind::Integer && !(fabs(*value) <= FLT_MAX)) {
    *error = "the value \"" + text + "\" for " + pin +
             " does not fit a 32-bit float (at most 3.4e38 either way)";
    return false;
  }
  // Doubles hold every 32-bit integer exactly, so the limits are sharp: 2147483647 passes,
  // 2147483648 and 2.5 do not.
  if (kind == PinKind::Integer &&
      !(*value >= -2147483648.0 && *value <= 2147483647.0 && *value == floor(*value))) {
    *error = "the value \"" + text + "\" for " + pin +
             " must be a whole number from -2147483648 to 2147483647";
    return false;
  }
  return true;
}

std::vector<std::string> SplitList(const std::string &text) {
  std::vector<std::string> items;
  size_t start = 0;
  // start may equal the size: "A," yields "A" and an empty item, and an empty text yields one
  // empty item.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    items.push_back(Trim(text.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return items;
}

bool ParseTime(const std::string &text, double sample_rate, int64_t *frame) {
  std::string trimmed = Trim(text);
  double scale = 1.0; // seconds
  bool samples = false;
  // "250ms" also ends in "s", so the longer suffix must be tried before the plain one.
  if (EndsWith(trimmed, "smp")) {
    samples = true;
    trimmed.resize(trimmed.size() - 3);
  } else if (EndsWith(trimmed, "ms")) {
    scale = 0.001;
    trimmed.resize(trimmed.size() - 2);
  } else if (EndsWith(trimmed, "s")) {
    trimmed.resize(trimmed.size() - 1);
  }
  double number;
  if (!ParseNumber(trimmed, &number) || !(number >= 0.0)) {
    return false;
  }
  const double position = samples ? number : number * scale * sample_rate;
  // Up to this limit, just below 2^53, doubles hold whole numbers exactly and llround cannot
  // overflow. "250ms" at 44100 gives frame 11025; "1.5smp" is refused, not rounded.
  if (position > 9.0e15 || (samples && position != floor(position))) {
    return false;
  }
  *frame = llround(position);
  return true;
}

std::string ToLower(std::string text) {
  for (char &c : text) {
    // tolower is undefined for negative values other than EOF, which a signed char could give,
    // hence the cast.
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool SplitAssignment(const std::string &text, std::string *name, std::string *value) {
  // Splitting at the last '=' lets a name contain one: "a=b=2" gives "a=b" and "2".
  const size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0) {
    return false;
  }
  *name = Trim(text.substr(0, equals));
  *value = Trim(text.substr(equals + 1));
  return !name->empty() && !value->empty();
}

} // namespace sehost
