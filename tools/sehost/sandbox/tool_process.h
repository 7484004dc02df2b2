// A program of the system (gnuplot, dot) as a child process: found on the
// PATH by its name and started without a shell, with a fixed argument list,
// its input written to its standard input and its result read from its
// standard output, so that no text sehost was given can become a shell or
// tool command, and no path reaches the tool. Texts in the input go through
// the tool's escaper (escape/).
#pragma once

#include <string>
#include <vector>

namespace sehost {

struct ToolCommand {
  const char *program;               // "dot"
  std::vector<const char *> options; // fixed words ("-Tsvg"): never a text sehost was given
  const char *package;               // the Debian package that holds it, for the message
};

// Runs the tool on `input`, its standard output on `output_fd` (a C runtime
// descriptor: the writer's temporary file); *status is its exit status
// (128 + the signal when a signal ended it). False, with *error, when it
// cannot be started: a missing tool names the package to install.
bool RunSystemTool(const ToolCommand &command, const std::string &input, int output_fd, int *status,
                   std::string *error);

} // namespace sehost
