// se-bridge-helper DESCRIPTION RATE PARENT_PID
// The 32-bit process in which a 64-bit bridge plugin runs its module. It
// maps the shared memory the plugin passes as file descriptor 3, opens the
// module through the bridge engine and then, each time the plugin asks,
// renders the blocks of one host call (or opens the module afresh), in the
// scheduling class and priority of the host thread that asked. It ends soon
// after its parent does.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tools/bridge/bridge_engine.h"
#include "tools/bridge/helper_protocol.h"

namespace {

constexpr int kSharedFd = 3;
constexpr int64_t kParentCheckNs = 500000000; // how often an idle helper looks for its parent
// A host that renders offline asks again within this of an answer; a live
// host asks once per period, long after it.
constexpr int64_t kSpinNs = 50000;

// Takes the host thread's class and priority when they change; a refusal
// (no right to real-time priority) goes back to the plugin, which reports it.
class Scheduling {
public:
  void Follow(sebridge::HelperShared &shared) {
    const int policy = shared.sched_policy, priority = shared.sched_priority;
    if (policy == policy_ && priority == priority_) {
      return;
    }
    policy_ = policy;
    priority_ = priority;
    struct sched_param param = {};
    param.sched_priority = priority;
    const int refused = sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
    shared.sched_refused.store(static_cast<uint32_t>(refused), std::memory_order_release);
  }

private:
  int policy_ = SCHED_OTHER;
  int priority_ = 0;
};

int Fail(const char *what, const std::string &detail) {
  fprintf(stderr, "se-bridge-helper: %s%s\n", what, detail.c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    return Fail("usage: se-bridge-helper DESCRIPTION RATE PARENT_PID", "");
  }
  const pid_t parent = static_cast<pid_t>(atol(argv[3]));
  // No parent-death signal: it follows the thread that started the helper,
  // and hosts create plugins on threads that end. The idle loop polls instead.
  if (getppid() != parent) {
    return Fail("the plugin is gone", "");
  }
  struct stat info;
  if (fstat(kSharedFd, &info) != 0 ||
      info.st_size < static_cast<off_t>(sizeof(sebridge::HelperShared))) {
    return Fail("no shared memory on descriptor 3", "");
  }
  void *mapping = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, kSharedFd, 0);
  if (mapping == MAP_FAILED) {
    return Fail("cannot map the shared memory", "");
  }
  close(kSharedFd);
  // Descriptors the host left inheritable (pipes among them) stay the host's:
  // a helper holding a pipe's end would keep its reader waiting.
  close_range(kSharedFd + 1, ~0U, 0);
  auto *shared = static_cast<sebridge::HelperShared *>(mapping);
  sebridge::BridgeDescription description;
  std::string error;
  std::unique_ptr<sebridge::BridgeEngine> engine;
  if (shared->magic == sebridge::kHelperMagic &&
      sebridge::ReadDescriptionFile(argv[1], &description, &error)) {
    engine = sebridge::BridgeEngine::Create(
        description, sebridge::BesideDescription(argv[1], description.library), atof(argv[2]),
        &error);
  }
  const bool fits =
      engine && static_cast<uint32_t>(engine->block()) == shared->block &&
      static_cast<uint32_t>(engine->area_blocks()) == shared->area_blocks &&
      static_cast<uint32_t>(engine->audio_inputs()) == shared->inputs &&
      static_cast<uint32_t>(engine->audio_outputs()) == shared->outputs &&
      static_cast<uint32_t>(engine->controls()) == shared->controls &&
      sebridge::HelperBytes(shared->block, shared->area_blocks, shared->inputs, shared->outputs,
                            shared->controls) <= static_cast<size_t>(info.st_size);
  if (!fits) {
    shared->ready.store(2, std::memory_order_release);
    sebridge::FutexWake(&shared->ready);
    return Fail("", error.empty() ? "the plugin's shared memory does not fit its module" : error);
  }
  float *floats = sebridge::HelperFloats(shared);
  std::vector<const float *> inputs;
  std::vector<float *> outputs;
  for (uint32_t k = 0; k < shared->inputs; ++k) {
    inputs.push_back(floats + sebridge::InputOffset(*shared, k));
  }
  for (uint32_t k = 0; k < shared->outputs; ++k) {
    outputs.push_back(floats + sebridge::OutputOffset(*shared, k));
  }
  Scheduling scheduling;
  bool back_to_back = false; // the last request came within kSpinNs of the answer before
  int64_t answered = 0;
  uint32_t last = shared->request.load(std::memory_order_acquire);
  shared->done.store(last, std::memory_order_release);
  shared->ready.store(1, std::memory_order_release);
  sebridge::FutexWake(&shared->ready);
  while (true) {
    const uint32_t asked = shared->request.load(std::memory_order_acquire);
    if (asked == last) {
      // Spin only for a host that asks back to back: live, it buys nothing.
      if (back_to_back && sebridge::SpinWhile(shared->request, last, kSpinNs)) {
        continue;
      }
      back_to_back = false;
      if (!sebridge::FutexWait(&shared->request, last, kParentCheckNs) && getppid() != parent) {
        return 0;
      }
      continue;
    }
    back_to_back = sebridge::MonotonicNs() - answered < kSpinNs;
    scheduling.Follow(*shared);
    if (shared->command == sebridge::kCommandReset) {
      if (!engine->Reset(&error)) {
        return Fail("", error); // the plugin sees the helper end and starts a new one
      }
    } else {
      const uint32_t count = std::min(shared->count, shared->area_blocks);
      const uint32_t changes =
          std::min(shared->changes, static_cast<uint32_t>(sebridge::MaxChanges(*shared)));
      engine->ProcessBlocksFrom(static_cast<int32_t>(count), sebridge::HelperChanges(shared),
                                changes, inputs.data(), outputs.data());
    }
    last = asked;
    shared->done.store(asked, std::memory_order_release);
    sebridge::FutexWake(&shared->done);
    answered = sebridge::MonotonicNs();
  }
}
