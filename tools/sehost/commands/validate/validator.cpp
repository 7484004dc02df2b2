#include "tools/sehost/commands/validate/validator.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <sstream>

#include "se_sdk/se_assertions.h"
#include "tools/sehost/commands/validate/check.h"
#include "tools/sehost/commands/validate/protocol.h"
#include "tools/sehost/commands/validate/reports.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/cleanup.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/sandbox/records.h"

namespace sehost {

namespace {

// Trailing line ends are dropped first: "a\nb\n" has its last other character at 2 and the line
// break before it at 1, which gives "b". Text of line ends alone gives an empty string, and a line
// over 200 bytes is cut and marked with dots.
std::string LastLine(const std::string &text) {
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
CheckResult ChildFailure(const CheckEntry &item, const ChildEnd &end, double timeout) {
  CheckResult result;
  result.verdict = Verdict::Fail;
  result.id = item.id;
  result.name = item.title;
  std::string cause = end.Cause(timeout);
  // What the child said last on its standard error, then on its output.
  auto tail = [](const std::string &text) {
    return text.size() > 32768 ? text.substr(text.size() - 32768) : text;
  };
  const std::string said = tail(end.errors) + tail(end.output);
  std::smatch match;
  static const std::regex kTerminate("terminate called after throwing an instance of '([^']*)'");
  SEAssertionMessage assertion;
  if (SEFindAssertion(said.data(), said.size(), &assertion)) {
    cause = "failed the frame's assertion \"" +
            std::string(assertion.expression, assertion.expression_length) + "\", line " +
            std::string(assertion.digits, assertion.digits_length);
    const SEAssertion *known = SEAssertionAtLine(assertion.line);
    result.hint = known ? known->cause : "";
  } else if (said.find("terminate called without an active exception") != std::string::npos) {
    cause = "called std::terminate without an exception";
    result.hint = "a std::thread that is still joinable was destroyed or assigned to: join it "
                  "(in the destructor, or before a second Open starts it again)";
  } else if (std::regex_search(said, match, kTerminate) ||
             said.find("terminate called") != std::string::npos) {
    // The type from the runtime's last words, the message from the line after them.
    cause = "threw a C++ exception" + (match.size() > 1 ? " (" + match[1].str() : "");
    static const std::regex kWhat("what\\(\\): +([^\r\n]*)");
    std::smatch what;
    if (match.size() > 1 && std::regex_search(said, what, kWhat)) {
      cause += ": " + what[1].str();
    }
    cause += match.size() > 1 ? ")" : "";
    result.hint = "no exception may leave the module: catch it inside";
  } else if (end.kind == ChildEnd::Kind::TimedOut) {
    result.hint = end.entry == "DispatchGetPinProperties"
                      ? "an endless loop, or a pin list that never ends?"
                      : "an endless loop in the module?";
  } else if (end.kind == ChildEnd::Kind::Exited) {
    result.hint = "a module must never end the host's process";
  } else if (end.kind == ChildEnd::Kind::Signalled && end.code == 6) {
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
  // The entry, and where in the check it was: the rate and the block size.
  result.detail = "the module " + cause + (end.entry.empty() ? "" : " during " + end.entry) +
                  (end.place.empty() ? "" : " " + end.place);
  const std::string last = LastLine(said);
  if (!last.empty() && result.hint.empty()) {
    result.hint = "its last output: " + last;
  }
  return result;
}

// The checks of one run, in order, and what became of each.
struct Run {
  std::vector<const CheckEntry *> checks;
  std::map<std::string, Verdict> outcome; // by id, once decided
  std::vector<CheckResult> results;
};

// Answers null for an unknown id. Validate refuses unknown ids from --check before any check runs,
// which is why RunChecksIsolated uses the answer untested. The pointer leads into what AllChecks
// returns, which must outlive it.
const CheckEntry *FindCheck(const std::string &id) {
  for (const CheckEntry &item : AllChecks()) {
    if (item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

// Empty text gives no ids and a trailing comma adds none, but a doubled one gives an empty id:
// "a,,b" becomes "a", "" and "b".
std::vector<std::string> SplitIds(const std::string &text) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = text.find(',', start);
    ids.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return ids;
}

// Fail outranks Warn, Warn outranks Pass, and Pass outranks Skip. An empty list gives Skip, so a
// check that reported nothing holds back those that need it.
Verdict Worst(const std::vector<CheckResult> &results) {
  Verdict worst = Verdict::Skip;
  for (const CheckResult &result : results) {
    if (result.verdict == Verdict::Fail) {
      worst = Verdict::Fail;
    } else if (result.verdict == Verdict::Warn && worst != Verdict::Fail) {
      worst = Verdict::Warn;
    } else if (result.verdict == Verdict::Pass && worst == Verdict::Skip) {
      worst = Verdict::Pass;
    }
  }
  return worst;
}

// What a run has found so far, as it comes: each result's line at once, and
// the JUnit report (--report) committed anew after each check, with how far
// the run got, so that a run cut short leaves what it found, in the file too.
class LiveReport {
public:
  LiveReport(const ValidateOptions &options, std::ostream &out, size_t checks)
      : options_(options), out_(out), text_(out, !options.json), checks_(checks),
        start_(std::chrono::steady_clock::now()) {
    text_.Header(options.library, options.level, !options.in_process);
  }
  void Add(const CheckResult &result) {
    results_.push_back(result);
    text_.Line(result);
  }
  std::vector<CheckResult> &results() { return results_; }
  // Results added to results() from `first` on, by a check of this process.
  void Shown(size_t first) {
    for (size_t k = first; k < results_.size(); ++k) {
      text_.Line(results_[k]);
    }
    CheckDone(done_ + 1);
  }
  // `done` checks have ended; commits the report file, which says so.
  void CheckDone(size_t done) {
    done_ = done;
    if (!options_.junit_path.empty() && done < checks_) {
      CommitJUnit("the run had done " + std::to_string(done) + " of " + std::to_string(checks_) +
                  " checks when this report was written");
    }
  }
  // The summary, and, for a run cut short, a last line saying how far it
  // got; answers the exit's count of failures, never 0 for a run cut short.
  int Finish(const std::string &stopped) {
    const Tally tally = CountResults(results_);
    text_.Summary(tally, Seconds(), stopped);
    if (options_.json) {
      WriteJson(out_, options_.library, options_.level, results_, tally, Seconds(), stopped);
    }
    if (!options_.junit_path.empty() && !CommitJUnit(stopped)) {
      return tally.failed + 1;
    }
    return tally.failed + (stopped.empty() ? 0 : 1);
  }
  // "during check 13 of 30 (splits)"
  std::string Where(const std::string &id) const {
    return "during check " + std::to_string(done_ + 1) + " of " + std::to_string(checks_) + " (" +
           id + ")";
  }
  std::string HowFar() const {
    return std::to_string(done_) + " of " + std::to_string(checks_) +
           " checks done, the others not run: no verdict";
  }

private:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  bool CommitJUnit(const std::string &unfinished) {
    std::ostringstream report;
    WriteJUnit(report, options_.library, results_, CountResults(results_), Seconds(), unfinished);
    TargetRules rules;
    rules.inputs = {{"library", options_.library}};
    rules.overwrite = options_.overwrite;
    std::string error;
    if (WriteWholeFile({"--report", options_.junit_path}, ResultKind::Report, rules, report.str(),
                       &error)) {
      return true;
    }
    out_ << "validate: " << TerminalText(error) << "\n";
    return false;
  }
  const ValidateOptions &options_;
  std::ostream &out_;
  TextReport text_;
  std::vector<CheckResult> results_;
  size_t checks_;
  size_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Runs the checks in order in this process. `blocked` holds the ids that
// failed or did not run before; a check that needs one of them is skipped.
// Each check is announced on the channel ("B id") and closed ("E id VERDICT").
// `checked`, when given, is called after each check with its first result.
void RunChecksHere(const ValidateOptions &options, const std::vector<std::string> &ids,
                   std::map<std::string, Verdict> *outcome, std::vector<CheckResult> *results,
                   const std::function<void(size_t first)> &checked = nullptr) {
  const LevelPlan plan = PlanForLevel(options.level, options);
  CheckContext context(options, plan, results);
  for (const std::string &id : ids) {
    const CheckEntry *item = FindCheck(id);
    if (!item) {
      continue;
    }
    SendToParent(kCheckBegin, RecordBuilder().Text(item->id).bytes());
    context.set_current_id(item->id);
    const size_t first = results->size();
    const auto found = item->needs ? outcome->find(item->needs) : outcome->end();
    if (found != outcome->end() &&
        (found->second == Verdict::Fail || found->second == Verdict::Skip)) {
      const CheckEntry *blocker = FindCheck(item->needs);
      context.Report(Verdict::Skip, item->title,
                     std::string("needs \"") + blocker->title + "\", which " +
                         (found->second == Verdict::Fail ? "failed" : "did not run"));
      (*outcome)[id] = Verdict::Skip;
      SendToParent(kCheckEnd, RecordBuilder()
                                  .Text(item->id)
                                  .U32(static_cast<uint32_t>(Verdict::Skip))
                                  .F64(0.0)
                                  .bytes());
      if (checked) {
        checked(first);
      }
      continue;
    }
    const auto check_start = std::chrono::steady_clock::now();
    try {
      item->run(context);
      context.ReportPendingUnwritten(item->title);
    } catch (const std::bad_alloc &) {
      // Modules allocate without exceptions: this is validate's own allocation.
      context.Report(Verdict::Skip, item->title,
                     "validate itself ran out of memory during this check; not the module's "
                     "fault (a module that leaks may have used it up: see the cycles check)");
    } catch (const std::exception &thrown) {
      context.Report(Verdict::Fail, item->title,
                     "the module threw a C++ exception " + ThrownText(thrown) +
                         (CurrentEntry().empty() ? "" : " during " + CurrentEntry()),
                     "no exception may leave the module: catch it inside");
    } catch (...) {
      context.Report(Verdict::Fail, item->title,
                     "the module threw a C++ exception" +
                         (CurrentEntry().empty() ? "" : " during " + CurrentEntry()),
                     "no exception may leave the module: catch it inside");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - check_start).count();
    for (size_t k = first; k < results->size(); ++k) {
      (*results)[k].seconds = seconds / static_cast<double>(results->size() - first);
    }
    const Verdict verdict =
        Worst(std::vector<CheckResult>(results->begin() + first, results->end()));
    (*outcome)[id] = verdict;
    SendToParent(
        kCheckEnd,
        RecordBuilder().Text(item->id).U32(static_cast<uint32_t>(verdict)).F64(seconds).bytes());
    if (checked) {
      checked(first);
    }
  }
}

// The checks the next child takes, from ids[next] on: a check marked alone
// runs in a child of its own; the others share one until one of them ends it.
// *given_end becomes the index after the last one given.
std::vector<std::string> ChildArgs(const ValidateOptions &options,
                                   const std::vector<std::string> &ids, size_t next,
                                   const std::map<std::string, Verdict> &outcome,
                                   size_t *given_end) {
  std::string remaining, blocked;
  size_t k = next;
  for (; k < ids.size(); ++k) {
    const bool alone = FindCheck(ids[k])->alone;
    if (alone && k != next) {
      break;
    }
    remaining += (remaining.empty() ? "" : ",") + ids[k];
    if (alone) {
      ++k;
      break;
    }
  }
  *given_end = k;
  for (const auto &decided : outcome) {
    if (decided.second == Verdict::Fail || decided.second == Verdict::Skip) {
      blocked += (blocked.empty() ? "" : ",") + decided.first;
    }
  }
  std::vector<std::string> args = options.args;
  args.insert(args.end(), {"--run-check", remaining});
  if (!blocked.empty()) {
    args.insert(args.end(), {"--blocked", blocked});
  }
  return args;
}

CheckResult Failed(const std::string &id, const std::string &name, const std::string &detail) {
  CheckResult result;
  result.verdict = Verdict::Fail;
  result.id = id;
  result.name = name;
  result.detail = detail;
  return result;
}

// One child's run of checks, as its records come: each result shown at
// once, each check's end counted.
struct ChildRun {
  std::string running;      // the check the child is in, empty between checks
  size_t running_first = 0; // the running check's first result
};

// What became of a child's checks once it has ended: a check it ended in
// fails with the cause, and *next moves past it. Answers, for a run cut
// short (a stop signal; the child ending between two checks, where nothing
// tells whose fault it is), how far the run got and why; empty otherwise.
std::string Judge(const ValidateOptions &options, const std::vector<std::string> &ids,
                  size_t given_end, const std::string &running, const ChildEnd &end,
                  std::map<std::string, Verdict> *outcome, LiveReport *report, size_t *next) {
  const double timeout = options.timeout_seconds;
  const std::string where =
      !running.empty()     ? report->Where(running)
      : *next < ids.size() ? "before check " + std::to_string(*next + 1) + " (" + ids[*next] + ")"
                           : "after the last check";
  if (end.stop_signal != 0 || Interrupted()) {
    return "stopped by " + (end.stop_signal != 0 ? SignalName(end.stop_signal) : "Ctrl-C") + " " +
           where + "; " + report->HowFar();
  }
  if (end.left_running > 0 || end.LeftSomeRunning()) {
    // A process the module started outlived the checks that ran in this child.
    report->Add(Failed("", "the module's teardown", end.LeftRunning()));
  }
  if (*next >= given_end) {
    if (!end.finished()) {
      // Every check ended, and then the module ended the child: in a
      // destructor, at unload.
      report->Add(Failed("", "the module's teardown",
                         "the module " + end.Cause(timeout) + " after the last check" +
                             (end.entry.empty() ? "" : " during " + end.entry)));
    }
    return "";
  }
  if (end.kind == ChildEnd::Kind::Finished) {
    report->Add(Failed(ids[*next], FindCheck(ids[*next])->title,
                       "the check reported nothing (" + LastLine(end.errors + end.output) + ")"));
  } else if (running.empty()) {
    return "cut short: validate's child process " + end.Cause(timeout) + " " + where +
           ", outside every check and every entry of the module; " + report->HowFar();
  } else {
    report->Add(ChildFailure(*FindCheck(running), end, timeout));
  }
  (*outcome)[ids[*next]] = Verdict::Fail;
  report->CheckDone(++*next);
  return "";
}

// Runs the checks in children: one child takes them in order until one ends
// it; that check fails with the cause, and a new child goes on after it.
// Answers, for a run cut short, how far it got and why; *stop_signal is the
// stop signal that cut it short, 0 when none.
std::string RunChecksIsolated(const ValidateOptions &options, const std::vector<std::string> &ids,
                              std::map<std::string, Verdict> *outcome, LiveReport *report,
                              int *stop_signal) {
  std::vector<CheckResult> &results = report->results();
  size_t next = 0;
  while (next < ids.size()) {
    size_t given_end = next;
    const std::vector<std::string> args = ChildArgs(options, ids, next, *outcome, &given_end);
    JobOptions job_options;
    job_options.timeout_seconds = options.timeout_seconds;
    ChildRun run;
    const RecordHandler on_record = [&](const Record &record, std::string *why) {
      RecordParser parser(record.bytes);
      if (record.kind == kRecordProgress) {
        return true;
      }
      if (record.kind == kCheckBegin) {
        run.running = parser.Text();
        run.running_first = results.size();
      } else if (record.kind == kCheckEnd) {
        const std::string id = parser.Text();
        const uint32_t verdict = parser.U32();
        const double seconds = parser.F64();
        for (size_t k = run.running_first; k < results.size(); ++k) {
          results[k].seconds = seconds / static_cast<double>(results.size() - run.running_first);
        }
        (*outcome)[id] = verdict <= static_cast<uint32_t>(Verdict::Skip)
                             ? static_cast<Verdict>(verdict)
                             : Verdict::Fail;
        run.running.clear();
        report->CheckDone(++next);
      } else if (record.kind == kCheckResult) {
        CheckResult result;
        if (!DecodeResult(record.bytes, &result)) {
          *why = "the check's child process sent a malformed result";
          return false;
        }
        result.id = run.running;
        report->Add(result);
        return true;
      }
      if (!parser.ok() || (record.kind != kCheckBegin && record.kind != kCheckEnd)) {
        *why = "the check's child process sent a malformed record";
        return false;
      }
      return true;
    };
    ChildEnd end;
    std::string error;
    if (!RunJob(kValidateJob, args, job_options, on_record, &end, &error)) {
      return "cut short " + report->Where(ids[next]) + ": " + error + "; " + report->HowFar();
    }
    const std::string stopped =
        Judge(options, ids, given_end, run.running, end, outcome, report, &next);
    if (!stopped.empty()) {
      *stop_signal = end.stop_signal;
      return stopped;
    }
  }
  return "";
}

} // namespace

void ListChecks(std::ostream &out) {
  out << "id            level  catches\n";
  for (const CheckEntry &item : AllChecks()) {
    std::string id = item.id;
    // Pads the id to 14 columns, to match the heading, but leaves at least one space after a long
    // one: 6 characters become 14, and 14 become 15.
    id.resize(std::max<size_t>(id.size() + 1, 14), ' ');
    out << id << (item.from_level < 10 ? " " : "") << item.from_level << "     " << item.title
        << ": " << item.catches << "\n";
  }
}

int Validate(const ValidateOptions &options, std::ostream &out) {
  std::map<std::string, Verdict> outcome;
  if (!options.run_check.empty()) {
    // A child: the checks it was given, after those the parent saw fail.
    for (const std::string &id : SplitIds(options.blocked)) {
      outcome[id] = Verdict::Fail;
    }
    std::vector<CheckResult> unused;
    RunChecksHere(options, SplitIds(options.run_check), &outcome, &unused);
    return 0;
  }
  std::vector<std::string> ids;
  for (const CheckEntry &item : AllChecks()) {
    if (item.from_level <= options.level) {
      ids.push_back(item.id);
    }
  }
  if (!options.only.empty()) {
    ids = SplitIds(options.only);
    for (const std::string &id : ids) {
      if (!FindCheck(id)) {
        out << "validate: no check " << TerminalQuoted(id)
            << " (sehost validate --list shows them)\n";
        return 1;
      }
    }
  }
  LiveReport report(options, out, ids.size());
  std::string stopped;
  int stop_signal = 0;
  if (options.in_process) {
    ModuleCodeHere module_code; // and no file is written meanwhile
    RunChecksHere(options, ids, &outcome, &report.results(),
                  [&](size_t first) { report.Shown(first); });
  } else {
    stopped = RunChecksIsolated(options, ids, &outcome, &report, &stop_signal);
  }
  const int failures = report.Finish(stopped);
  if (stop_signal != 0) {
    ChildEnd end;
    end.stop_signal = stop_signal;
    DiscardAllTemps();
    EndAsStopped(end);
  }
  return failures;
}

} // namespace sehost
