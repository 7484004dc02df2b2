#include "tools/sehost/files/cleanup.h"

#include <signal.h>
#include <string.h>

#include "tools/sehost/files/writer.h"

namespace sehost {

namespace {

volatile sig_atomic_t g_interrupted = 0;

#if defined(_WIN32)
// Windows runs a Ctrl-C handler on a thread of its own while the main thread
// still holds the temporary file open, and an open file cannot be removed
// there: the run is asked to stop, and its writer discards the file.
void OnInterrupt(int signal_number) {
  g_interrupted = 1;
  signal(signal_number, OnInterrupt);
}
#endif

void OnSignal(int signal_number) {
  DiscardAllTemps();
  // Default action from here on: the process ends as the signal means.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

} // namespace

void DiscardAllTemps() { DiscardUnfinishedResults(); }

bool Interrupted() { return g_interrupted != 0; }

void InstallTempCleanup() {
#if defined(_WIN32)
  signal(SIGINT, OnInterrupt);
  signal(SIGBREAK, OnInterrupt);
  const int kSignals[] = {SIGTERM, SIGSEGV, SIGFPE, SIGILL, SIGABRT};
  for (int s : kSignals) {
    signal(s, OnSignal);
  }
#else
  // Every signal that ends a process by default, from outside or by a fault;
  // one the caller set to be ignored (nohup) stays ignored.
  const int kSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                          SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE, SIGSEGV,
                          SIGBUS,  SIGFPE,    SIGILL,  SIGABRT, SIGTRAP, SIGSYS};
  for (int s : kSignals) {
    struct sigaction current;
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(s, &action, nullptr);
  }
#endif
}

} // namespace sehost
