// Plugin bundles are made by the Linux sehost: the bridge is a Linux plugin.
#include "tools/sehost/commands/bundle/bridge_commands.h"

namespace sehost {
const char kBridgeUsageText[] = "";
} // namespace sehost
