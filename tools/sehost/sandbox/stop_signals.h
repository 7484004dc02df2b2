// Linux: while a child runs, every signal that asks a process to stop
// (kStopSignals) and reaches the parent is passed on to the child's group,
// and the parent stays until the child has ended, so that it can clean up
// before it ends by the same signal. A child that has not ended by the signal
// within a short grace (it blocks or ignores it, or stopped itself) is killed
// with its group and all below the parent. A signal the caller set to be ignored (nohup, a
// script's background job) stays ignored, in the parent and in the child.
// A pause (Ctrl-Z) pauses the child's group with the parent, and the child goes
// on when the parent does.
// Internal to sandbox/.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace sehost {
namespace child {

// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGXCPU, SIGPIPE.
constexpr int kStopSignalCount = 11;
extern const int kStopSignals[kStopSignalCount];

class StopSignalPassOn {
public:
  // Installs the handlers; before the fork, so that no stop signal finds the
  // parent without its child.
  StopSignalPassOn();
  // Restores the handlers the process had (the parent once the child has
  // ended, the child right after the fork).
  void Restore();
  // The parent, after the fork: the signal goes to `pid` from now on, and a
  // signal that arrived while the child was being made goes to it at once.
  void PassTo(pid_t pid);
  // Whether this process went on after a pause (job control's SIGTSTP, or
  // SIGSTOP) since the last call; the child's group was paused and went on
  // with it.
  bool TakeResumed();
  // The signal received and passed on, 0 when none.
  int Received() const;
  // When the signal came (the steady clock); with Received() only.
  std::chrono::steady_clock::time_point ReceivedAt() const;

private:
  bool installed_ = false;
  struct sigaction previous_[kStopSignalCount];
  struct sigaction previous_pause_;
  struct sigaction previous_continue_;
};

} // namespace child
} // namespace sehost
