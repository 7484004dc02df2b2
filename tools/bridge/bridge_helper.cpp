// se-bridge-helper DESCRIPTION PARENT_PID
// The 32-bit process in which a 64-bit bridge plugin runs its module, for
// every instance of the plugin in one host process (up to the group's
// slots). It maps the shared memory the plugin passes as file descriptor 3.
// Its main thread opens, resets and closes the slots' modules through the
// bridge engine, one command at a time; one thread per lane renders the
// blocks of the host calls made on that lane, in the scheduling class and
// priority of the host thread that made them. It ends soon after its parent
// does.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tools/bridge/bridge_engine.h"
#include "tools/bridge/helper_protocol.h"

namespace {

using sebridge::BridgeEngine;
using sebridge::HelperGroupShared;
using sebridge::HelperSlotShared;

constexpr int kSharedFd = 3;
constexpr int64_t kParentCheckNs = 500000000; // how often an idle helper looks for its parent
// A host that renders offline asks again within this of an answer; a live
// host that calls several instances on one thread asks for the next one
// within this too.
constexpr int64_t kSpinNs = 50000;

// Takes the host thread's class and priority when they change; a refusal
// (no right to real-time priority) goes back to the plugin, which reports it.
class Scheduling {
public:
  void Follow(HelperSlotShared &slot) {
    const int policy = slot.sched_policy, priority = slot.sched_priority;
    if (policy == policy_ && priority == priority_) {
      if (refused_ != 0) {
        slot.sched_refused.store(static_cast<uint32_t>(refused_), std::memory_order_release);
      }
      return;
    }
    policy_ = policy;
    priority_ = priority;
    struct sched_param param = {};
    param.sched_priority = priority;
    refused_ = sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
    slot.sched_refused.store(static_cast<uint32_t>(refused_), std::memory_order_release);
  }

private:
  int policy_ = SCHED_OTHER;
  int priority_ = 0;
  int refused_ = 0;
};

// The pace of a live host: the time between the first requests of its
// periods on a lane. While that stays steady, the lane's thread wakes a
// little before the next period is due and waits awake for its first
// request, so that the host thread's call does not wait for this thread's
// wake-up (which comes late on a busy machine). How early it wakes follows
// how it went: twice as early after a request that found it still asleep,
// a little later after one it waited long for. A host that calls at no
// steady pace is served as it comes.
class Rhythm {
public:
  static constexpr int64_t kMinEarlyNs = 20000;     // wakes at least this long before it is due
  static constexpr int64_t kMaxEarlyNs = 200000;    // and at most this long
  static constexpr int64_t kSpareNs = 20000;        // time awake before the request, aimed at
  static constexpr int64_t kLateNs = 150000;        // waits this long after it is due, at most
  static constexpr int64_t kMinPeriodNs = 600000;   // shorter periods: waiting awake costs too much
  static constexpr int64_t kMaxPeriodNs = 50000000; // longer ones: no live host

  // The first request after this thread slept came at `now`; `awake_since`
  // is when this thread woke ahead of it, or 0 when it was still asleep.
  void Began(int64_t now, int64_t awake_since) {
    if (steady_) {
      if (awake_since == 0) {
        early_ = std::min(2 * early_, kMaxEarlyNs);
      } else if (now - awake_since > kSpareNs) {
        early_ = std::max(early_ - (now - awake_since - kSpareNs) / 4, kMinEarlyNs);
      }
    }
    const int64_t period = begun_ != 0 ? now - begun_ : 0;
    const int64_t drift = period > last_period_ ? period - last_period_ : last_period_ - period;
    steady_ = period >= kMinPeriodNs && period <= kMaxPeriodNs && drift < period / 8;
    last_period_ = period;
    begun_ = now;
  }
  // No request came when it was due: the next one is waited for asleep.
  void Lost() { steady_ = false; }
  bool steady() const { return steady_; }
  int64_t wake_at() const { return begun_ + last_period_ - early_; }
  int64_t awake_for() const { return early_ + kLateNs; }

private:
  int64_t begun_ = 0;       // when the last period's first request came
  int64_t last_period_ = 0; // the time between the last two periods' first requests
  int64_t early_ = 100000;  // how long before the next one this thread wakes
  bool steady_ = false;
};

// Keeps a lane's thread off a CPU that stalls. A virtual machine's CPU now
// and then runs nothing, not even a real-time thread, for a millisecond or
// more (about once a second on some machines, one CPU at a time), and a
// thread on it misses the host's period. The kernel, which sees no stall,
// keeps waking the thread there. A wake-up ahead of a period that comes that
// late shows the stall: the thread then leaves that CPU for a while.
class StallAvoidance {
public:
  static constexpr int64_t kStallNs = 500000;        // a wake-up this late means a stalled CPU
  static constexpr int64_t kAvoidNs = 30000000000LL; // how long the thread keeps off it

