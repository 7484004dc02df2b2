#if !defined(_WIN32)

#include "tools/sehost/sandbox/stop_signals.h"

#include <errno.h>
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

// Set when this process goes on after a pause.
volatile sig_atomic_t g_resumed = 0;

// Sends `signal_number` to the child's group, or to the child alone when the
// group is gone.
void SendToChild(int signal_number) {
  if (g_stoppable_child > 0 && kill(-g_stoppable_child, signal_number) != 0) {
    kill(g_stoppable_child, signal_number);
  }
}

void PassStopOn(int signal_number) {
  if (g_stop_signal == 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    g_stop_time = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    g_stop_signal = signal_number;
  }
  SendToChild(signal_number); // its group: the processes the job started get it too
}

// Job control (Ctrl-Z): the child's group stops with this process and goes on
// with it. The pause itself is the signal's default action, raised again, so
// that a process group no one could continue is not stopped, as the kernel
// decides for it.
void PauseWithChild(int signal_number) {
  const int saved_errno = errno;
  SendToChild(SIGSTOP);
  struct sigaction ours;
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signal_number, &stop, &ours);
  sigset_t pause_only;
  sigemptyset(&pause_only);
  sigaddset(&pause_only, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &pause_only, nullptr); // stops here until SIGCONT
  sigprocmask(SIG_BLOCK, &pause_only, nullptr);
  sigaction(signal_number, &ours, nullptr);
  SendToChild(SIGCONT);
  g_resumed = 1;
  errno = saved_errno;
}

// However this process was paused (SIGSTOP cannot be caught), its child goes
// on with it, and the time a job has is counted afresh.
void GoOnWithChild(int) {
  const int saved_errno = errno;
  SendToChild(SIGCONT);
  g_resumed = 1;
  errno = saved_errno;
}

void Install(int signal_number, void (*handler)(int), struct sigaction *previous) {
  struct sigaction ours;
  memset(&ours, 0, sizeof ours);
  ours.sa_handler = handler;
  sigemptyset(&ours.sa_mask);
  sigaction(signal_number, nullptr, previous);
  if (previous->sa_handler != SIG_IGN) {
    sigaction(signal_number, &ours, nullptr);
  }
}

} // namespace

StopSignalPassOn::StopSignalPassOn() {
  g_stop_signal = 0;
  g_stoppable_child = 0;
  g_resumed = 0;
  for (int i = 0; i < kStopSignalCount; ++i) {
    Install(kStopSignals[i], PassStopOn, &previous_[i]);
  }
  Install(SIGTSTP, PauseWithChild, &previous_pause_);
  Install(SIGCONT, GoOnWithChild, &previous_continue_);
  installed_ = true;
}

void StopSignalPassOn::Restore() {
  if (!installed_) {
    return;
  }
  for (int i = 0; i < kStopSignalCount; ++i) {
    sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  sigaction(SIGTSTP, &previous_pause_, nullptr);
  sigaction(SIGCONT, &previous_continue_, nullptr);
  installed_ = false;
  g_stoppable_child = 0;
}

void StopSignalPassOn::PassTo(pid_t pid) {
  g_stoppable_child = pid;
  if (g_stop_signal != 0) { // arrived while the child was being made
    PassStopOn(g_stop_signal);
  }
}

bool StopSignalPassOn::TakeResumed() {
  const bool resumed = g_resumed != 0;
  g_resumed = 0;
  return resumed;
}

int StopSignalPassOn::Received() const { return static_cast<int>(g_stop_signal); }

std::chrono::steady_clock::time_point StopSignalPassOn::ReceivedAt() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_stop_time));
}

} // namespace child
} // namespace sehost

#endif
