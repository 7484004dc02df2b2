#if !defined(_WIN32)

#include "tools/sehost/sandbox/stop_signals.h"

#include <string.h>

namespace sehost {
namespace child {

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The child that a stop signal to this process is passed on to.
volatile pid_t g_stoppable_child = 0;
volatile sig_atomic_t g_stop_signal = 0;

void PassStopOn(int signal_number) {
  g_stop_signal = signal_number;
  if (g_stoppable_child > 0) {
    kill(g_stoppable_child, signal_number);
  }
}

} // namespace

StopSignalPassOn::StopSignalPassOn(bool active) : active_(active) {
  static_assert(sizeof kStopSignals / sizeof kStopSignals[0] == kCount, "one slot per signal");
  if (!active_) {
    return;
  }
  g_stop_signal = 0;
  g_stoppable_child = 0;
  struct sigaction pass_on;
  memset(&pass_on, 0, sizeof pass_on);
  pass_on.sa_handler = PassStopOn;
  sigemptyset(&pass_on.sa_mask);
  for (int i = 0; i < kCount; ++i) {
    sigaction(kStopSignals[i], &pass_on, &previous_[i]);
  }
  installed_ = true;
}

void StopSignalPassOn::Restore() {
  if (!installed_) {
    return;
  }
  for (int i = 0; i < kCount; ++i) {
    sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  installed_ = false;
  g_stoppable_child = 0;
}

void StopSignalPassOn::PassTo(pid_t pid) {
  if (!active_) {
    return;
  }
  g_stoppable_child = pid;
  if (g_stop_signal != 0) { // arrived while the child was being made
    kill(pid, g_stop_signal);
  }
}

int StopSignalPassOn::Received() const { return active_ ? static_cast<int>(g_stop_signal) : 0; }

} // namespace child
} // namespace sehost

#endif
