#include "tools/bridge/helper_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace sebridge {

namespace {

constexpr int kSharedFd = 3;                    // where the helper finds the memory
constexpr int64_t kStartNs = 10LL * 1000000000; // a helper has this long to open its module
constexpr uint32_t kMaxRestarts = 8;            // in a row, without a good block between
constexpr int64_t kSpinNs = 30000;              // most blocks are back within this

int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

} // namespace

std::unique_ptr<HelperLink> HelperLink::Start(const BridgeDescription &description,
                                              const std::string &description_path,
                                              double sample_rate, int64_t deadline_ns,
                                              std::string *error) {
  std::unique_ptr<HelperLink> link(new HelperLink());
  link->description_ = description;
  link->description_path_ = description_path;
  link->helper_path_ = BesideDescription(description_path, description.helper);
  link->sample_rate_ = sample_rate;
  link->deadline_ns_ = deadline_ns;
  uint32_t inputs = 0, outputs = 0, controls = 0;
  for (const BridgePort &port : description.ports) {
    inputs += port.kind == PortKind::AudioIn;
    outputs += port.kind == PortKind::AudioOut;
    controls += port.kind == PortKind::ControlIn;
  }
  const uint32_t block = static_cast<uint32_t>(description.block);
  link->bytes_ = HelperBytes(block, inputs, outputs, controls);
  link->memfd_ = memfd_create("se-bridge", MFD_CLOEXEC);
  link->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (description.helper.empty() || link->memfd_ < 0 || link->wake_fd_ < 0 ||
      ftruncate(link->memfd_, static_cast<off_t>(link->bytes_)) != 0) {
    *error = description.helper.empty() ? "the description names no helper"
                                        : std::string("no shared memory: ") + strerror(errno);
    return nullptr;
  }
  void *mapping = mmap(nullptr, link->bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, link->memfd_, 0);
  if (mapping == MAP_FAILED) {
    *error = std::string("cannot map shared memory: ") + strerror(errno);
    return nullptr;
  }
  link->shared_ = static_cast<HelperShared *>(mapping);
  HelperShared &h = *link->shared_;
  h.magic = kHelperMagic;
  h.bytes = static_cast<uint32_t>(link->bytes_);
  h.block = block;
  h.inputs = inputs;
  h.outputs = outputs;
  h.controls = controls;
  link->storage_.resize(inputs + outputs, std::vector<float>(block, 0.0f));
  for (uint32_t k = 0; k < inputs + outputs; ++k) {
    (k < inputs ? link->inputs_ : link->outputs_).push_back(link->storage_[k].data());
  }
  if (!link->Spawn(error)) {
    return nullptr;
  }
  link->watchdog_ = std::thread(&HelperLink::Watch, link.get());
  return link;
}

