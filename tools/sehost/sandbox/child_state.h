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

// Memory the parent and the child share: the entry the child is in.
struct SharedState {
  char entry[56];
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
void Attach(SharedState *shared, Channel channel, int channel_fd);
Channel OwnChannel();

// The entry, finished and exit flags the child left in *shared.
void ReadShared(const SharedState &shared, ChildEnd *end);

ToolEntry Entry();
const std::string &Executable();

// Appends to *text, keeping only the last megabyte of a child that prints without end.
void Keep(std::string *text, const char *bytes, size_t count);
double Since(std::chrono::steady_clock::time_point start);

} // namespace child
} // namespace sehost
