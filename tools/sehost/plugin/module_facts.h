// What a command learns about a module without running it in its own
// process: the child loads the library, checks the record, reads the
// identity and the pin table and sends them; the parent gets them as data
// (a pin's variable is only known as present or not: its address belongs
// to the child).
#pragma once

#include <string>
#include <vector>

#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

struct ModuleFacts {
  std::string library; // the path as loaded
  ModuleIdentity identity;
  std::vector<PinInfo> pins;
};

extern const ChildJob kDescribeJob;

// needs_audio: the record must have its sub-process entry (a module to render).
// `what` starts the message of a module's fault ("info failed").
bool DescribeModule(const std::string &library, bool needs_audio, const std::string &what,
                    ModuleFacts *facts, std::string *error);

} // namespace sehost
