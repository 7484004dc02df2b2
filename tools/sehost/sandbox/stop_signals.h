// Linux: the stop signals (SIGINT, SIGTERM, SIGHUP) that reach the parent
// while a child runs are passed on to the child, and the parent stays until
// the child has ended. Internal to sandbox/.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace sehost {
namespace child {

class StopSignalPassOn {
public:
  // Installs the handlers (before the fork, so that no stop signal finds the
  // parent without its child) when `active`; otherwise does nothing.
  explicit StopSignalPassOn(bool active);
  // Restores the handlers the process had (the parent once the child has
  // ended, the child right after the fork).
  void Restore();
  // The parent, after the fork: the signal goes to `pid` from now on, and a
  // signal that arrived while the child was being made goes to it at once.
  void PassTo(pid_t pid);
  // The signal received and passed on, 0 when none.
  int Received() const;

private:
  static constexpr int kCount = 3;
  bool active_;
  bool installed_ = false;
  struct sigaction previous_[kCount];
};

} // namespace child
} // namespace sehost