HelperLink::~HelperLink() {
  state_.store(kStopping);
  if (watchdog_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    watchdog_.join();
  }
  Reap();
  if (shared_) {
    munmap(shared_, bytes_);
  }
  for (int fd : {memfd_, wake_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

bool HelperLink::Spawn(std::string *error) {
  HelperShared &h = *shared_;
  h.ready.store(0);
  h.request.store(0);
  h.done.store(0);
  const std::string rate = std::to_string(sample_rate_);
  const std::string parent = std::to_string(getpid());
  const char *argv[] = {helper_path_.c_str(), description_path_.c_str(), rate.c_str(),
                        parent.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The memory goes to descriptor 3 of the helper, the one inheritable descriptor.
  int source = memfd_;
  if (source == kSharedFd) {
    source = fcntl(memfd_, F_DUPFD_CLOEXEC, 10);
  }
  posix_spawn_file_actions_adddup2(&actions, source, kSharedFd);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, helper_path_.c_str(), &actions, nullptr,
                                 const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (source != memfd_) {
    close(source);
  }
  if (failed != 0) {
    *error = "cannot start the helper '" + helper_path_ + "': " + strerror(failed);
    return false;
  }
  pid_.store(pid);
  pidfd_ = PidFd(pid);
  const int64_t until = MonotonicNs() + kStartNs;
  uint32_t ready = 0;
  while ((ready = h.ready.load(std::memory_order_acquire)) == 0 && MonotonicNs() < until) {
    if (pidfd_ >= 0) {
      struct pollfd dead = {pidfd_, POLLIN, 0};
      if (poll(&dead, 1, 0) == 1) {
        break; // ended before it was ready
      }
    }
    FutexWait(&h.ready, 0, 20000000);
  }
  if (ready != 1) {
    *error = "the helper '" + helper_path_ + "' did not open the module" +
             (ready == 0 ? " in time" : "");
    Reap();
    return false;
  }
  return true;
}

void HelperLink::Reap() {
  const pid_t pid = pid_.exchange(-1);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
}

void HelperLink::ProcessBlock(const float *control_values) {
  HelperShared &h = *shared_;
  const size_t block_bytes = sizeof(float) * h.block;
  const uint32_t word = state_.load(std::memory_order_acquire);
  if (StateOf(word) != kRunning) {
    for (float *output : outputs_) {
      memset(output, 0, block_bytes);
    }
    return;
  }
  float *floats = HelperFloats(shared_);
  memcpy(floats + ControlsOffset(), control_values, sizeof(float) * h.controls);
  for (uint32_t k = 0; k < h.inputs; ++k) {
    memcpy(floats + InputOffset(h, k), inputs_[k], block_bytes);
  }
  const uint32_t asked = h.request.load(std::memory_order_relaxed) + 1;
  h.request.store(asked, std::memory_order_release);
  FutexWake(&h.request);
  const int64_t until = MonotonicNs() + deadline_ns_;
  SpinWhile(h.done, asked - 1, kSpinNs);
  bool answered = false;
  while (true) {
    const uint32_t done = h.done.load(std::memory_order_acquire);
    if (done == asked) {
      answered = true;
      break;
    }
    const int64_t left = until - MonotonicNs();
    if (left <= 0 || state_.load(std::memory_order_acquire) != word) {
      break;
    }
    FutexWait(&h.done, done, left);
  }
  if (!answered) {
    for (float *output : outputs_) {
      memset(output, 0, block_bytes);
    }
    uint32_t running = word;
    if (state_.compare_exchange_strong(running, (word & ~3u) | kFailed)) {
      const uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
    }
    return;
  }
  for (uint32_t k = 0; k < h.outputs; ++k) {
    memcpy(outputs_[k], floats + OutputOffset(h, k), block_bytes);
  }
}

void HelperLink::Watch() {
  uint32_t in_a_row = 0; // helpers started since the last one that rendered a block
  while (StateOf(state_.load()) != kStopping) {
    struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int count = pidfd_ >= 0 ? 2 : 1;
    if (poll(fds, count, -1) <= 0) {
      continue;
    }
    uint64_t drained = 0;
    (void)!read(wake_fd_, &drained, sizeof drained);
    uint32_t word = state_.load();
    const bool died = count == 2 && (fds[1].revents & POLLIN);
    if (StateOf(word) == kStopping || (!died && StateOf(word) == kRunning)) {
      continue;
    }
    // The audio thread stops waiting for this helper and plays silence.
    while (StateOf(word) == kRunning &&
           !state_.compare_exchange_weak(word, (word & ~3u) | kFailed)) {
    }
    FutexWake(&shared_->done);
    if (shared_->done.load() != 0) {
      in_a_row = 0;
    }
    ++failures_;
    fprintf(stderr,
            "se bridge: %s: the helper (pid %d) %s; the plugin is silent until a new one runs\n",
            description_.name.c_str(), static_cast<int>(pid_.load()),
            died ? "ended" : "missed its deadline");
    Reap();
    bool restarted = false;
    while (!restarted && in_a_row < kMaxRestarts) {
      ++in_a_row;
      std::string error;
      restarted = Spawn(&error);
      if (!restarted) {
        fprintf(stderr, "se bridge: %s: %s\n", description_.name.c_str(), error.c_str());
        // Wait a little longer each time; a stop request ends the wait.
        struct pollfd stop = {wake_fd_, POLLIN, 0};
        poll(&stop, 1, static_cast<int>(100 * in_a_row));
        if (StateOf(state_.load()) == kStopping) {
          return;
        }
      }
    }
    if (!restarted) {
      fprintf(stderr, "se bridge: %s: %u helpers in a row failed; the plugin stays silent\n",
              description_.name.c_str(), in_a_row);
      return;
    }
    ++restarts_;
    fprintf(stderr, "se bridge: %s: a new helper (pid %d) runs; the module starts afresh\n",
            description_.name.c_str(), static_cast<int>(pid_.load()));
    word = state_.load();
    if (StateOf(word) == kStopping) {
      return;
    }
    state_.store((((word >> 2) + 1) << 2) | kRunning, std::memory_order_release);
  }
}

} // namespace sebridge
