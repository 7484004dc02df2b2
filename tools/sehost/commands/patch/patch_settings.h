// The command line's settings laid over a patch file, as render takes them
// (rendering/setting_options.h): --rate and --block over the file's, before the graph is
// built; --pin INSTANCE.PIN=VALUE and --at TIME:INSTANCE.PIN=VALUE on the
// unconnected inputs of the built graph, a --pin in place of the file's
// value for that pin, an --at beside the file's changes (and counted with them).
#pragma once

#include <string>

#include "tools/sehost/commands/patch/patch_file.h"
#include "tools/sehost/engine/patch_graph.h"
#include "tools/sehost/rendering/setting_options.h"

namespace sehost {

// False with *error when the --at changes and the file's together are more
// than a patch holds.
bool SetPatchTiming(const Settings &settings, PatchDocument *patch, std::string *error);

// False with *error for a setting that names no instance or pin of the
// patch (the message lists what there is), a connected input, a pin given
// twice or a value the pin cannot take.
bool SetPatchPins(const Settings &settings, PatchGraph *graph, std::string *error);

} // namespace sehost
