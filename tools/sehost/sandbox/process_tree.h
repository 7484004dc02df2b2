// Linux: the processes a child starts (a daemon's double fork, a shell's
// "cmd &", a setsid) stay sehost's. sehost is a subreaper, so that every one
// whose parent ends is handed to sehost rather than to init; once the child
// has ended, each process below sehost that started after the child is the
// job's, and is ended with it. Internal to sandbox/.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

namespace sehost {
namespace child {

// Makes this process the one that orphans below it are handed to.
void BecomeSubreaper();

// When the process started (clock ticks since boot), 0 when it is gone.
unsigned long long StartTime(pid_t pid);

// Ends every process below this one that started at `since` or later,
// except `child` (the job's own process, reaped by the caller), and reaps
// those that become this process's own. Answers how many were still running.
int EndLeftProcesses(pid_t child, unsigned long long since);

} // namespace child
} // namespace sehost

#endif
