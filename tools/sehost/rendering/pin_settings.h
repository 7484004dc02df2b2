// The texts of --pin and --at read against a pin table: render reads them
// for its module, patch for the instance they name, with the same checks
// and messages.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/se_host.h"

namespace sehost {

// "NAME=VALUE" split at its last '='; false with "OPTION wants FORM, not
// "TEXT"" (FORM: "NAME=VALUE", "INSTANCE.PIN=VALUE").
bool SplitSetting(const std::string &text, const char *option, const char *form, std::string *name,
                  std::string *value, std::string *error);

// The input (or setting) of that name, matched as FindPin matches; -1 with
// an error for a name no pin has, or an output's.
int32_t SettingInput(const std::vector<PinInfo> &pins, const std::string &name, std::string *error);

// The TIME of --at's "TIME:REST" as the frame it names at `rate`, within the
// render's `frames` and what the host's 32-bit clock can stamp; *rest is what
// follows the colon. FORM names the whole text's shape in the message.
bool SettingTime(const std::string &text, double rate, int64_t frames, const char *form,
                 int64_t *frame, std::string *rest, std::string *error);

} // namespace sehost
