#include "tools/sehost/commands/validate/validator.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <new>
#include <regex>
#include <sstream>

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

// Revision 2's assertion lines and what usually causes them.
std::string AssertionHint(int line) {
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
  static const std::regex kAssertion("Assertion failed: (.*), file (.*), line ([0-9]+)");
  static const std::regex kTerminate("terminate called after throwing an instance of '([^']*)'");
  if (std::regex_search(said, match, kAssertion)) {
    cause = "failed the frame's assertion \"" + match[1].str() + "\", line " + match[3].str();
    result.hint = AssertionHint(std::stoi(match[3].str()));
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
  result.detail = "the module " + cause + (end.entry.empty() ? "" : " during " + end.entry);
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

const CheckEntry *FindCheck(const std::string &id) {
  for (const CheckEntry &item : AllChecks()) {
    if (item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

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

// Runs the checks in order in this process. `blocked` holds the ids that
// failed or did not run before; a check that needs one of them is skipped.
// Each check is announced on the channel ("B id") and closed ("E id VERDICT").
void RunChecksHere(const ValidateOptions &options, const std::vector<std::string> &ids,
                   std::map<std::string, Verdict> *outcome, std::vector<CheckResult> *results) {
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
  }
}

// Runs the checks in children: one child takes them in order until one ends
// it; that check fails with the cause, and a new child goes on after it.
void RunChecksIsolated(const ValidateOptions &options, const std::vector<std::string> &ids,
                       std::map<std::string, Verdict> *outcome, std::vector<CheckResult> *results) {
  size_t next = 0;
  while (next < ids.size()) {
    // A check marked alone runs in a child of its own; the others share one
    // until one of them ends it.
    std::string remaining, blocked;
    size_t given_end = next;
    for (; given_end < ids.size(); ++given_end) {
      const bool alone = FindCheck(ids[given_end])->alone;
      if (alone && given_end != next) {
        break;
      }
      remaining += (remaining.empty() ? "" : ",") + ids[given_end];
      if (alone) {
        ++given_end;
        break;
      }
    }
    for (const auto &decided : *outcome) {
      if (decided.second == Verdict::Fail || decided.second == Verdict::Skip) {
        blocked += (blocked.empty() ? "" : ",") + decided.first;
      }
    }
    std::vector<std::string> args = options.args;
    args.insert(args.end(), {"--run-check", remaining});
    if (!blocked.empty()) {
      args.insert(args.end(), {"--blocked", blocked});
    }
    JobOptions job_options;
    job_options.timeout_seconds = options.timeout_seconds;
    // Results, begin and end marks, in the order the child sent them.
    std::string running;
    size_t running_first = results->size(); // the running check's first result
    const RecordHandler on_record = [&](const Record &record, std::string *why) {
      RecordParser parser(record.bytes);
      if (record.kind == kRecordProgress) {
        return true;
      }
      if (record.kind == kCheckBegin) {
        running = parser.Text();
        running_first = results->size();
      } else if (record.kind == kCheckEnd) {
        const std::string id = parser.Text();
        const uint32_t verdict = parser.U32();
        const double seconds = parser.F64();
        for (size_t k = running_first; k < results->size(); ++k) {
          (*results)[k].seconds = seconds / static_cast<double>(results->size() - running_first);
        }
        (*outcome)[id] = verdict <= static_cast<uint32_t>(Verdict::Skip)
                             ? static_cast<Verdict>(verdict)
                             : Verdict::Fail;
        running.clear();
        ++next;
      } else if (record.kind == kCheckResult) {
        CheckResult result;
        if (!DecodeResult(record.bytes, &result)) {
          *why = "the check's child process sent a malformed result";
          return false;
        }
        result.id = running;
        results->push_back(result);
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
      CheckResult result;
      result.verdict = Verdict::Fail;
      result.id = ids[next];
      result.name = FindCheck(ids[next])->title;
      result.detail = error;
      results->push_back(result);
      return;
    }
    if (end.stop_signal != 0) {
      DiscardAllTemps();
      EndAsStopped(end);
    }
    if (end.left_running > 0 || end.LeftSomeRunning()) {
      // A process the module started outlived the checks that ran in this child.
      CheckResult result;
      result.verdict = Verdict::Fail;
      result.name = "the module's teardown";
      result.detail = end.LeftRunning();
      results->push_back(result);
    }
    if (next >= given_end) {
      if (!end.finished()) {
        // Every check ended, and then the module ended the child: in a
        // destructor, at unload.
        CheckResult result;
        result.verdict = Verdict::Fail;
        result.name = "the module's teardown";
        result.detail = "the module " + end.Cause(options.timeout_seconds) +
                        " after the last check" + (end.entry.empty() ? "" : " during " + end.entry);
        results->push_back(result);
      }
      continue;
    }
    if (end.kind == ChildEnd::Kind::Finished) {
      if (next < given_end) {
        CheckResult result;
        result.verdict = Verdict::Fail;
        result.id = ids[next];
        result.name = FindCheck(ids[next])->title;
        result.detail = "the check reported nothing (" + LastLine(end.errors + end.output) + ")";
        results->push_back(result);
        (*outcome)[ids[next]] = Verdict::Fail;
        ++next;
      }
      continue;
    }
    const CheckEntry *crashed = FindCheck(running.empty() ? ids[next] : running);
    results->push_back(ChildFailure(*crashed, end, options.timeout_seconds));
    (*outcome)[crashed->id] = Verdict::Fail;
    ++next;
  }
}

} // namespace

void ListChecks(std::ostream &out) {
  out << "id            level  catches\n";
  for (const CheckEntry &item : AllChecks()) {
    std::string id = item.id;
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
  const auto start = std::chrono::steady_clock::now();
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
  std::vector<CheckResult> all;
  TextReport text(out, !options.json);
  text.Header(options.library, options.level, !options.in_process);
  if (options.in_process) {
    ModuleCodeHere module_code; // and no file is written meanwhile
    RunChecksHere(options, ids, &outcome, &all);
  } else {
    RunChecksIsolated(options, ids, &outcome, &all);
  }
  for (const CheckResult &result : all) {
    text.Line(result);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Tally tally = CountResults(all);
  text.Summary(tally, seconds);
  if (options.json) {
    WriteJson(out, options.library, options.level, all, tally, seconds);
  }
  if (!options.junit_path.empty()) {
    std::ostringstream report;
    WriteJUnit(report, options.library, all, tally, seconds);
    TargetRules rules;
    rules.inputs = {{"library", options.library}};
    rules.overwrite = options.overwrite;
    std::string error;
    if (!WriteWholeFile({"--report", options.junit_path}, ResultKind::Report, rules, report.str(),
                        &error)) {
      out << "validate: " << TerminalText(error) << "\n";
      return tally.failed + 1;
    }
  }
  return tally.failed;
}

} // namespace sehost
