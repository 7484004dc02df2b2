/*
 * Runs a list of checks on a module library, reports each result and returns the number of
 * failures. Validate goes through AllChecks() in order and gives each check to RunCheck, which
 * runs it in this process or in a child started with the same arguments and the check's id. In
 * that child, Validate turns to RunChildCheck instead, and the parent decodes the results from the
 * channel. When the child does not finish, ChildFailure turns the way it ended into a failed
 * result with a hint.
 */
#include "tools/sehost/validator.h"

#include <stdio.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>

#include "tools/sehost/child_process.h"
#include "tools/sehost/validate/check.h"
#include "tools/sehost/validate/protocol.h"
#include "tools/sehost/validate/reports.h"

namespace sehost {

namespace {

// Revision 2's assertion lines and what usually causes them.
std::string AssertionHint(int line) {
  // The numbers hold for that one revision. Another line gives an empty text, and ChildFailure
  // then shows the child's last output instead.
  switch (line) {
  case 124:
    return "no pins: the base Open was not called (pins are built in the base Open)";
  case 178:
  case 187:
    return "a block of no frames";
  case 197:
  case 230:
  case 272:
    return "an event stamped before the clock: module code that posts an event while rendering "
           "must stamp it no earlier than the end of the stretch";
  default:
    return "";
  }
}

std::string LastLine(const std::string &text) {
  // Trailing line breaks are dropped first, so "a\nb\n\n" gives "b" and not an empty line. Text of
  // nothing but line breaks gives "".
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) {
    return "";
  }
  const size_t start = text.find_last_of('\n', end);
  std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                 end - (start == std::string::npos ? 0 : start + 1) + 1);
  return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

// The failure of a check whose child did not finish.
CheckResult ChildFailure(const CheckSpec &spec, const ChildEnd &end, double timeout) {
  CheckResult result;
  result.verdict = Verdict::Fail;
  result.name = spec.title;
  // The general cause stands unless the output tells more. The output is searched before the kind
  // of end is looked at, because a failed assertion or an uncaught exception usually ends in
  // abort() and would otherwise get only the hint for that.
  std::string cause = end.Cause(timeout);
  std::smatch match;
  static const std::regex kAssertion("Assertion failed: (.*), file (.*), line ([0-9]+)");
  static const std::regex kTerminate("terminate called after throwing an instance of '([^']*)'");
  if (std::regex_search(end.output, match, kAssertion)) {
    cause = "failed the frame's assertion \"" + match[1].str() + "\", line " + match[3].str();
    result.hint = AssertionHint(std::stoi(match[3].str()));
  } else if (std::regex_search(end.output, match, kTerminate) ||
             end.output.find("terminate called") != std::string::npos) {
    // A search that failed leaves match empty, so the type is named only when the full phrase was
    // found and not just "terminate called".
    cause = "threw a C++ exception" + (match.size() > 1 ? " (" + match[1].str() + ")" : "");
    result.hint = "no exception may leave the module: catch it inside";
  } else if (end.kind == ChildEnd::Kind::TimedOut) {
    result.hint = end.entry == "DispatchGetPinProperties"
                      ? "an endless loop, or a pin list that never ends?"
                      : "an endless loop in the module?";
  } else if (end.kind == ChildEnd::Kind::Exited) {
    result.hint = "a module must never end the host's process";
  } else if (end.kind == ChildEnd::Kind::Signalled && end.code == 6) {
    // Time-outs, exits and aborts are sorted out before the entry point is considered, so the
    // hints below are left for other ends, such as a memory fault.
    result.hint = "abort() or a failed assert() ends the host";
  } else if (end.entry == "DispatchGetName" || end.entry == "DispatchGetUniqueId") {
    result.hint = "the text ran past the host's 64 KiB buffer: the texts of this system are at "
                  "most 18 characters and the NUL";
  } else if (end.kind == ChildEnd::Kind::Exception && end.code == 0xC00000FDu) {
    result.hint = "endless recursion or a huge local array";
  } else {
    result.hint = end.entry == "SubProcess"
                      ? "the process function reads or writes outside its buffers, or uses a pin "
                        "variable before the host set it"
                      : "the module used memory it does not own";
  }
  result.detail = "the module " + cause + (end.entry.empty() ? "" : " during " + end.entry);
  const std::string last = LastLine(end.output);
  // Every other branch has set a hint, so this serves assertions on a line AssertionHint does not
  // know.
  if (!last.empty() && result.hint.empty()) {
    result.hint = "its last output: " + last;
  }
  return result;
}

std::vector<CheckResult> RunCheck(const CheckSpec &spec, const ValidateOptions &options,
                                  const LevelPlan &plan) {
  std::vector<CheckResult> results;
  // Here the results come straight from the check; the time limit is set only for a child.
  if (options.in_process) {
    CheckContext context(options, plan, &results);
    spec.run(context);
    return results;
  }
  ChildRequest request;
  // The child repeats this run's arguments so that it works with the same settings; the two added
  // ones select the single check.
  request.args = options.args;
  request.args.push_back("--run-check");
  request.args.push_back(spec.id);
  request.timeout_seconds = options.timeout_seconds;
  ChildEnd end;
  std::string error;
  // Without a child there is no end to interpret, so the error text is the whole result.
  if (!RunChild(request, &end, &error)) {
    CheckResult result;
    result.verdict = Verdict::Fail;
    result.name = spec.title;
    result.detail = error;
    return {result};
  }
  // Decoded before the kind of end is looked at: what the check reported before a crash is kept,
  // and the failure is added after it.
  results = DecodeResults(end.channel);
  if (end.kind != ChildEnd::Kind::Finished) {
    // A check that finishes without a word counts as failed, since silence would otherwise look
    // like success.
    results.push_back(ChildFailure(spec, end, options.timeout_seconds));
  } else if (results.empty()) {
    CheckResult result;
    result.verdict = Verdict::Fail;
    result.name = spec.title;
    result.detail = "the check reported nothing (" + LastLine(end.output) + ")";
    results.push_back(result);
  }
  return results;
}

// Runs the one check of a child and reports on the channel.
int RunChildCheck(const ValidateOptions &options) {
  const LevelPlan plan = PlanForLevel(options.level, options);
  for (const CheckSpec &spec : AllChecks()) {
    if (spec.id != options.run_check) {
      continue;
    }
    std::vector<CheckResult> results;
    CheckContext context(options, plan, &results);
    // An exception caught here becomes one more result beside those already made, with its text
    // and the entry point it came from, instead of ending the child.
    try {
      spec.run(context);
    } catch (const std::exception &thrown) {
      context.Report(Verdict::Fail, spec.title,
                     std::string("the module threw a C++ exception (") + thrown.what() + ")" +
                         (CurrentEntry().empty() ? "" : " out of " + CurrentEntry()),
                     "no exception may leave the module: catch it inside");
    } catch (...) {
      context.Report(Verdict::Fail, spec.title,
                     "the module threw a C++ exception" +
                         (CurrentEntry().empty() ? "" : " out of " + CurrentEntry()),
                     "no exception may leave the module: catch it inside");
    }
    // 0 also when the check failed: the verdict travels in the results. 2 means that no check has
    // this id.
    return 0;
  }
  return 2;
}

} // namespace

