// Temporary files beside an output, under names no user file has, removed
// whatever way the run ends: committed by renaming, discarded on failure, and
// all removed at once from a signal handler or by a parent process that
// watched them being made.
#pragma once

#include <string>

namespace sehost {

// A new, empty temporary file in the directory of final_path; its path, or
// empty with *error.
std::string CreateTempBeside(const std::string &final_path, std::string *error);
// Renames the temporary file to final_path.
bool CommitTemp(const std::string &temp, const std::string &final_path, std::string *error);
// Removes the temporary file.
void DiscardTemp(const std::string &temp);
// Removes every temporary file not yet committed or discarded; async-signal-safe.
void DiscardAllTemps();
// With fd >= 0, writes "+PATH\n" to fd for each file made and "-PATH\n" for
// each committed or discarded, so that another process can remove what a
// crashed one left.
void ReportTempsTo(int fd);

} // namespace sehost
