// The bridge as a live host drives it: a host thread that sleeps to the
// wall clock and, once per period of 64 frames, makes one run() call of
// every instance, in turn; SCHED_FIFO when the system allows it. Each call
// is timed, and a period whose calls end after the next period begins is an
// overrun. The floor is the same pacing over a plain futex ping-pong with
// one partner process per instance.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace sebench {

struct LiveFigures {
  double mean_us = 0.0; // per call
  double p99_us = 0.0;
  double max_us = 0.0;
  int64_t periods = 0;
  int64_t overruns = 0;
};

// The host thread's scheduling for the paced runs: SCHED_FIFO at
// `priority` when allowed, else normal. Returns a text saying which.
std::string TakeLivePriority(int priority);

// Calls calls[k]() for every k once per period, `periods` times, after a
// few periods of warming up.
LiveFigures RunPaced(const std::vector<std::function<void()>> &calls, double period_s,
                     int64_t periods);

// What the machine does to any real-time thread: one thread bound to each
// CPU, at the calling thread's scheduling, sleeps to the clock once per
// period for `seconds`; a wake-up a whole period late would overrun a live
// host's period whatever runs on that CPU.
struct CpuStalls {
  int cpus = 0;
  int64_t wakes = 0;      // of all the threads
  int64_t late_wakes = 0; // a period late or more
  int stalled_cpus = 0;   // CPUs with such a wake-up
  double worst_us = 0.0;  // the latest wake-up
  int worst_cpu = -1;
};
CpuStalls ProbeCpuStalls(double period_s, double seconds);

// `partners` processes that answer a futex wake with a futex wake, at the
// host thread's scheduling; one round trip per call.
class FutexPartners {
public:
  explicit FutexPartners(int partners);
  ~FutexPartners();
  std::vector<std::function<void()>> Calls();

private:
  struct Pair;
  Pair *pairs_ = nullptr;
  std::vector<int> pids_;
};

} // namespace sebench
