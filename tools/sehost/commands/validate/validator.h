// The check a module developer runs before shipping a library: binary
// interface, dispatcher, pin table, lifecycle, hostile input, determinism and
// the real-time budget. Each check runs in a child process, so that whatever
// the module does ends only that check; the report names the check, the cause
// and the likely mistake.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

struct ValidateOptions {
  std::string library;
  int level = 5;       // strictness, 1 to 10
  int32_t cycles = -1; // create/open/close cycles; -1: the level's
  uint32_t seed = 1;
  double sample_rate = 44100.0;
  int32_t block_size = 64;       // the largest block; random sessions use 1 to this
  double timing_seconds = -1.0;  // audio rendered for the time measurement; -1: the level's
  double timeout_seconds = 10.0; // per check
  bool in_process = false;       // no child processes (for a debugger)
  std::string junit_path;        // --report FILE.xml
  bool overwrite = false;        // --overwrite: the report may replace a file that is not sehost's
  bool json = false;             // the report as JSON on standard output
  std::string only;              // --check ID[,ID...]: these checks alone
  std::string run_check;         // internal: the checks a child runs, comma-separated
  std::string blocked;           // internal: checks that failed or did not run before
  std::vector<std::string> args; // the command line, for the children
};

// The job of a check's child process: the validate command line with the
// checks it runs (--run-check) and those that failed before (--blocked).
extern const ChildJob kValidateJob;

// Every check with its id, its first level and what it catches.
void ListChecks(std::ostream &out);

// Writes the report; returns the number of failed checks.
int Validate(const ValidateOptions &options, std::ostream &report);

} // namespace sehost
