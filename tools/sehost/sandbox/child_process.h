// Runs one sehost command in a child process, so that whatever a module does
// there (crash, hang, exit, abort, throw) ends only the child. The parent gets
// the cause of the child's end, the module entry it was in, what it wrote on
// its result channel and, when captured, its output.
//
// Linux forks and runs the command in the copy of this process; Windows starts
// sehost.exe again with the internal command "__child". Either way the child
// writes results on a channel (a pipe) and keeps the name of the module entry
// it is in (main, DispatchOpen, SubProcess, ...) in memory shared with the
// parent.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sehost {

// The command line interpreter that a child runs (cli.cpp's RunTool on the
// process's standard streams).
using ToolEntry = int (*)(const std::vector<std::string> &args);

struct ChildRequest {
  std::vector<std::string> args; // the sehost command the child runs
  double timeout_seconds = 0.0;  // 0: no limit; counted afresh from each line on the channel
  bool capture_output = true;    // false: the child shares this process's streams
  // Linux: SIGINT, SIGTERM and SIGHUP are passed on to the child, and this
  // process stays until the child has ended, so that it can remove what the
  // child left; ChildEnd::stop_signal then names the signal.
  bool outlive_interrupt = false;
};

struct ChildEnd {
  enum class Kind {
    Finished,  // returned from the command: `code` is its exit status
    Exited,    // ended the process itself (exit or _exit) with `code`
    Signalled, // Linux: killed by signal `code`
    Exception, // Windows: ended by the exception `code` (0xC0000005, ...)
    TimedOut,  // killed after the time limit
  };
  Kind kind = Kind::Finished;
  uint32_t code = 0;
  bool exit_called = false; // Exited through exit() (its atexit handlers ran), not _exit
  std::string entry;        // the module entry the child was in, empty when none
  std::string channel;      // everything the child wrote on its result channel
  std::string output;       // its standard output, when captured
  std::string errors;       // its standard error, when captured
  double seconds = 0.0;     // how long it ran
  int stop_signal = 0;      // the signal this process received and passed on, 0 when none

  // "crashed (SIGSEGV)", "called exit(0)", "did not return within 2 s", ...
  std::string Cause(double timeout_seconds) const;
  // The channel's complete lines, without their line ends; a line cut off by
  // the child's end is left out.
  std::vector<std::string> ChannelLines() const;
};

// The sehost executable that Windows starts for a child. sehost's main sets
// its own image (UseThisProgramForChildren); tests that drive the tool
// in-process name the real executable. Without one, no child starts.
void SetToolExecutable(const std::string &path);
void UseThisProgramForChildren();
// Whether RunChild can start a child here.
bool CanRunChildren();
void SetToolEntry(ToolEntry entry);

// Runs the request to its end; false with *error only when no child started.
bool RunChild(const ChildRequest &request, ChildEnd *end, std::string *error);

// --- the child's side -----------------------------------------------------

// True inside a child started by RunChild.
bool InChild();
// Writes one line (a newline is added) on the result channel; no-op outside a child.
void WriteToChannel(const std::string &line);
// The channel as a C runtime file descriptor, or -1 outside a child.
int ChannelFd();
// Names the module entry about to be entered (a static string), or null when
// the host's own code runs again. Cheap: one pointer copy into shared memory.
void EnterModule(const char *entry);
// The entry named last, empty when none (also outside a child).
std::string CurrentEntry();
// Marks the command as finished, so that a later exit is not the module's.
void MarkChildFinished();

// The internal command "__child CHANNEL SHARED COMMAND..." that a Windows
// child runs; answers the command's exit status.
int RunAsChild(const std::vector<std::string> &args);

// Name of a signal (SIGSEGV) or of a Windows exception code (access violation).
std::string SignalName(int signal);
std::string ExceptionName(uint32_t code);

} // namespace sehost
