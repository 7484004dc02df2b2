#include "tools/bridge/helper_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char **environ;

namespace sebridge {

namespace {

constexpr int kSharedFd = 3;                        // where the helper finds the memory
constexpr int64_t kStartNs = 10LL * 1000000000;     // a helper has this long to open its module
constexpr uint32_t kMaxRestarts = 8;                // in a row, without a good block between
constexpr int64_t kFreeWheelNs = 30LL * 1000000000; // the bound while the host renders offline
constexpr int64_t kAnswerSpinNs = 100000; // most answers are back within this, live or not

std::string SchedulingText(int policy, int priority) {
  const char *name = policy == SCHED_FIFO    ? "SCHED_FIFO"
                     : policy == SCHED_RR    ? "SCHED_RR"
                     : policy == SCHED_OTHER ? "SCHED_OTHER"
                                             : "another class";
  return std::string(name) + " " + std::to_string(priority);
}

int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

} // namespace

std::unique_ptr<HelperLink> HelperLink::Start(const BridgeDescription &description,
                                              const std::string &description_path,
                                              double sample_rate, int64_t deadline_ns,
                                              std::string *error, const Reporter &report) {
  std::unique_ptr<HelperLink> link(new HelperLink());
  link->description_ = description;
  link->description_path_ = description_path;
  link->helper_path_ = BesideDescription(description_path, description.helper);
  link->sample_rate_ = sample_rate;
  link->deadline_ns_ = deadline_ns;
  link->report_ = report;
  uint32_t inputs = 0, outputs = 0, controls = 0;
  for (const BridgePort &port : description.ports) {
    inputs += port.kind == PortKind::AudioIn;
    outputs += port.kind == PortKind::AudioOut;
    controls += port.kind == PortKind::ControlIn;
  }
  const uint32_t block = static_cast<uint32_t>(description.block);
  const uint32_t area_blocks = static_cast<uint32_t>(AreaBlocks(description.block));
  if (inputs > kMaxAudioPorts || outputs > kMaxAudioPorts) {
    *error = "too many audio ports";
    return nullptr;
  }
  link->bytes_ = HelperBytes(block, area_blocks, inputs, outputs, controls);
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
  h.area_blocks = area_blocks;
  h.inputs = inputs;
  h.outputs = outputs;
  h.controls = controls;
  h.sched_policy = SCHED_OTHER;
  float *floats = HelperFloats(link->shared_);
  for (uint32_t k = 0; k < inputs; ++k) {
    link->inputs_.push_back(floats + InputOffset(h, k));
  }
  for (uint32_t k = 0; k < outputs; ++k) {
    link->outputs_.push_back(floats + OutputOffset(h, k));
  }
  link->whole_block_.resize(controls);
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
  h.sched_refused.store(0);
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

void HelperLink::Silence(int32_t count) {
  const uint32_t blocks =
      count < 0 ? 0u : std::min(static_cast<uint32_t>(count), shared_->area_blocks);
  const size_t bytes = sizeof(float) * shared_->block * static_cast<size_t>(blocks);
  for (float *output : outputs_) {
    memset(output + shared_->block, 0, bytes);
  }
}

bool HelperLink::AwaitAnswer(uint32_t asked, uint32_t word, int64_t timeout_ns) {
  HelperShared &h = *shared_;
  const int64_t until = MonotonicNs() + timeout_ns;
  while (true) {
    const uint32_t done = h.done.load(std::memory_order_acquire);
    if (done == asked) {
      return true;
    }
    const int64_t left = until - MonotonicNs();
    if (left <= 0 || state_.load(std::memory_order_acquire) != word) {
      return false;
    }
    FutexWait(&h.done, done, left);
  }
}

void HelperLink::Failed(uint32_t word) {
  uint32_t running = word;
  if (state_.compare_exchange_strong(running, (word & ~3u) | kFailed)) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

void HelperLink::ProcessBlocks(int32_t count, const ControlChange *changes, uint32_t change_count) {
  HelperShared &h = *shared_;
  const uint32_t word = state_.load(std::memory_order_acquire);
  if (StateOf(word) != kRunning || count <= 0 || static_cast<uint32_t>(count) > h.area_blocks) {
    Silence(count);
    return;
  }
  // The helper's thread takes this thread's class and priority.
  struct sched_param param = {};
  sched_getparam(0, &param);
  h.sched_policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  h.sched_priority = param.sched_priority;
  h.command = kCommandRender;
  h.count = static_cast<uint32_t>(count);
  h.changes = change_count < MaxChanges(h) ? change_count : static_cast<uint32_t>(MaxChanges(h));
  memcpy(HelperChanges(shared_), changes, sizeof(ControlChange) * h.changes);
  const uint32_t asked = h.request.load(std::memory_order_relaxed) + 1;
  h.request.store(asked, std::memory_order_release);
  FutexWake(&h.request);
  // The answer takes the helper's wake-up and its render: this thread would
  // only sleep meanwhile, and waking it again would cost as much once more.
  SpinWhile(h.done, asked - 1, kAnswerSpinNs);
  if (!AwaitAnswer(asked, word, free_wheeling_ ? kFreeWheelNs : deadline_ns_)) {
    Silence(count);
    Failed(word);
    return;
  }
  // Once per host process: every helper of a host meets the same refusal.
  static std::atomic<bool> sched_reported{false};
  if (!sched_reported_ && h.sched_refused.load(std::memory_order_acquire) != 0) {
    sched_reported_ = true;
    if (sched_reported.exchange(true)) {
      return;
    }
    sched_report_due_.store(true);
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

bool HelperLink::Reset(std::string *error) {
  HelperShared &h = *shared_;
  const uint32_t word = state_.load(std::memory_order_acquire);
  if (StateOf(word) != kRunning) {
    return true; // the helper that the watchdog starts opens the module afresh
  }
  h.command = kCommandReset;
  const uint32_t asked = h.request.load(std::memory_order_relaxed) + 1;
  h.request.store(asked, std::memory_order_release);
  FutexWake(&h.request);
  const bool answered = AwaitAnswer(asked, word, kStartNs);
  h.command = kCommandRender;
  if (!answered) {
    Failed(word);
    *error = "the helper did not open the module afresh; a new helper starts";
    return false;
  }
  return true;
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
    if (sched_report_due_.exchange(false)) {
      const int refused = static_cast<int>(shared_->sched_refused.load());
      report_(description_.name + ": the helper may not take the host thread's scheduling class " +
              "and priority (" + SchedulingText(shared_->sched_policy, shared_->sched_priority) +
              "): " + strerror(refused) +
              "; it runs at normal priority (allow real-time priority for this user, for "
              "example in /etc/security/limits.d)");
    }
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
    report_(description_.name + ": the helper (pid " + std::to_string(pid_.load()) + ") " +
            (died ? "ended" : "missed its deadline") +
            "; the plugin is silent until a new one runs");
    Reap();
    bool restarted = false;
    while (!restarted && in_a_row < kMaxRestarts) {
      ++in_a_row;
      std::string error;
      restarted = Spawn(&error);
      if (!restarted) {
        report_(description_.name + ": " + error);
        // Wait a little longer each time; a stop request ends the wait.
        struct pollfd stop = {wake_fd_, POLLIN, 0};
        poll(&stop, 1, static_cast<int>(100 * in_a_row));
        if (StateOf(state_.load()) == kStopping) {
          return;
        }
      }
    }
    if (!restarted) {
      report_(description_.name + ": " + std::to_string(in_a_row) +
              " helpers in a row failed; the plugin stays silent");
      return;
    }
    ++restarts_;
    report_(description_.name + ": a new helper (pid " + std::to_string(pid_.load()) +
            ") runs; the module starts afresh");
    word = state_.load();
    if (StateOf(word) == kStopping) {
      return;
    }
    state_.store((((word >> 2) + 1) << 2) | kRunning, std::memory_order_release);
  }
}

} // namespace sebridge
