// Plugin bundles are made by the Linux sehost: the bridge is a Linux plugin.
// Here the two commands only say so.
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/commands/lv2_ladspa/bridge_commands.h"

namespace sehost {

const char kBridgeUsageText[] =
    "  lv2, ladspa                   plugin bundles: made on Linux, by the sehost of the\n"
    "                                linux-x86 SDK from the module's .so\n";

namespace {

int MadeOnLinux(const std::string &command, std::ostream &err) {
  return Fail(err, "plugin bundles are made on Linux: '" + command +
                       "' is a command of the linux-x86 SDK's sehost, which makes the bundle "
                       "from a linux-x86 build of the module (.so)");
}

} // namespace

int Lv2Command(const std::vector<std::string> &, std::ostream &, std::ostream &err) {
  return MadeOnLinux("sehost lv2", err);
}

int LadspaCommand(const std::vector<std::string> &, std::ostream &, std::ostream &err) {
  return MadeOnLinux("sehost ladspa", err);
}

} // namespace sehost
