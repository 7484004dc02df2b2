/*
 * Adds the setting flags to a command's option rules and reads their values into Settings; both
 * functions must spell the four flags alike.
 */
#include "tools/sehost/rendering/setting_options.h"

namespace sehost {

std::vector<OptionRule> WithSettingOptions(std::vector<OptionRule> rules) {
  using K = OptionKind;
  rules.insert(rules.end(), {{"--pin", K::Repeated},
                             {"--at", K::Repeated},
                             {"--rate", K::Single},
                             {"--block", K::Single}});
  return rules;
}

bool ReadSettings(Arguments &options, Settings *settings) {
  if (!options.Number("--rate", &settings->sample_rate) ||
      !options.Integer("--block", &settings->block_size)) {
    // The pin and change lists stay untouched when a number is refused.
    return false;
  }
  settings->pins = options.All("--pin");
  settings->changes = options.All("--at");
  return true;
}

} // namespace sehost
