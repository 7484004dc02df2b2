/*
 * Splits a subcommand's argument list into named value lists and positional arguments, then checks
 * numbers when a command asks for them. The constructor matches names against the caller's option
 * rules and stops at the first mistake. The numeric getters later look the option up in one range
 * table and write to the caller's variable only once the value has passed. Both stages share one
 * error string, and a getter refuses to work once it is set, so the first message survives a chain
 * of calls.
 */
#include "tools/sehost/cli/arguments.h"

#include <math.h>
#include <stdio.h>

#include "tools/sehost/files/writer.h"
#include "tools/sehost/values/values.h"

namespace sehost {

const OptionRule kOverwriteRule = {kOverwriteOption, OptionKind::Flag};

namespace {

struct NamedRange {
  const char *option;
  NumberRange range;
};

// Every numeric option of every subcommand. The bounds keep each run finite
// and within what a 32-bit process and libsndfile can hold: a day of audio at
// most, sample rates libsndfile writes, blocks a module is built for.
const NamedRange kRanges[] = {
    {"--rate", {1, 768000, true, false, "Hz"}},
    {"--block", {1, 65536, true, false, "frames"}},
    {"--length", {0, 86400, false, true, "s"}},
    {"--tail", {0, 86400, false, false, "s"}},
    {"--cycles", {1, 1000000, true, false, ""}},
    {"--seed", {0, 4294967295.0, true, false, ""}},
    {"--timing", {0, 3600, false, true, "s"}},
    {"--level", {1, 10, true, false, ""}},
    {"--timeout", {0, 86400, false, true, "s"}},
    {"--freq", {0, 384000, false, true, "Hz"}},
    {"--amp", {-10, 10, false, false, "(1.0 = 10 V)"}},
    {"--from", {-10, 10, false, false, "(1.0 = 10 V)"}},
    {"--to", {-10, 10, false, false, "(1.0 = 10 V)"}},
    {"--channels", {1, 16, true, false, ""}},
    {"--range", {0, 10, false, true, "(1.0 = 10 V)"}},
};

// Fifteen significant digits print the largest bound as 4294967295, where snprintf's default of
// six would give 4.29497e+09.
std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.15g", value);
  return text;
}

bool InRange(const NumberRange &range, double value) {
  // With the open minimum of --length, 0 fails because 0 > 0 is false, while the maximum 86400
  // still passes.
  if (!(value <= range.max) || !(range.min_open ? value > range.min : value >= range.min)) {
    return false; // NaN fails here too
  }
  return !range.whole || value == floor(value);
}

} // namespace

// The pointer leads into the static table, so it stays valid for the whole run and the caller must
// not free it.
const NumberRange *RangeOf(const std::string &option) {
  for (const NamedRange &entry : kRanges) {
    if (option == entry.option) {
      return &entry.range;
    }
  }
  return nullptr;
}

// --length reads "above 0, up to 86400 s" and --block reads "1 to 65536 frames, a whole number".
std::string RangeText(const NumberRange &range) {
  std::string text = range.min_open ? "above " + Number(range.min) + ", up to " + Number(range.max)
                                    : Number(range.min) + " to " + Number(range.max);
  if (*range.unit) {
    text += std::string(" ") + range.unit;
  }
  return range.whole ? text + ", a whole number" : text;
}

bool CheckNumber(const std::string &option, const std::string &text, double *value,
                 std::string *error) {
  const NumberRange *range = RangeOf(option);
  double parsed = 0.0;
  const bool number = ParseNumber(text, &parsed);
  // Tested before the parse result, so an option without a table entry gets this message whatever
  // its text was.
  if (!range) {
    *error = "option " + option + " takes no number";
    return false;
  }
  if (!number || !InRange(*range, parsed)) {
    *error = "option " + option + " wants " + RangeText(*range) + ", not \"" + text + "\"";
    return false;
  }
  *value = parsed;
  return true;
}

Arguments::Arguments(const std::vector<std::string> &args, const std::vector<OptionRule> &items) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // A lone "-" and an empty string count as positional. "-5" on its own does not: it is looked
    // up as an option name.
    if (arg.size() < 2 || arg[0] != '-' || arg == "-") {
      positional_.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::string value;
    bool inline_value = false;
    const size_t equals = arg.find('=');
    // Only names with two dashes are split, and at the first equals sign: "--pin=A=2" gives the
    // name --pin and the value "A=2".
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      inline_value = true;
    }
    const OptionRule *item = nullptr;
    for (const OptionRule &known : items) {
      if (name == known.name) {
        item = &known;
      }
    }
    if (!item) {
      error_ = "unknown option " + arg;
      return;
    }
    if (item->kind == OptionKind::Flag) {
      if (inline_value) {
        error_ = "option " + name + " takes no value";
        return;
      }
    } else if (!inline_value) {
      if (i + 1 >= args.size()) {
        error_ = "option " + name + " needs a value";
        return;
      }
      // The next argument is taken unseen, even with a leading dash; this is what lets "--amp -3"
      // work.
      value = args[++i];
    }
    if (item->kind != OptionKind::Repeated && Has(name)) {
      error_ = "option " + name + " is given twice; it takes one value";
      return;
    }
    // A flag stores an empty string here, which is enough for Has() to find it.
    values_[name].push_back(value);
  }
}

std::vector<std::string> Arguments::All(const std::string &name) const {
  auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>() : found->second;
}

std::string Arguments::Get(const std::string &name, const std::string &fallback) const {
  auto found = values_.find(name);
  // back() needs a non-empty list, which holds because a name enters the map only together with a
  // value.
  return found == values_.end() ? fallback : found->second.back();
}

bool Arguments::Number(const std::string &name, double *value) {
  if (!error_.empty()) {
    return false;
  }
  if (!Has(name)) {
    return true;
  }
  return CheckNumber(name, Get(name), value, &error_);
}

bool Arguments::Integer(const std::string &name, int32_t *value) {
  // Starting from the caller's value carries the default through unchanged when the option is
  // absent, as a double holds every 32-bit integer exactly.
  double number = *value;
  if (!Number(name, &number)) {
    return false;
  }
  // The table may allow more than the type holds: --seed goes up to 4294967295. The test must
  // precede the cast, since converting a double that does not fit is undefined in C++. A fraction
  // the table permits is cut off, so 1.5 becomes 1.
  if (!(number >= -2147483648.0 && number <= 2147483647.0)) {
    error_ = "option " + name + " is out of range for a 32-bit number";
    return false;
  }
  *value = static_cast<int32_t>(number);
  return true;
}

bool Arguments::Unsigned(const std::string &name, uint32_t *value) {
  double number = *value;
  if (!Number(name, &number)) {
    return false;
  }
  // A negative number can pass the table, as -1 does for --amp, and has to be stopped before the
  // unsigned cast.
  if (!(number >= 0.0 && number <= 4294967295.0)) {
    error_ = "option " + name + " is out of range for a 32-bit number";
    return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

} // namespace sehost
