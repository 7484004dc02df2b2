// Linux: the processes a child starts (a daemon's double fork, a shell's
// "cmd &", a setsid) stay sehost's. sehost is a subreaper, so that every one
// whose parent ends is handed to sehost rather than to init; once the child
// has ended, each process below sehost that started after the child is the
// job's, and is ended with it: every one is stopped first (SIGSTOP, walk
// after walk until no walk finds one running), then killed and reaped, so
// that a process that forks without pause cannot outrun the end. Internal to
// sandbox/.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

namespace sehost {
namespace child {

// Makes this process the one that orphans below it are handed to.
void BecomeSubreaper();

// When the process started (clock ticks since boot), 0 when it is gone.
unsigned long long StartTime(pid_t pid);

struct LeftProcesses {
  int ended = 0;     // still running at the child's end, and ended
  int not_ended = 0; // still running after every try (each phase is bounded, 1 s)
};

// Ends every process below this one that started at `since` or later,
// except `child` (the job's own process, reaped by the caller), and reaps
// those that become this process's own.
LeftProcesses EndLeftProcesses(pid_t child, unsigned long long since);

} // namespace child
} // namespace sehost

#endif
