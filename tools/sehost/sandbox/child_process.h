// The one boundary for module code. Every command that loads a module runs a
// job in a child process, so that whatever the module does there (crash,
// hang, exit, abort, throw, write) ends only the child: the parent gets the
// cause of the child's end, the module entry it was in and the records the
// child sent, and only the parent creates, names, commits or removes files.
//
// Linux forks and runs the job in the copy of this process; Windows starts
// sehost.exe again with the internal command "__child", which finds the job
// by its name. Either way the child sends records (records.h) on a pipe and
// keeps the name of the module entry it is in (main, DispatchOpen,
// SubProcess, ...) in memory shared with the parent. A child ends with its
// parent (Linux: a parent-death signal; Windows: a job object that kills its
// processes when the parent's handle closes), and a stop signal that reaches
// the parent is passed on to the child.
//
// The job is the child's whole process tree: whatever the module starts
// (a shell's "cmd &", a daemon's double fork) is ended when the child ends,
// and counted (ChildEnd::left_running). The parent waits for the child's
// end, never for its pipes' end, which a process the module started may
// hold open: once the child has ended, the parent reads what the pipes hold
// and stops. Linux: the child leads a process group of its own and the
// parent is a subreaper, so that every orphan below it comes to the parent;
// Windows: a job object per child that no process leaves, and the child's
// handles are not inherited by the processes it starts.
#pragma once

#include <stdint.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tools/sehost/sandbox/records.h"

namespace sehost {

// A job: what a command runs in a child. `run` gets the job's arguments,
// sends its results with SendToParent and answers an exit status.
struct ChildJob {
  const char *name; // unique: a Windows child finds its job by this name
  int (*run)(const std::vector<std::string> &args);
};

// Every job of the program, so that a Windows child can find its own; set
// once, by the command table.
void SetChildJobs(std::vector<const ChildJob *> jobs);

// Kinds the runner itself sends; a job numbers its own from 16 (job.h).
constexpr uint32_t kRecordThrew = 3; // an exception left the job: its text, "(what)" or empty
// The exit status of a child that an exception ended.
constexpr int kThrewStatus = 124;

struct JobOptions {
  double timeout_seconds = 0.0; // 0: no limit; counted afresh from each record
  bool capture_output = true;   // false: the child shares this process's streams
};

struct ChildEnd {
  enum class Kind {
    Finished,  // returned from the job: `code` is its exit status
    Exited,    // ended the process itself (exit or _exit) with `code`
    Signalled, // Linux: killed by signal `code`
    Exception, // Windows: ended by the exception `code` (0xC0000005, ...)
    TimedOut,  // killed after the time limit
    Refused,   // ended by the parent: it sent what the parent does not take
  };
  Kind kind = Kind::Finished;
  uint32_t code = 0;
  bool exit_called = false; // Exited through exit() (its atexit handlers ran), not _exit
  std::string entry;        // the module entry the child was in, empty when none
  std::string party;        // with an entry: whose code it was, empty for "the module"
  std::string place;        // with an entry: where in the command's work, or empty
  std::string output;       // its standard output, when captured
  std::string errors;       // its standard error, when captured
  std::string refusal;      // Refused: why
  double seconds = 0.0;     // how long it ran
  int stop_signal = 0;      // the signal this process received and passed on, 0 when none
  int left_running = 0;     // processes the job started that still ran at its end, ended then
  int not_ended = 0;        // Linux: processes the job started that could not be ended

