/*
 * Runs callbacks at fixed deadlines on the monotonic clock, times them, and supplies two
 * yardsticks: how late each allowed CPU wakes a thread, and child processes that answer a futex at
 * once. TakeLivePriority has to come first, because the CPU probe and the partner processes copy
 * the calling thread's policy and priority. RunPaced takes a list of callbacks, which may come
 * from FutexPartners::Calls(), and reduces their durations to figures. The partners share one
 * mapping with their parent and loop until the destructor kills them.
 */
#include "bridge/live_paced.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tools/bridge/helper_protocol.h"

namespace sebench {

namespace {

constexpr int64_t kWarmUpPeriods = 50;

int64_t Now() { return sebridge::MonotonicNs(); }

// The deadline is absolute, so a sleep interrupted by a signal restarts with the same value and
// does not run longer.
void SleepUntil(int64_t ns) {
  struct timespec until;
  until.tv_sec = static_cast<time_t>(ns / 1000000000);
  until.tv_nsec = static_cast<long>(ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

} // namespace

CpuStalls ProbeCpuStalls(double period_s, double seconds) {
  const int64_t period_ns = static_cast<int64_t>(period_s * 1e9);
  const int64_t periods = static_cast<int64_t>(seconds / period_s);
  int policy = SCHED_OTHER;
  struct sched_param param = {};
  pthread_getschedparam(pthread_self(), &policy, &param);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  struct PerCpu {
    int cpu;
    int64_t late = 0, worst_ns = 0;
  };
  std::vector<PerCpu> per_cpu;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      per_cpu.push_back(PerCpu{cpu});
    }
  }
  std::vector<std::thread> threads;
  // All threads share one start, a period ahead to leave time for creating and binding them. Each
  // writes only its own PerCpu, which is read after the joins.
  const int64_t start = Now() + period_ns;
  for (PerCpu &c : per_cpu) {
    threads.emplace_back([&c, start, period_ns, periods, policy, param] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c.cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
      pthread_setschedparam(pthread_self(), policy, &param);
      for (int64_t p = 0; p < periods; ++p) {
        const int64_t due = start + p * period_ns;
        SleepUntil(due);
        const int64_t late = Now() - due;
        // At 64 frames and 44100 Hz a period is 1451247 ns: a wake-up 1.5 ms late counts here, one
        // 1.4 ms late can only raise worst_ns.
        c.late += late >= period_ns;
        c.worst_ns = std::max(c.worst_ns, late);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  CpuStalls s;
  s.cpus = static_cast<int>(per_cpu.size());
  s.wakes = periods * s.cpus;
  for (const PerCpu &c : per_cpu) {
    s.late_wakes += c.late;
    s.stalled_cpus += c.late != 0;
    if (static_cast<double>(c.worst_ns) / 1000.0 > s.worst_us) {
      s.worst_us = static_cast<double>(c.worst_ns) / 1000.0;
      s.worst_cpu = c.cpu;
    }
  }
  return s;
}

std::string TakeLivePriority(int priority) {
  struct sched_param param = {};
  param.sched_priority = priority;
  const int failed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (failed != 0) {
    return std::string("normal priority (SCHED_FIFO refused: ") + strerror(failed) + ")";
  }
  return "SCHED_FIFO " + std::to_string(priority);
}

LiveFigures RunPaced(const std::vector<std::function<void()>> &calls, double period_s,
                     int64_t periods) {
  const int64_t period_ns = static_cast<int64_t>(period_s * 1e9);
  std::vector<double> durations;
  durations.reserve(static_cast<size_t>(periods) * calls.size());
  LiveFigures f;
  int64_t start = Now() + period_ns;
  // Deadlines advance by a fixed period, so they do not drift; after an overrun the next sleep
  // returns at once and the run catches up. Negative p are warm-up periods, called but not
  // recorded.
  for (int64_t p = -kWarmUpPeriods; p < periods; ++p, start += period_ns) {
    SleepUntil(start);
    for (const std::function<void()> &call : calls) {
      const int64_t before = Now();
      call();
      if (p >= 0) {
        durations.push_back(static_cast<double>(Now() - before) / 1000.0);
      }
    }
    if (p >= 0) {
      ++f.periods;
      f.overruns += Now() > start + period_ns;
    }
  }
  if (durations.empty()) {
    return f;
  }
  double sum = 0.0;
  for (double d : durations) {
    sum += d;
  }
  f.mean_us = sum / static_cast<double>(durations.size());
  std::sort(durations.begin(), durations.end());
  // With 2000 durations this is index 1980, which leaves 19 entries above it.
  f.p99_us = durations[std::min(durations.size() - 1, durations.size() * 99 / 100)];
  f.max_us = durations.back();
  return f;
}

struct FutexPartners::Pair {
  std::atomic<uint32_t> request;
  std::atomic<uint32_t> done;
  uint32_t pad[14]; // a cache line each
};

FutexPartners::FutexPartners(int partners) {
  // The mapping must be shared: with a private one, each side would write to its own copy after
  // fork and never see the other's counter.
  void *memory = mmap(nullptr, sizeof(Pair) * static_cast<size_t>(partners), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  pairs_ = static_cast<Pair *>(memory);
  struct sched_param param = {};
  int policy = SCHED_OTHER;
  pthread_getschedparam(pthread_self(), &policy, &param);
  for (int k = 0; k < partners; ++k) {
    Pair &pair = pairs_[k];
    pair.request.store(0);
    pair.done.store(0);
    const pid_t pid = fork();
    if (pid == 0) {
      // The partner's one thread, at the scheduling a bridge helper takes.
      sched_setscheduler(0, policy, &param);
      uint32_t last = 0;
      while (true) {
        const uint32_t asked = pair.request.load(std::memory_order_acquire);
        if (asked == last) {
          // The wait is given the value just seen, so a request stored between the load and the
          // wait makes it return instead of being missed.
          sebridge::FutexWait(&pair.request, last, -1);
          continue;
        }
        last = asked;
        pair.done.store(asked, std::memory_order_release);
        sebridge::FutexWake(&pair.done);
      }
    }
    pids_.push_back(pid);
  }
}

FutexPartners::~FutexPartners() {
  for (int pid : pids_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  munmap(pairs_, sizeof(Pair) * pids_.size());
}

std::vector<std::function<void()>> FutexPartners::Calls() {
  std::vector<std::function<void()>> calls;
  for (size_t k = 0; k < pids_.size(); ++k) {
    // The callback keeps a bare pointer into the mapping, so it must not outlive this
    // FutexPartners.
    Pair *pair = &pairs_[k];
    calls.push_back([pair] {
      // Only this side writes request, so a relaxed load is enough. The counters are compared for
      // equality only, so wrapping past 32 bits does no harm.
      const uint32_t asked = pair->request.load(std::memory_order_relaxed) + 1;
      pair->request.store(asked, std::memory_order_release);
      sebridge::FutexWake(&pair->request);
      uint32_t done;
      while ((done = pair->done.load(std::memory_order_acquire)) != asked) {
        sebridge::FutexWait(&pair->done, done, -1);
      }
    });
  }
  return calls;
}

} // namespace sebench
