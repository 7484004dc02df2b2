// A job as a command runs it: the parent takes the child's records by kind
// and gets one answer, true when the job succeeded, else a message: the
// child's own (a missing pin, a bad value) or the cause of its end (the
// module crashed during SubProcess, did not return within 10 s, ...).
//
//   JobRun run(kInfoJob);
//   run.On(kFacts, [&](const std::string &bytes, std::string *why) { ... });
//   if (!run.Run(args, &error)) { ... }
//
// A stop signal that reached the parent meanwhile ends the parent (after
// its temporary files are removed) before Run returns.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

// Kinds every job shares; a job numbers its own from kFirstJobRecord.
constexpr uint32_t kRecordFailure = 1;  // the job's failure, as a message (Text)
constexpr uint32_t kRecordProgress = 2; // still working: restarts the time limit
constexpr uint32_t kFirstJobRecord = 16;

// The child's side: the failure message the parent shows; answers 1, the
// status a failed job returns.
int ReportFailure(const std::string &message);

// What the jobs run since the last call say beside their answers, one line
// each ("the module left 1 process running; it was ended"): the command line
// prints them after the command.
std::vector<std::string> TakeJobNotes();

class JobRun {
public:
  using Handler = std::function<bool(const std::string &bytes, std::string *why)>;

  explicit JobRun(const ChildJob &job, JobOptions options = JobOptions())
      : job_(job), options_(options) {}

  // The handler of one kind of record; a record of a kind without one ends
  // the child.
  void On(uint32_t kind, Handler handler) { handlers_[kind] = std::move(handler); }

  // `what` starts the message of a module's fault: "render failed". That
  // the module left processes running is a note (TakeJobNotes) beside the
  // answer, which it does not change.
  bool Run(const std::vector<std::string> &args, const std::string &what, std::string *error);

  const ChildEnd &end() const { return end_; }

private:
  bool RunAndJudge(const std::vector<std::string> &args, const std::string &what,
                   std::string *error);
  const ChildJob &job_;
  JobOptions options_;
  std::map<uint32_t, Handler> handlers_;
  ChildEnd end_;
};

} // namespace sehost