  // "crashed (SIGSEGV)", "called exit(0)", "did not return within 2 s", ...
  std::string Cause(double timeout_seconds) const;
  // "the module left 2 processes running; they were ended", empty when it left none;
  // "...; 1 could not be ended" beside it when some still run.
  std::string LeftRunning() const;
  // The module left a process that could not be ended: the job fails.
  bool LeftSomeRunning() const { return not_ended > 0; }
  // Ended by its own return (whatever the status).
  bool finished() const { return kind == Kind::Finished; }
};

// Called with each record as it arrives; false ends the child (Refused),
// with *why set. Records arrive in order; memory stays bounded by one record.
using RecordHandler = std::function<bool(const Record &record, std::string *why)>;

// Runs the job to its end; false with *error only when no child started.
// When a stop signal reached this process meanwhile, ChildEnd::stop_signal
// names it: the caller calls EndAsStopped.
bool RunJob(const ChildJob &job, const std::vector<std::string> &args, const JobOptions &options,
            const RecordHandler &on_record, ChildEnd *end, std::string *error);

// Ends this process by the stop signal the child was passed: the stop
// cleanup first, then this process's own handlers (the temporary-file
// cleanup among them); returns when there was none.
void EndAsStopped(const ChildEnd &end);

// What EndAsStopped removes first: the file system names its removal of the
// temporary files once it has registered one (the writer's results in the
// making). Async-signal-safe.
void SetStopCleanup(void (*cleanup)());

// The sehost executable that Windows starts for a child. sehost's main sets
// its own image (UseThisProgramForChildren); tests that drive the tool
// in-process name the real executable. Without one, no child starts there.
void SetToolExecutable(const std::string &path);
void UseThisProgramForChildren();

// --- the child's side -----------------------------------------------------

// True inside a child started by RunJob.
bool InChild();
// Whether module code may run in this process: in a child, or inside a
// ModuleCodeHere scope. No file is created while it may.
bool ModuleCodeMayRun();
// The check at every function that loads or calls a module: ends the
// process with an internal error when module code may not run here.
void RequireModuleProcess(const char *what);

// `validate --in-process` (for a debugger): module code in this process for
// the scope's life; the writer creates no file meanwhile.
class ModuleCodeHere {
public:
  ModuleCodeHere();
  ~ModuleCodeHere();
  ModuleCodeHere(const ModuleCodeHere &) = delete;
  ModuleCodeHere &operator=(const ModuleCodeHere &) = delete;
};

// Sends one record to the parent; false outside a child or when the parent
// is gone.
bool SendToParent(uint32_t kind, const std::string &bytes);
// Names the module entry about to be entered (a static string), or null when
// the host's own code runs again. Cheap: one pointer copy into shared memory.
// Only a call into module code runs with an entry named: a fault or an
// exception while none is named is sehost's own, reported as its internal error.
void EnterModule(const char *entry);
// Names the entry for the scope's life; an exception out of the entry keeps
// the name, for the report.
class ModuleEntry {
public:
  explicit ModuleEntry(const char *entry) { EnterModule(entry); }
  ~ModuleEntry();
  ModuleEntry(const ModuleEntry &) = delete;
  ModuleEntry &operator=(const ModuleEntry &) = delete;
};
// A command that runs more than one module registers each party once (its
// text, "instance 'echo' (se_echoline.so)", cut to 319 bytes; -1 when
// kMaxModuleParties are registered) and names whose code the next entries
// are by that number (-1: none, "the module"); any command may name where in
// its work they run: a text and a number after it unless negative ("in the
// block at frame" 960; null names none). The parent's message about a fault
// in an entry carries both. No allocation; naming a party or a new number is
// one store into shared memory.
constexpr int32_t kMaxModuleParties = 4096; // as many as a patch holds instances
int32_t RegisterModuleParty(const char *party);
void NameModuleParty(int32_t party);
void ForgetModuleParties();
void NameModulePlace(const char *place, int64_t number = -1);
void NumberModulePlace(int64_t number);
// The entry named last, empty when none (also outside a child).
std::string CurrentEntry();
// Marks the job as finished, so that a later exit is not the module's.
void MarkChildFinished();

// The internal command "__child CHANNEL SHARED JOB ARGS..." that a Windows
// child runs; answers the job's exit status.
int RunAsChild(const std::vector<std::string> &args);

// Name of a signal (SIGSEGV) or of a Windows exception code (access violation).
std::string SignalName(int signal);
std::string ExceptionName(uint32_t code);

// A C++ exception as every command shows it: "(std::runtime_error: what)",
// the type as the source spells it; "(TYPE)" when what() is empty.
std::string ThrownText(const std::exception &thrown);
// The same from the C++ runtime's last words on standard error ("terminate
// called after throwing an instance of 'TYPE'" and "what():  TEXT"), where
// an exception could not unwind; empty when `errors` holds none.
std::string ThrownTextFromTerminate(const std::string &errors);

} // namespace sehost
