#include "tools/sehost/sandbox/job.h"

#include "tools/sehost/sandbox/records.h"

namespace sehost {

namespace {

std::vector<std::string> g_notes;

// Why a child that did not return from its job ended, and whose fault it
// was. `caught` is the text of an exception the runner caught on the job's
// own thread, null when none reached it.
std::string FaultMessage(const ChildEnd &end, const std::string &what, const std::string *caught,
                         double timeout_seconds) {
  if (caught && end.entry.empty()) {
    // Outside every call into the module: sehost's own code threw.
    return what + ": internal error: " +
           (caught->rfind("(std::bad_alloc", 0) == 0
                ? "out of memory"
                : "sehost's own code threw a C++ exception " + *caught);
  }
  const std::string party = end.party.empty() ? "the module" : end.party;
  const std::string where =
      end.entry.empty() ? "" : " during " + end.entry + (end.place.empty() ? "" : " " + end.place);
  // Where the exception cannot unwind through the host's code (a module built
  // without unwind tables, or Windows), the C++ runtime ends the child with
  // terminate(), which says so on the child's standard error.
  const std::string thrown = caught ? *caught : ThrownTextFromTerminate(end.errors);
  if (caught || !thrown.empty()) {
    return what + ": " + party + " threw a C++ exception" + (thrown.empty() ? "" : " " + thrown) +
           where + " (no exception may leave the module: catch it inside)";
  }
  return what + ": " + party + " " + end.Cause(timeout_seconds) + where;
}

} // namespace

std::vector<std::string> TakeJobNotes() {
  std::vector<std::string> notes;
  notes.swap(g_notes);
  return notes;
}

int ReportFailure(const std::string &message) {
  SendToParent(kRecordFailure, RecordBuilder().Text(message).bytes());
  return 1;
}

bool JobRun::Run(const std::vector<std::string> &args, const std::string &what,
                 std::string *error) {
  const bool ok = RunAndJudge(args, what, error);
  if (end_.LeftSomeRunning()) {
    // What still runs may still write: the job fails, whatever it sent.
    if (ok) {
      *error = what + ": " + end_.LeftRunning();
    } else {
      g_notes.push_back(end_.LeftRunning());
    }
    return false;
  }
  // The job's result stands; that the module left processes behind is said beside it.
  if (end_.left_running > 0) {
    g_notes.push_back(end_.LeftRunning());
  }
  return ok;
}

bool JobRun::RunAndJudge(const std::vector<std::string> &args, const std::string &what,
                         std::string *error) {
  std::string failure;
  bool failed = false;
  std::string thrown;
  bool threw = false;
  const RecordHandler on_record = [&](const Record &record, std::string *why) {
    if (record.kind == kRecordProgress) {
      return true;
    }
    if (record.kind == kRecordThrew) {
      RecordParser parser(record.bytes);
      thrown = parser.Text();
      threw = true;
      return parser.ok() || (*why = "the child process sent a malformed record", false);
    }
    if (record.kind == kRecordFailure) {
      RecordParser parser(record.bytes);
      failure = parser.Text();
      failed = true;
      return parser.ok() || (*why = "the child process sent a malformed failure record", false);
    }
    const auto found = handlers_.find(record.kind);
    if (found == handlers_.end()) {
      *why = "the child process sent a record of unknown kind " + std::to_string(record.kind);
      return false;
    }
    return found->second(record.bytes, why);
  };
  std::string start_error;
  if (!RunJob(job_, args, options_, on_record, &end_, &start_error)) {
    *error = start_error;
    return false;
  }
  if (end_.stop_signal != 0) {
    EndAsStopped(end_);
  }
  if (end_.kind == ChildEnd::Kind::Refused) {
    // The parent's own refusal: a write that failed, a record it does not take.
    *error = what + ": " + end_.refusal;
    return false;
  }
  if (end_.finished() && failed) {
    *error = failure;
    return false;
  }
  if (end_.finished() && end_.code == 0) {
    return true;
  }
  if (end_.finished()) {
    *error =
        what + ": the job ended with status " + std::to_string(end_.code) + " without a reason";
    return false;
  }
  *error = FaultMessage(end_, what, threw ? &thrown : nullptr, options_.timeout_seconds);
  return false;
}

} // namespace sehost
