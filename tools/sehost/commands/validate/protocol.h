// The lines a check's child writes on its channel, one result each.
#pragma once

#include <string>
#include <vector>

#include "tools/sehost/commands/validate/check.h"

namespace sehost {

std::string EncodeResult(const CheckResult &result);
// Every complete result line of the channel's text.
std::vector<CheckResult> DecodeResults(const std::string &channel);

} // namespace sehost
