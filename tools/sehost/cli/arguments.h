// The command line of one subcommand: options and their values, each number
// checked against the documented range of its option, in one table.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace sehost {

// The accepted values of a numeric option: min and max inclusive unless
// marked open, whole numbers only where asked.
struct NumberRange {
  double min;
  double max;
  bool whole;
  bool min_open; // min itself is outside the range
  const char *unit;
};

// The range of a numeric option by its name ("--rate"); null for an option
// that takes no number. The table in arguments.cpp is the one place that
// decides what every subcommand accepts.
const NumberRange *RangeOf(const std::string &option);

// "1 to 768000 Hz, a whole number": the range as the messages and the
// README state it.
std::string RangeText(const NumberRange &range);

// Checks one value against an option's range; false with a message that
// names the option and its range.
bool CheckNumber(const std::string &option, const std::string &text, double *value,
                 std::string *error);

enum class OptionKind {
  Flag,     // "--trace"
  Single,   // one value; given twice is an error
  Repeated, // "--pin": any number of values, kept in order
};

struct OptionRule {
  const char *name;
  OptionKind kind;
};

// The flag of every command that writes files, kOverwriteOption: an existing
// file that is not sehost's own result may be replaced (files/writer.h,
// TargetRules).
extern const OptionRule kOverwriteRule;

// Splits args (args[0] is the subcommand) into options and positional
// arguments: "--name value", "--name=value" and flags.
class Arguments {
public:
  Arguments(const std::vector<std::string> &args, const std::vector<OptionRule> &items);

  // Empty while every argument was understood and every number in range.
  const std::string &error() const { return error_; }
  const std::vector<std::string> &positional() const { return positional_; }
  bool Has(const std::string &name) const { return values_.count(name) != 0; }
  std::vector<std::string> All(const std::string &name) const;
  std::string Get(const std::string &name, const std::string &fallback = "") const;

  // A number option checked against its range; *value is left alone when the
  // option is not given. False, with error() set, when it is out of range.
  bool Number(const std::string &name, double *value);
  bool Integer(const std::string &name, int32_t *value);
  bool Unsigned(const std::string &name, uint32_t *value);

private:
  std::vector<std::string> positional_;
  std::map<std::string, std::vector<std::string>> values_;
  std::string error_;
};

} // namespace sehost
