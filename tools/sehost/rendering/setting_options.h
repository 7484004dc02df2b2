// --rate, --block, --pin and --at: the options that set what a module is
// given, declared and read once for render and patch.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/sehost/cli/arguments.h"

namespace sehost {

// What render gives a module, and what patch lays over its patch file.
struct Settings {
  double sample_rate = 0.0;         // 0: not given
  int32_t block_size = 0;           // 0: not given
  std::vector<std::string> pins;    // "NAME=VALUE" each, as given
  std::vector<std::string> changes; // "TIME:NAME=VALUE" each, as given
};

// The command's own options with the settings' after them.
std::vector<OptionRule> WithSettingOptions(std::vector<OptionRule> rules);

// The settings given; false with options.error() for a number out of range.
bool ReadSettings(Arguments &options, Settings *settings);

} // namespace sehost
