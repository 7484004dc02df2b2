// The render command line, read the same way by the parent (to check it and
// the files) and by the child (to render).
#pragma once

#include <string>
#include <vector>

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/commands/render/renderer.h"
#include "tools/sehost/files/file_checks.h"

namespace sehost {

// --rate, --block, --pin and --at: what render gives a module, and what
// patch lays over its patch file. Declared and read here for both.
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

// False with a usage message for a command line that does not fit.
bool ParseRenderArgs(const std::vector<std::string> &args, RenderRequest *request, bool *trace,
                     std::string *plot_title, std::string *usage);

// The files a render reads (the library, -i and every --pin value, which may
// name a file), that no output may be.
std::vector<NamedFile> RenderInputs(const RenderRequest &request);

} // namespace sehost
