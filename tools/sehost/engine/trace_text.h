// --trace as text: what an instance reported and received, its sleep and
// wake times, one line per entry.
#pragma once

#include <string>

#include "tools/sehost/engine/patch_engine.h"

namespace sehost {

// "pin 3 \"Signal Out\" reports status 2 (streaming) from clock 0", without
// the block it happened in (entry.block_start).
std::string TraceText(const PatchGraph &graph, const TraceEntry &entry);

} // namespace sehost
