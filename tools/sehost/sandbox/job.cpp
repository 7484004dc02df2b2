#include "tools/sehost/sandbox/job.h"

#include "tools/sehost/files/cleanup.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/sandbox/records.h"

namespace sehost {

int ReportFailure(const std::string &message) {
  SendToParent(kRecordFailure, RecordBuilder().Text(message).bytes());
  return 1;
}

bool JobRun::Run(const std::vector<std::string> &args, const std::string &what,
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
    DiscardAllTemps();
    EndAsStopped(end_);
  }
  if (end_.kind == ChildEnd::Kind::Refused) {
    // The parent's own refusal: a write that failed, a record it does not take.
    *error = what + ": " + end_.refusal;
    return false;
  }
  // Where the exception cannot unwind through the host's code (a module built
  // without unwind tables, or Windows), the C++ runtime ends the child with
  // terminate(), which says so on the child's standard error.
  const size_t terminate = end_.errors.find("terminate called after throwing an instance of '");
  const bool caught = threw; // by the runner, on the job's own thread
  if (!threw && !end_.finished() && terminate != std::string::npos) {
    const size_t start = terminate + 48;
    const size_t close = end_.errors.find('\'', start);
    threw = true;
    thrown = close == std::string::npos ? "" : "(" + end_.errors.substr(start, close - start) + ")";
  }
  if (caught && !end_.finished() && end_.entry.empty()) {
    // Outside every call into the module: sehost's own code threw.
    *error = what + ": internal error: " +
             (thrown == "(std::bad_alloc)" ? "out of memory"
                                           : "sehost's own code threw a C++ exception " + thrown);
    return false;
  }
  const std::string party = end_.party.empty() ? "the module" : end_.party;
  const std::string where = end_.entry.empty() ? ""
                            : " during " + end_.entry +
                                  (end_.place.empty() ? "" : " " + end_.place);
  if (threw && !end_.finished()) {
    *error = what + ": " + party + " threw a C++ exception" +
             (thrown.empty() ? "" : " " + thrown) + where +
             " (no exception may leave the module: catch it inside)";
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
  *error = what + ": " + party + " " + end_.Cause(options_.timeout_seconds) + where;
  return false;
}

} // namespace sehost