  StallAvoidance() { sched_getaffinity(0, sizeof(free_), &free_); }

  // After sleeping until `due`, at `now`.
  void Woke(int64_t due, int64_t now) {
    if (avoided_ >= 0 && now >= until_ && sched_setaffinity(0, sizeof(free_), &free_) == 0) {
      avoided_ = -1;
    }
    const int cpu = sched_getcpu();
    if (now - due < kStallNs || cpu < 0 || cpu == avoided_) {
      return;
    }
    cpu_set_t others = free_;
    CPU_CLR(cpu, &others);
    if (CPU_COUNT(&others) != 0 && sched_setaffinity(0, sizeof(others), &others) == 0) {
      avoided_ = cpu;
      until_ = now + kAvoidNs;
    }
  }

private:
  cpu_set_t free_;   // the CPUs the thread started with
  int avoided_ = -1; // the CPU it keeps off, or -1
  int64_t until_ = 0;
};

// What the threads share: the mapping and each slot's engine and areas.
struct Group {
  HelperGroupShared *shared = nullptr;
  sebridge::HelperLayout layout; // read once from the header, checked, then never again
  sebridge::BridgeDescription description;
  std::string library;
  std::atomic<BridgeEngine *> engines[sebridge::kGroupSlots] = {};
  std::vector<const float *> inputs[sebridge::kGroupSlots];
  std::vector<float *> outputs[sebridge::kGroupSlots];
};

// Renders the requests of one lane. After pipelined requests it sleeps until
// the next one is handed over. For requests a host thread waits for, the
// spin after an answer waits for the
// next instance of a host that calls several one after another: a burst of
// requests as long as the last one ends the spinning, so that a live host's
// period wakes this thread once, and a host that asks back to back without
// end (offline) keeps it awake. Between the periods of a steady live host it
// wakes ahead of the next one (Rhythm).
void ServeLane(Group &group, uint32_t lane) {
  // Those wake-ups are timed to tens of microseconds: no timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  HelperGroupShared &h = *group.shared;
  const sebridge::HelperLayout &layout = group.layout;
  Scheduling scheduling;
  Rhythm rhythm;
  StallAvoidance stalls;
  uint32_t burst = 0, last_burst = 0; // requests served since this thread last slept
  int64_t awake_since = 0;            // when it woke ahead of a period, or 0
  while (true) {
    const uint32_t bell = h.bell[lane].load(std::memory_order_acquire);
    bool served = false, awaited = false; // awaited: a host thread waits for an answer
    for (uint32_t k = 0; k < layout.slots; ++k) {
      HelperSlotShared &slot = *sebridge::Slot(&h, layout, k);
      const uint32_t asked = slot.request.load(std::memory_order_acquire);
      BridgeEngine *engine = group.engines[k].load(std::memory_order_acquire);
      if (sebridge::LaneOf(asked) != lane || asked == slot.done.load(std::memory_order_acquire) ||
          !engine) {
        continue;
      }
      const bool waited_for = slot.pipelined == 0;
      if (burst == 0 && waited_for) {
        rhythm.Began(sebridge::MonotonicNs(), awake_since);
        awake_since = 0;
      }
      scheduling.Follow(slot);
      const uint32_t count = std::min(slot.count, layout.area_blocks);
      const uint32_t changes =
          std::min(slot.changes, static_cast<uint32_t>(sebridge::MaxChanges(layout)));
      engine->ProcessBlocksFrom(static_cast<int32_t>(count), sebridge::SlotChanges(&slot), changes,
                                group.inputs[k].data(), group.outputs[k].data());
      slot.done.store(asked, std::memory_order_release);
      sebridge::FutexWake(&slot.done);
      served = true;
      awaited = awaited || waited_for;
      ++burst;
    }
    if (served && !awaited) {
      // Pipelined requests only: nobody waits for the next answer, so this
      // thread sleeps until it is handed work.
      rhythm.Lost();
      burst = last_burst = 0;
      awake_since = 0;
      if (h.bell[lane].load(std::memory_order_acquire) == bell) {
        sebridge::FutexWait(&h.bell[lane], bell, -1);
      }
      continue;
    }
    if (served) {
      if (burst != last_burst && sebridge::SpinWhile(h.bell[lane], bell, kSpinNs)) {
        continue;
      }
      if (h.bell[lane].load(std::memory_order_acquire) != bell) {
        continue;
      }
    }
    if (burst != 0) {
      last_burst = burst;
      burst = 0;
    }
    if (rhythm.steady()) {
      const int64_t due = rhythm.wake_at();
      const int64_t left = due - sebridge::MonotonicNs();
      if (left > 0) {
        sebridge::FutexWait(&h.bell[lane], bell, left);
        stalls.Woke(due, sebridge::MonotonicNs());
      }
      if (h.bell[lane].load(std::memory_order_acquire) != bell) {
        continue; // the request came first
      }
      // Yields while it waits, so that a host thread of its priority that
      // the kernel puts on this CPU is not held up.
      awake_since = sebridge::MonotonicNs();
      if (sebridge::YieldWhile(h.bell[lane], bell, rhythm.awake_for())) {
        continue;
      }
      awake_since = 0;
      rhythm.Lost();
    }
    sebridge::FutexWait(&h.bell[lane], bell, -1);
  }
}

// Opens a slot's module at the slot's rate, if it fits the slot.
bool Open(Group &group, uint32_t k) {
  const sebridge::HelperLayout &h = group.layout;
  HelperSlotShared &slot = *sebridge::Slot(group.shared, h, k);
  std::string error;
  std::unique_ptr<BridgeEngine> engine =
      BridgeEngine::Create(group.description, group.library, sebridge::SlotRate(slot), &error);
  if (engine && (static_cast<uint32_t>(engine->block()) != h.block ||
                 static_cast<uint32_t>(engine->area_blocks()) != h.area_blocks ||
                 static_cast<uint32_t>(engine->audio_inputs()) != h.inputs ||
                 static_cast<uint32_t>(engine->audio_outputs()) != h.outputs ||
                 static_cast<uint32_t>(engine->controls()) != h.controls)) {
    engine.reset();
    error = "the plugin's shared memory does not fit its module";
  }
  if (!engine) {
    fprintf(stderr, "se-bridge-helper: %s\n", error.c_str());
    return false;
  }
  // A request left over from before the slot was opened is not rendered.
  slot.done.store(slot.request.load(std::memory_order_acquire), std::memory_order_release);
  delete group.engines[k].exchange(engine.release(), std::memory_order_acq_rel);
  return true;
}

// Serves one control command; false when the helper should end.
bool Serve(Group &group, uint32_t command, uint32_t k, bool *failed) {
  *failed = false;
  if (k >= group.layout.slots) {
    *failed = true;
    return true;
  }
  switch (command) {
  case sebridge::kCommandOpen:
    *failed = !Open(group, k);
    return true;
  case sebridge::kCommandReset: {
    BridgeEngine *engine = group.engines[k].load();
    std::string error;
    if (engine && !engine->Reset(&error)) {
      fprintf(stderr, "se-bridge-helper: %s\n", error.c_str());
      return false; // the plugin sees the helper end and starts a new one
    }
    *failed = !engine;
    return true;
  }
  case sebridge::kCommandClose:
    delete group.engines[k].exchange(nullptr, std::memory_order_acq_rel);
    return true;
  default:
    *failed = true;
    return true;
  }
}

int Fail(const char *what) {
  fprintf(stderr, "se-bridge-helper: %s\n", what);
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    return Fail("usage: se-bridge-helper DESCRIPTION PARENT_PID");
  }
  const pid_t parent = static_cast<pid_t>(atol(argv[2]));
  // No parent-death signal: it follows the thread that started the helper,
  // and hosts create plugins on threads that end. The idle loop polls instead.
  if (getppid() != parent) {
    return Fail("the plugin is gone");
  }
  struct stat info;
  if (fstat(kSharedFd, &info) != 0 ||
      info.st_size < static_cast<off_t>(sizeof(HelperGroupShared))) {
    return Fail("no shared memory on descriptor 3");
  }
  void *mapping = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, kSharedFd, 0);
  if (mapping == MAP_FAILED) {
    return Fail("cannot map the shared memory");
  }
  close(kSharedFd);
  // Descriptors the host left inheritable (pipes among them) stay the host's:
  // a helper holding a pipe's end would keep its reader waiting.
  close_range(kSharedFd + 1, ~0U, 0);
  static Group group;
  group.shared = static_cast<HelperGroupShared *>(mapping);
  HelperGroupShared &h = *group.shared;
  group.layout = sebridge::LayoutOf(h);
  const sebridge::HelperLayout &layout = group.layout;
  std::string error;
  const bool fits =
      h.magic == sebridge::kHelperMagic && layout.slots >= 1 &&
      layout.slots <= sebridge::kGroupSlots && h.lanes == sebridge::kGroupLanes &&
      layout.inputs <= sebridge::kMaxAudioPorts && layout.outputs <= sebridge::kMaxAudioPorts &&
      layout.slot_bytes == sebridge::SlotBytes(layout.block, layout.area_blocks, layout.inputs,
                                               layout.outputs, layout.controls) &&
      sebridge::GroupBytes(layout.slot_bytes, layout.slots) <= static_cast<size_t>(info.st_size) &&
      sebridge::ReadDescriptionFile(argv[1], &group.description, &error);
  if (!fits) {
    h.ready.store(2, std::memory_order_release);
    sebridge::FutexWake(&h.ready);
    return Fail(error.empty() ? "the plugin's shared memory does not fit this helper"
                              : error.c_str());
  }
  group.library = sebridge::BesideDescription(argv[1], group.description.library);
  for (uint32_t k = 0; k < layout.slots; ++k) {
    HelperSlotShared *slot = sebridge::Slot(&h, layout, k);
    float *floats = sebridge::SlotFloats(layout, slot);
    for (uint32_t p = 0; p < layout.inputs; ++p) {
      group.inputs[k].push_back(floats + sebridge::InputOffset(layout, p));
    }
    for (uint32_t p = 0; p < layout.outputs; ++p) {
      group.outputs[k].push_back(floats + sebridge::OutputOffset(layout, p));
    }
  }
  // The helper starts in the class of the thread that made the first
  // instance; its threads take the classes of the threads that call.
  struct sched_param normal = {};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  for (uint32_t lane = 0; lane < sebridge::kGroupLanes; ++lane) {
    std::thread(ServeLane, std::ref(group), lane).detach();
  }
  uint32_t last = h.control_request.load(std::memory_order_acquire);
  h.control_done.store(last, std::memory_order_release);
  h.ready.store(1, std::memory_order_release);
  sebridge::FutexWake(&h.ready);
  while (true) {
    const uint32_t asked = h.control_request.load(std::memory_order_acquire);
    if (asked == last) {
      if (!sebridge::FutexWait(&h.control_request, last, kParentCheckNs) && getppid() != parent) {
        _exit(0); // the lanes' threads may be rendering: no destructors
      }
      continue;
    }
    bool failed = false;
    if (!Serve(group, h.control_command, h.control_slot, &failed)) {
      _exit(1);
    }
    h.control_failed.store(failed ? 1u : 0u, std::memory_order_release);
    last = asked;
    h.control_done.store(asked, std::memory_order_release);
    sebridge::FutexWake(&h.control_done);
  }
}
