/*
 * Reads the command line of validate into a ValidateOptions, refuses combinations that do not go
 * together, and hands the rest to Validate. The same function serves both sides of an isolated
 * run: the parent calls it for the user's command, and kValidateJob calls it again in each child,
 * with the parent's arguments plus --run-check and perhaps --blocked.
 */
#include "tools/sehost/commands/validate/validate_command.h"

#include <iostream>

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/commands/validate/validator.h"
#include "tools/sehost/files/writer.h"

namespace sehost {

int ValidateCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"--cycles", K::Single},
                           {"--seed", K::Single},
                           {"--rate", K::Single},
                           {"--block", K::Single},
                           {"--timing", K::Single},
                           {"--level", K::Single},
                           {"--timeout", K::Single},
                           {"--report", K::Single},
                           {"--check", K::Single},
                           {"--list", K::Flag},
                           {"--run-check", K::Single},
                           {"--blocked", K::Single},
                           {"--in-process", K::Flag},
                           {"--json", K::Flag},
                           kOverwriteRule});
  ValidateOptions validate;
  // seed and level are parsed into locals of the parser's types. They start from the defaults
  // because they are copied back below whether or not the option was given.
  uint32_t seed = validate.seed;
  int32_t level = validate.level;
  // The chain stops at the first option that does not parse; its own value is dropped, and error()
  // tells what went wrong.
  options.Integer("--cycles", &validate.cycles) && options.Unsigned("--seed", &seed) &&
      options.Number("--rate", &validate.sample_rate) &&
      options.Integer("--block", &validate.block_size) && options.Integer("--level", &level) &&
      options.Number("--timeout", &validate.timeout_seconds) &&
      options.Number("--timing", &validate.timing_seconds);
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  // Answered before the library is asked for, so --list works without one.
  if (options.Has("--list")) {
    ListChecks(out);
    return 0;
  }
  if (options.positional().size() != 1) {
    return Usage(err, "validate takes one library");
  }
  if ((options.Has("--run-check") || options.Has("--blocked")) && !InChild()) {
    return Usage(err, "--run-check and --blocked are internal to validate's child processes");
  }
  if (options.Has("--in-process") && options.Has("--report")) {
    // A process that runs module code writes no file.
    return Usage(err, "--in-process runs the module in validate's own process, which then writes "
                      "no file: it does not go with --report");
  }
  validate.level = level;
  validate.seed = seed;
  validate.library = options.positional()[0];
  validate.in_process = options.Has("--in-process");
  validate.json = options.Has("--json");
  validate.junit_path = options.Get("--report");
  validate.overwrite = options.Has(kOverwriteOption);
  if (!validate.junit_path.empty()) {
    // Checked before the checks run: never the library, a FIFO, a link or
    // a file of the user's.
    std::string error;
    TargetRules rules;
    // LiveReport sets up the same rules for each write of the report; keep the two alike, or a
    // path accepted here could be refused after the checks have run.
    rules.inputs = {{"library", validate.library}};
    rules.overwrite = validate.overwrite;
    if (!CheckTarget({"--report", validate.junit_path}, ResultKind::Report, rules, &error)) {
      return Fail(err, error);
    }
  }
  validate.only = options.Get("--check");
  // When this is set, Validate runs just these checks and returns before it builds a report, so
  // --check and --report among the inherited arguments have no effect there.
  validate.run_check = options.Get("--run-check");
  validate.blocked = options.Get("--blocked");
  // Kept whole, since the children's command lines are made by appending to it.
  validate.args = args;
  const int failures = Validate(validate, out);
  // The count is not used as the status itself: where only the low eight bits reach the caller,
  // 256 failures would read as 0. A child gets 0 here even when checks failed, as its verdicts
  // travel as records.
  return failures != 0 ? kFailure : 0;
}

namespace {

// What is printed here lands in the child's output and errors, which the parent searches for the
// cause when a check ends the child.
int RunChecksInChild(const std::vector<std::string> &args) {
  return ValidateCommand(args, std::cout, std::cerr);
}

} // namespace

const ChildJob kValidateJob = {"validate", RunChecksInChild};

} // namespace sehost
