// The state a child process and its parent share, and this process's side of
// the channel. Internal to sandbox/.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

#include "tools/sehost/sandbox/child_process.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sehost {
namespace child {

// Memory the parent and the child share: the entry the child is in, whose
// code runs there and where in the command's work.
struct SharedState {
  char entry[56];
  char parties[kMaxModuleParties][320]; // registered once each
  volatile int32_t party;               // the one named, -1 for none
  char place[64];
  volatile int64_t place_number; // follows the place's text when not negative
  volatile uint32_t finished;    // the command returned; what follows is the host's teardown
  volatile uint32_t exit_called; // exit() ran its handlers
};

#if defined(_WIN32)
using Channel = HANDLE;
#else
using Channel = int;
#endif

// Called in the child once its streams and channel are set up: from here on
// the shared state tells the parent where the child is.
void Attach(SharedState *shared, Channel channel);
Channel OwnChannel();
// Runs what SetStopCleanup named, if anything.
void RunStopCleanup();

// The entry, finished and exit flags the child left in *shared.
void ReadShared(const SharedState &shared, ChildEnd *end);

// The job of that name, or null.
const ChildJob *FindJob(const std::string &name);
const std::string &Executable();
// Writes all bytes on the child's channel (child_posix.cpp, child_windows.cpp).
bool WriteChannel(const std::string &bytes);
// Runs the job in the child. An exception out of it (the module threw
// through the host's code) is sent to the parent and ends the child, never
// unwinds into the parent's code that the child's copy of the stack holds.
// Then marks the end as the job's own, with the streams flushed.
int RunJobInChild(const ChildJob &job, const std::vector<std::string> &args);

// Appends to *text, keeping only the last megabyte of a child that prints without end.
void Keep(std::string *text, const char *bytes, size_t count);
double Since(std::chrono::steady_clock::time_point start);

} // namespace child
} // namespace sehost
