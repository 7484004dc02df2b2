// sehost new: writes the project of a new module, built against the installed
// SDK (find_package(SeSdk)): a class with one audio input, one audio output
// and one setting, its entry, a unit test on the SDK's test host, a
// CMakeLists and a README with the commands to build, test, validate and
// render it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sehost {

// The text of `sehost --version`: the SDK version this sehost belongs to.
std::string VersionText();

// args[0] is "new"; returns the exit status.
int NewModuleCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// The files of a new module's project, by name within the project.
struct ProjectFile {
  std::string name;
  std::string text;
};
std::vector<ProjectFile> ProjectFiles(const std::string &name, int revision);

} // namespace sehost
