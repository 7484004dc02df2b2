// A patch file's names made into a graph the engine runs: libraries loaded,
// instances created and their pin tables read, sources opened or generated,
// pin names, values and times resolved. Runs module code (main and the pin
// table), so it runs where the patch renders: behind the child boundary.
#pragma once

#include <string>
#include <vector>

#include "tools/sehost/commands/patch/patch_file.h"
#include "tools/sehost/engine/patch_graph.h"
#include "tools/sehost/files/file_checks.h"

namespace sehost {

// The library path of an instance: relative to the patch file's directory,
// "{platform}" replaced by linux-x86 or windows-x86, and the platform's
// suffix (.so, .dll) added to a file name without one.
std::string PatchLibraryPath(const PatchDocument &patch, const std::string &library);
// The same for a library named in the patch file of `directory`.
std::string PatchLibraryPath(const std::string &directory, const std::string &library);
// `path` relative to `directory` unless it is absolute.
std::string RelativeTo(const std::string &directory, const std::string &path);

// length_seconds >= 0 overrides the patch's length. *read lists the files
// the patch reads (libraries and WAV sources), for the output checks.
bool BuildPatchGraph(const PatchDocument &patch, double length_seconds, PatchGraph *graph,
                     std::vector<NamedFile> *read, std::string *error);

} // namespace sehost
