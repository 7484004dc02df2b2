// `sehost render --trace`: one line per call the module makes to the host
// (status reports, sleep requests, clock reads).
#pragma once

#include <stdint.h>

#include <ostream>
#include <vector>

#include "tools/sehost/plugin/module_info.h"

namespace sehost {

// The line for `call`, made during the block at `clock`.
void TraceHostCall(std::ostream &out, const HostCall &call, uint32_t clock,
                   const std::vector<PinInfo> &pins);

} // namespace sehost
