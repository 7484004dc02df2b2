// se-bridge-helper DESCRIPTION RATE PARENT_PID
// The 32-bit process in which a 64-bit bridge plugin runs its module. It
// maps the shared memory the plugin passes as file descriptor 3, opens the
// module through the bridge engine and then renders a block each time the
// plugin asks. It ends soon after its parent does.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/bridge/bridge_engine.h"
#include "tools/bridge/helper_protocol.h"

namespace {

constexpr int kSharedFd = 3;
constexpr int64_t kParentCheckNs = 500000000; // how often an idle helper looks for its parent
constexpr int64_t kSpinNs = 50000;            // a host rendering offline asks again within this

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
  const bool fits = engine && static_cast<uint32_t>(engine->block()) == shared->block &&
                    static_cast<uint32_t>(engine->audio_inputs()) == shared->inputs &&
                    static_cast<uint32_t>(engine->audio_outputs()) == shared->outputs &&
                    static_cast<uint32_t>(engine->controls()) == shared->controls &&
                    sebridge::HelperBytes(shared->block, shared->inputs, shared->outputs,
                                          shared->controls) <= static_cast<size_t>(info.st_size);
  if (!fits) {
    shared->ready.store(2, std::memory_order_release);
    sebridge::FutexWake(&shared->ready);
    return Fail("", error.empty() ? "the plugin's shared memory does not fit its module" : error);
  }
  float *floats = sebridge::HelperFloats(shared);
  const size_t block_bytes = sizeof(float) * shared->block;
  uint32_t last = shared->request.load(std::memory_order_acquire);
  shared->done.store(last, std::memory_order_release);
  shared->ready.store(1, std::memory_order_release);
  sebridge::FutexWake(&shared->ready);
  while (true) {
    const uint32_t asked = shared->request.load(std::memory_order_acquire);
    if (asked == last) {
      if (sebridge::SpinWhile(shared->request, last, kSpinNs)) {
        continue;
      }
      if (!sebridge::FutexWait(&shared->request, last, kParentCheckNs) && getppid() != parent) {
        return 0;
      }
      continue;
    }
    for (uint32_t k = 0; k < shared->inputs; ++k) {
      memcpy(engine->input_block(static_cast<int32_t>(k)), floats + InputOffset(*shared, k),
             block_bytes);
    }
    engine->ProcessBlock(floats + sebridge::ControlsOffset());
    for (uint32_t k = 0; k < shared->outputs; ++k) {
      memcpy(floats + OutputOffset(*shared, k), engine->output_block(static_cast<int32_t>(k)),
             block_bytes);
    }
    last = asked;
    shared->done.store(asked, std::memory_order_release);
    sebridge::FutexWake(&shared->done);
  }
}