int Validate(const ValidateOptions &options, std::ostream &out) {
  // Comes before any header or summary, so a child writes no report of its own here.
  if (!options.run_check.empty()) {
    return RunChildCheck(options);
  }
  const LevelPlan plan = PlanForLevel(options.level, options);
  const auto start = std::chrono::steady_clock::now();
  std::vector<CheckResult> all;
  std::map<std::string, Verdict> outcome; // by check id
  std::map<std::string, std::string> titles;
  TextReport text(out, !options.json);
  text.Header(options.library, options.level, !options.in_process);
  for (const CheckSpec &spec : AllChecks()) {
    // Recorded before the level is tested, so that a later check can name this one. A check above
    // the level is left out altogether, not listed as skipped.
    titles[spec.id] = spec.title;
    std::vector<CheckResult> results;
    if (spec.from_level > options.level) {
      continue;
    }
    const char *blocker = nullptr;
    // Skip blocks as Fail does, so a failure carries on down a chain: if A fails, B that needs A
    // is skipped, and so is C that needs B. A warning blocks nothing. AllChecks() must list a
    // check after the one it needs, as outcome is filled while the loop runs.
    if (spec.needs && (outcome[spec.needs] == Verdict::Fail || outcome[spec.needs] == Verdict::Skip)) {
      blocker = spec.needs;
    }
    const auto check_start = std::chrono::steady_clock::now();
    if (blocker) {
      CheckResult skip;
      skip.verdict = Verdict::Skip;
      skip.name = spec.title;
      skip.detail = "needs \"" + titles[blocker] + "\", which " +
                    (outcome[blocker] == Verdict::Fail ? "failed" : "did not run");
      results.push_back(skip);
    } else {
      results = RunCheck(spec, options, plan);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - check_start).count();
    // The order is Fail, Warn, Pass, Skip, from worst to mildest. One pass among skips therefore
    // makes the check passed, and those that need it can run.
    Verdict worst = Verdict::Skip;
    for (CheckResult &result : results) {
      // Only the whole check is timed, so its results share the time evenly: 3 seconds and 4
      // results give 0.75 each, and the sum stays right.
      result.seconds = seconds / static_cast<double>(results.size());
      text.Line(result);
      if (result.verdict == Verdict::Fail) {
        worst = Verdict::Fail;
      } else if (result.verdict == Verdict::Warn && worst != Verdict::Fail) {
        worst = Verdict::Warn;
      } else if (result.verdict == Verdict::Pass && worst == Verdict::Skip) {
        worst = Verdict::Pass;
      }
      all.push_back(result);
    }
    outcome[spec.id] = worst;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Tally tally = CountResults(all);
  text.Summary(tally, seconds);
  if (options.json) {
    WriteJson(out, options.library, options.level, all, tally, seconds);
  }
  if (!options.junit_path.empty()) {
    std::ofstream file(options.junit_path, std::ios::binary);
    WriteJUnit(file, options.library, all, tally, seconds);
    // Tested after the writing, so it covers a file that could not be opened as well as a write
    // that failed.
    if (!file) {
      out << "validate: cannot write the report '" << options.junit_path << "'\n";
      // The missing report counts as one more failure, so the return value is not 0 even when all
      // checks passed.
      return tally.failed + 1;
    }
  }
  return tally.failed;
}

} // namespace sehost
