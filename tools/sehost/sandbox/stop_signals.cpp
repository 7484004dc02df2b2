#if !defined(_WIN32)

#include "tools/sehost/sandbox/stop_signals.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

namespace sehost {
namespace child {

const int kStopSignals[kStopSignalCount] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                            SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE};

namespace {

// The child that a stop signal to this process is passed on to.
volatile pid_t g_stoppable_child = 0;
volatile sig_atomic_t g_stop_signal = 0;
// When it came, in nanoseconds of the steady clock (CLOCK_MONOTONIC).
volatile int64_t g_stop_time = 0;

void PassStopOn(int signal_number) {
  if (g_stop_signal == 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    g_stop_time = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    g_stop_signal = signal_number;
  }
  // The child's group: the processes the job started get it too.
  if (g_stoppable_child > 0 && kill(-g_stoppable_child, signal_number) != 0) {
    kill(g_stoppable_child, signal_number);
  }
}

} // namespace

StopSignalPassOn::StopSignalPassOn() {
  g_stop_signal = 0;
  g_stoppable_child = 0;
  struct sigaction pass_on;
  memset(&pass_on, 0, sizeof pass_on);
  pass_on.sa_handler = PassStopOn;
  sigemptyset(&pass_on.sa_mask);
  for (int i = 0; i < kStopSignalCount; ++i) {
    sigaction(kStopSignals[i], nullptr, &previous_[i]);
    if (previous_[i].sa_handler != SIG_IGN) {
      sigaction(kStopSignals[i], &pass_on, nullptr);
    }
  }
  installed_ = true;
}

void StopSignalPassOn::Restore() {
  if (!installed_) {
    return;
  }
  for (int i = 0; i < kStopSignalCount; ++i) {
    sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  installed_ = false;
  g_stoppable_child = 0;
}

void StopSignalPassOn::PassTo(pid_t pid) {
  g_stoppable_child = pid;
  if (g_stop_signal != 0) { // arrived while the child was being made
    PassStopOn(g_stop_signal);
  }
}

int StopSignalPassOn::Received() const { return static_cast<int>(g_stop_signal); }

std::chrono::steady_clock::time_point StopSignalPassOn::ReceivedAt() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_stop_time));
}

} // namespace child
} // namespace sehost

#endif
