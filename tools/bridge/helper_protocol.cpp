#include "tools/bridge/helper_protocol.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace sebridge {

bool FutexWait(std::atomic<uint32_t> *word, uint32_t expected, int64_t timeout_ns) {
  struct timespec timeout;
  timeout.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
  timeout.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
  // Returns at once when the word no longer holds `expected`.
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, expected,
                 timeout_ns >= 0 ? &timeout : nullptr, nullptr, 0) == 0;
}

void FutexWake(std::atomic<uint32_t> *word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

namespace {

// Polls `word` until it leaves `current` or `spin_ns` pass; yields the CPU to
// threads of the same priority between rounds when `yield` is set.
bool PollWhile(const std::atomic<uint32_t> &word, uint32_t current, int64_t spin_ns, bool yield) {
  const int64_t until = MonotonicNs() + spin_ns;
  do {
    for (int i = 0; i < 64; ++i) {
      if (word.load(std::memory_order_acquire) != current) {
        return true;
      }
#if defined(__i386__) || defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    if (yield) {
      sched_yield();
    }
  } while (MonotonicNs() < until);
  return word.load(std::memory_order_acquire) != current;
}

} // namespace

bool SpinWhile(const std::atomic<uint32_t> &word, uint32_t current, int64_t spin_ns) {
  return PollWhile(word, current, spin_ns, false);
}

bool YieldWhile(const std::atomic<uint32_t> &word, uint32_t current, int64_t spin_ns) {
  return PollWhile(word, current, spin_ns, true);
}

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace sebridge
