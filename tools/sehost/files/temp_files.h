// Temporary files beside the files sehost writes. Each result is written
// under a unique name in its final directory, then renamed into place; a
// failed, interrupted or crashed run leaves nothing behind: the names stay
// registered until committed or discarded, and the signal handlers (or a
// parent process told of them through ReportTempsTo) remove them.
#pragma once

#include <string>

namespace sehost {

// Creates a unique, empty temporary file (mkstemp: created exclusively, so it
// never replaces a user's file) in final_path's directory, and registers it.
// Empty on error, with *error set.
std::string CreateTempBeside(const std::string &final_path, std::string *error);

// Renames the temporary file over final_path and unregisters it; on failure
// the temporary file is removed.
bool CommitTemp(const std::string &temp, const std::string &final_path, std::string *error);

// Removes the temporary file and unregisters it.
void DiscardTemp(const std::string &temp);

// Removes every registered temporary file. Async-signal-safe: the signal
// handlers call it.
void DiscardAllTemps();

// With fd >= 0, every registration writes "+PATH\n" to fd and every commit or
// discard "-PATH\n", so that a parent process can remove what a dead child
// left. -1 stops the reports.
void ReportTempsTo(int fd);
// Reports a temporary file of the one writer the same way ('+' made, '-'
// gone), so that the parent of a render child removes what a dead child
// left. A path with a line end is not reported.
void ReportTemp(char sign, const std::string &path);

// Removes the registered temporary files on SIGINT, SIGTERM, SIGHUP and on a
// crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), then ends the process as
// the signal would have. For the executable, not for in-process tests.
// On Windows, Ctrl-C and Ctrl-Break set a flag instead (see Interrupted()).
void InstallTempCleanup();

// True once the user asked a run to stop (Windows): long loops check it
// between blocks and fail, so that their temporary files are discarded.
bool Interrupted();

} // namespace sehost
