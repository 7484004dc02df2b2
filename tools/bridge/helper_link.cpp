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
#include <atomic>
#include <mutex>
#include <thread>

extern char **environ;

namespace sebridge {

namespace {

constexpr int kSharedFd = 3;                    // where the helper finds the memory
constexpr int64_t kStartNs = 10LL * 1000000000; // a helper has this long to start or open
constexpr int64_t kCloseNs = 1000000000; // and this long to close a module: a host waits for it
constexpr int64_t kPollNs = 20000000;    // how often a control wait looks at the helper
constexpr uint32_t kMaxRestarts = 8;     // in a row, without a good block between
constexpr int64_t kFreeWheelNs = 30LL * 1000000000; // the bound while the host renders offline
constexpr int64_t kAnswerSpinNs = 100000; // most answers are back within this, live or not
// A pipelined call waits at most this share of its own length for an answer
// that is due: 167 us of a 64-frame period at 48 kHz.
constexpr int64_t kLateShare = 8;

std::string SchedulingText(int policy, int priority) {
  const char *name = policy == SCHED_FIFO    ? "SCHED_FIFO"
                     : policy == SCHED_RR    ? "SCHED_RR"
                     : policy == SCHED_OTHER ? "SCHED_OTHER"
                                             : "another class";
  return std::string(name) + " " + std::to_string(priority);
}

int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void Nudge(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

} // namespace

// One helper process and the slots of the instances it serves. The slots'
// modules are opened, reset and closed one command at a time under
// control_mutex_, which the watchdog also holds while it starts a new helper
// and opens every used slot's module there afresh.
class HelperGroup {
public:
  // state_ holds a State in its low two bits and, above them, the number of
  // the helper it is about, so that a failure seen with an old helper cannot
  // fail the new one.
  enum State : uint32_t { kRunning, kFailed, kStopping };
  static uint32_t StateOf(uint32_t word) { return word & 3u; }

  // An instance's slot in a group of this description with room for it,
  // started when there is none; null with *error.
  static std::shared_ptr<HelperGroup> Join(const BridgeDescription &description,
                                           const std::string &description_path, double sample_rate,
                                           const Reporter &report, uint32_t *slot,
                                           std::string *error);
  ~HelperGroup(); // stops the watchdog and the helper

  // The group's shape as this side wrote it; never read back from the
  // shared memory, which module code in the helper can write.
  const HelperLayout &layout() const { return layout_; }
  HelperSlotShared *SlotAt(uint32_t k) { return Slot(shared_, layout_, k); }
  uint32_t state() const { return state_.load(std::memory_order_acquire); }
  pid_t pid() const { return pid_.load(); }
  uint32_t restarts() const { return restarts_.load(); }
  uint32_t failures() const { return failures_.load(); }

  void Close(uint32_t slot);
  bool Reset(uint32_t slot, std::string *error);
  // The calling thread's lane: its own while there are free ones.
  uint32_t Lane();
  void Ring(uint32_t lane) {
    shared_->bell[lane].fetch_add(1, std::memory_order_release);
    FutexWake(&shared_->bell[lane]);
  }
  // Waits until `word` holds `asked` or `timeout_ns` passes, or the helper
  // `state` speaks of is given up; true when it got there.
  bool Await(std::atomic<uint32_t> *word, uint32_t asked, uint32_t state, int64_t timeout_ns);
  void Failed(uint32_t word);
  // Once per host process, from the audio thread: the watchdog reports it.
  void RefusedScheduling(int policy, int priority, int refused);
  // From the audio thread, when an instance's silent stretch begins: the
  // watchdog reports it (an error while the host free-wheels, since an
  // export then holds the silence, else a warning).
  void Late(bool free_wheeling);

private:
  HelperGroup() = default;
  bool Setup(const BridgeDescription &description, const std::string &description_path,
             const Reporter &report, std::string *error);
  bool Spawn(std::string *error);
  void Reap();
  void Watch();
  void ReportRefusal(); // the audio threads' refusal, once, from a thread that may log
  void ReportLate();    // and their silent stretches
  bool HelperEnded() const;
  // A control command for one slot; the caller holds control_mutex_. False
  // with *error when it failed; *answered, when given, tells whether the
  // helper answered.
  bool Command(HelperCommand command, uint32_t slot, uint32_t word, std::string *error,
               bool *answered = nullptr);
  bool Open(double sample_rate, uint32_t *slot, std::string *error);
  bool Restart(uint32_t *in_a_row);

  BridgeDescription description_;
  std::string description_path_;
  std::string helper_path_;
  Reporter report_;
  int memfd_ = -1;
  int wake_fd_ = -1; // eventfd: the audio threads tell the watchdog about a missed block
  int pidfd_ = -1;
  HelperGroupShared *shared_ = nullptr;
  size_t bytes_ = 0;
  HelperLayout layout_;
  std::atomic<pid_t> pid_{-1};
  std::atomic<uint32_t> state_{kRunning};
  std::atomic<uint32_t> restarts_{0};
  std::atomic<uint32_t> failures_{0};
  std::atomic<uint32_t> lane_owner_[kGroupLanes] = {}; // thread id of each lane's host thread
  std::atomic<bool> refusal_due_{false};               // an audio thread saw a refusal
  std::atomic<int> refused_policy_{0}, refused_priority_{0}, refused_errno_{0};
  std::atomic<uint32_t> late_due_{0}; // bit 0: a live stretch began, bit 1: a free-wheeling one
  std::mutex control_mutex_;
  bool used_[kGroupSlots] = {};    // under control_mutex_
  double rates_[kGroupSlots] = {}; // under control_mutex_: each used slot's sample rate
  bool given_up_ = false;          // under control_mutex_: no new helper will start
  std::thread watchdog_;
};

namespace {

// The groups of this binary, by description path: instances of one bundle
// share a helper, instances of two bundles do not.
struct GroupRegistry {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::weak_ptr<HelperGroup>>> groups;
};

GroupRegistry &Registry() {
  static GroupRegistry registry;
  return registry;
}

} // namespace

std::shared_ptr<HelperGroup> HelperGroup::Join(const BridgeDescription &description,
                                               const std::string &description_path,
                                               double sample_rate, const Reporter &report,
                                               uint32_t *slot, std::string *error) {
  GroupRegistry &registry = Registry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto &groups = registry.groups;
  groups.erase(std::remove_if(groups.begin(), groups.end(),
                              [](const auto &entry) { return entry.second.expired(); }),
               groups.end());
  for (auto &entry : groups) {
    std::shared_ptr<HelperGroup> group = entry.second.lock();
    if (group && entry.first == description_path && group->Open(sample_rate, slot, error)) {
      return group;
    }
  }
  std::shared_ptr<HelperGroup> group(new HelperGroup());
  if (!group->Setup(description, description_path, report, error) ||
      !group->Open(sample_rate, slot, error)) {
    return nullptr;
  }
  groups.emplace_back(description_path, group);
  return group;
}

bool HelperGroup::Setup(const BridgeDescription &description, const std::string &description_path,
                        const Reporter &report, std::string *error) {
  description_ = description;
  description_path_ = description_path;
  helper_path_ = BesideDescription(description_path, description.helper);
  report_ = report;
  uint32_t inputs = 0, outputs = 0, controls = 0;
  for (const BridgePort &port : description.ports) {
    inputs += port.kind == PortKind::AudioIn;
    outputs += port.kind == PortKind::AudioOut;
    controls += port.kind == PortKind::ControlIn;
  }
  if (inputs > kMaxAudioPorts || outputs > kMaxAudioPorts) {
    *error = "too many audio ports";
    return false;
  }
  const uint32_t block = static_cast<uint32_t>(description.block);
  const uint32_t area_blocks = static_cast<uint32_t>(AreaBlocks(description.block));
  const size_t slot_bytes = SlotBytes(block, area_blocks, inputs, outputs, controls);
  const uint32_t slots = GroupSlots(slot_bytes);
  bytes_ = GroupBytes(slot_bytes, slots);
  memfd_ = memfd_create("se-bridge", MFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (description.helper.empty() || memfd_ < 0 || wake_fd_ < 0 || bytes_ > UINT32_MAX ||
      ftruncate(memfd_, static_cast<off_t>(bytes_)) != 0) {
    *error = description.helper.empty() ? "the description names no helper"
             : bytes_ > UINT32_MAX      ? "the module's ports need too much shared memory"
                                        : std::string("no shared memory: ") + strerror(errno);
    return false;
  }
  void *mapping = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
  if (mapping == MAP_FAILED) {
    *error = std::string("cannot map shared memory: ") + strerror(errno);
    return false;
  }
  shared_ = static_cast<HelperGroupShared *>(mapping);
  layout_.slot_bytes = static_cast<uint32_t>(slot_bytes);
  layout_.slots = slots;
  layout_.block = block;
  layout_.area_blocks = area_blocks;
  layout_.inputs = inputs;
  layout_.outputs = outputs;
  layout_.controls = controls;
  if (!Spawn(error)) {
    return false;
  }
  watchdog_ = std::thread(&HelperGroup::Watch, this);
  return true;
}

HelperGroup::~HelperGroup() {
  state_.store(kStopping);
  if (watchdog_.joinable()) {
    Nudge(wake_fd_);
    watchdog_.join();
  }
  // A refusal or a stretch the watchdog had no turn to report before the host stopped.
  ReportRefusal();
  ReportLate();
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

bool HelperGroup::Spawn(std::string *error) {
  // Written afresh for each helper: the one before may have written over it.
  HelperGroupShared &h = *shared_;
  h.magic = kHelperMagic;
  h.bytes = static_cast<uint32_t>(bytes_);
  h.lanes = kGroupLanes;
  StoreLayout(&h, layout_);
  h.ready.store(0);
  h.control_request.store(0);
  h.control_done.store(0);
  h.control_failed.store(0);
  for (uint32_t k = 0; k < layout_.slots; ++k) {
    SlotAt(k)->sched_refused.store(0);
  }
  const std::string parent = std::to_string(getpid());
  const char *argv[] = {helper_path_.c_str(), description_path_.c_str(), parent.c_str(), nullptr};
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
    // The helper is a 32-bit program: on a 64-bit system without the 32-bit
    // runtime its loader is missing, and the system names the helper instead.
    if (failed == ENOENT && access(helper_path_.c_str(), X_OK) == 0) {
      *error += " (the helper is there: it is a 32-bit program, and this system has no 32-bit "
                "runtime; install libc6:i386 and libstdc++6:i386)";
    }
    return false;
  }
  pid_.store(pid);
  pidfd_ = PidFd(pid);
  const int64_t until = MonotonicNs() + kStartNs;
  uint32_t ready = 0;
  while ((ready = h.ready.load(std::memory_order_acquire)) == 0 && MonotonicNs() < until &&
         !HelperEnded()) {
    FutexWait(&h.ready, 0, kPollNs);
  }
  if (ready != 1) {
    *error = "the helper '" + helper_path_ + "' did not start" + (ready == 0 ? " in time" : "");
    Reap();
    return false;
  }
  return true;
}

bool HelperGroup::HelperEnded() const {
  if (pidfd_ >= 0) {
    struct pollfd dead = {pidfd_, POLLIN, 0};
    return poll(&dead, 1, 0) == 1;
  }
  // No process descriptors (an old kernel, or valgrind): ask without reaping.
  // A host that ignores SIGCHLD or reaps every child leaves no child to find.
  const pid_t pid = pid_.load();
  siginfo_t info = {};
  if (pid <= 0) {
    return true;
  }
  const int asked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return asked == 0 ? info.si_pid == pid : errno == ECHILD;
}

void HelperGroup::Reap() {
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

bool HelperGroup::Await(std::atomic<uint32_t> *word, uint32_t asked, uint32_t state,
                        int64_t timeout_ns) {
  const int64_t until = MonotonicNs() + timeout_ns;
  while (true) {
    const uint32_t seen = word->load(std::memory_order_acquire);
    if (seen == asked) {
      return true;
    }
    const int64_t left = until - MonotonicNs();
    if (left <= 0 || state_.load(std::memory_order_acquire) != state) {
      return false;
    }
    FutexWait(word, seen, left);
  }
}

bool HelperGroup::Command(HelperCommand command, uint32_t slot, uint32_t word, std::string *error,
                          bool *answered_out) {
  HelperGroupShared &h = *shared_;
  h.control_command = command;
  h.control_slot = slot;
  h.control_failed.store(0);
  const uint32_t asked = h.control_request.load(std::memory_order_relaxed) + 1;
  h.control_request.store(asked, std::memory_order_release);
  FutexWake(&h.control_request);
  // Not the audio thread: the wait looks at the helper now and then, so that
  // one that dies over a module's opening is seen at once.
  const int64_t until = MonotonicNs() + (command == kCommandClose ? kCloseNs : kStartNs);
  bool answered = false;
  while (!(answered = Await(&h.control_done, asked, word, kPollNs)) &&
         state_.load(std::memory_order_acquire) == word && !HelperEnded() &&
         MonotonicNs() < until) {
  }
  if (answered_out) {
    *answered_out = answered;
  }
  if (!answered) {
    *error = "the helper '" + helper_path_ + "' " +
             (HelperEnded() ? "ended" : "did not answer in time") +
             (command == kCommandClose ? "" : " while it opened the module");
    return false;
  }
  if (h.control_failed.load(std::memory_order_acquire) != 0) {
    *error = "the helper '" + helper_path_ + "' did not open the module";
    return false;
  }
  return true;
}

bool HelperGroup::Open(double sample_rate, uint32_t *slot, std::string *error) {
  std::lock_guard<std::mutex> hold(control_mutex_);
  const uint32_t word = state();
  if (given_up_ || StateOf(word) != kRunning) {
    return false; // a group whose helper is starting again takes no one new
  }
  const bool *free_slot = std::find(used_, used_ + layout_.slots, false);
  if (free_slot == used_ + layout_.slots) {
    return false;
  }
  const uint32_t k = static_cast<uint32_t>(free_slot - used_);
  SetSlotRate(SlotAt(k), sample_rate);
  bool answered = false;
  if (!Command(kCommandOpen, k, word, error, &answered)) {
    if (!answered) {
      Failed(word); // a helper that does not answer serves the others no better
    }
    return false;
  }
  used_[k] = true;
  rates_[k] = sample_rate;
  *slot = k;
  return true;
}

void HelperGroup::Close(uint32_t slot) {
  std::lock_guard<std::mutex> hold(control_mutex_);
  used_[slot] = false;
  const uint32_t word = state();
  std::string error;
  if (StateOf(word) == kRunning && !Command(kCommandClose, slot, word, &error)) {
    Failed(word);
  }
}

bool HelperGroup::Reset(uint32_t slot, std::string *error) {
  std::lock_guard<std::mutex> hold(control_mutex_);
  const uint32_t word = state();
  if (StateOf(word) != kRunning) {
    return true; // the helper that the watchdog starts opens the module afresh
  }
  if (!Command(kCommandReset, slot, word, error)) {
    Failed(word);
    *error = "the helper did not open the module afresh; a new helper starts";
    return false;
  }
  return true;
}

uint32_t HelperGroup::Lane() {
  const uint32_t self = static_cast<uint32_t>(syscall(SYS_gettid));
  // Lanes are taken in order and never given back, so a thread's own lane
  // comes before the first free one.
  for (uint32_t lane = 0; lane < kGroupLanes; ++lane) {
    uint32_t owner = lane_owner_[lane].load(std::memory_order_relaxed);
    if (owner == 0 && lane_owner_[lane].compare_exchange_strong(owner, self)) {
      return lane;
    }
    if (owner == self) {
      return lane;
    }
  }
  return self % kGroupLanes; // more host threads than lanes: some share one
}

void HelperGroup::Failed(uint32_t word) {
  uint32_t running = word;
  if (state_.compare_exchange_strong(running, (word & ~3u) | kFailed)) {
    Nudge(wake_fd_);
  }
}

void HelperGroup::Late(bool free_wheeling) {
  if ((late_due_.fetch_or(free_wheeling ? 2u : 1u) & (free_wheeling ? 2u : 1u)) == 0) {
    Nudge(wake_fd_);
  }
}

void HelperGroup::ReportLate() {
  const uint32_t due = late_due_.exchange(0);
  const std::string helper = "the helper (pid " + std::to_string(pid_.load()) + ")";
  if (due & 2u) {
    report_(description_.name + ": " + helper +
            " did not answer while the host rendered faster than real time: the render holds "
            "silence from here until it answers again");
  }
  if (due & 1u) {
    report_.Warn(description_.name + ": " + helper +
                 " was late: the plugin plays silence for each period it misses");
  }
}

void HelperGroup::RefusedScheduling(int policy, int priority, int refused) {
  // Once per host process: every helper of a host meets the same refusal.
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    refused_policy_.store(policy);
    refused_priority_.store(priority);
    refused_errno_.store(refused);
    refusal_due_.store(true);
    Nudge(wake_fd_);
  }
}

// Starts helpers until one runs and has opened every used slot's module,
// at most kMaxRestarts in a row; the caller holds control_mutex_.
bool HelperGroup::Restart(uint32_t *in_a_row) {
  while (*in_a_row < kMaxRestarts) {
    ++*in_a_row;
    std::string error;
    bool opened = Spawn(&error);
    const uint32_t word = state();
    for (uint32_t k = 0; opened && k < layout_.slots; ++k) {
      if (used_[k]) {
        SetSlotRate(SlotAt(k), rates_[k]);
        opened = Command(kCommandOpen, k, word, &error);
      }
    }
    if (opened) {
      return true;
    }
    report_(description_.name + ": " + error);
    Reap();
    // Wait a little longer each time; a stop request ends the wait.
    struct pollfd stop = {wake_fd_, POLLIN, 0};
    poll(&stop, 1, static_cast<int>(100 * *in_a_row));
    if (StateOf(state()) == kStopping) {
      return false;
    }
  }
  return false;
}

void HelperGroup::ReportRefusal() {
  if (refusal_due_.exchange(false)) {
    report_(description_.name + ": the helper may not take the host thread's scheduling class " +
            "and priority (" + SchedulingText(refused_policy_.load(), refused_priority_.load()) +
            "): " + strerror(refused_errno_.load()) +
            "; it runs at normal priority (allow real-time priority for this user, for "
            "example in /etc/security/limits.d)");
  }
}

void HelperGroup::Watch() {
  uint32_t in_a_row = 0; // helpers started since the last one that rendered a block
  while (StateOf(state_.load()) != kStopping) {
    struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int count = pidfd_ >= 0 ? 2 : 1;
    // Without a process descriptor, the helper's end is looked for now and then.
    const int polled = poll(fds, count, count == 2 ? -1 : static_cast<int>(kPollNs / 1000000));
    if (polled < 0 || (polled == 0 && !HelperEnded())) {
      continue;
    }
    uint64_t drained = 0;
    (void)!read(wake_fd_, &drained, sizeof drained);
    ReportRefusal();
    ReportLate();
    uint32_t word = state_.load();
    const bool died = count == 2 ? (fds[1].revents & POLLIN) != 0 : HelperEnded();
    if (StateOf(word) == kStopping || (!died && StateOf(word) == kRunning)) {
      continue;
    }
    // The audio threads stop waiting for this helper and play silence.
    while (StateOf(word) == kRunning &&
           !state_.compare_exchange_weak(word, (word & ~3u) | kFailed)) {
    }
    if (StateOf(word) == kStopping) {
      continue;
    }
    std::lock_guard<std::mutex> hold(control_mutex_);
    if (std::find(used_, used_ + layout_.slots, true) == used_ + layout_.slots) {
      // The first instance could not open its module: the group is dropped,
      // and the instance reports why.
      given_up_ = true;
      Reap();
      return;
    }
    bool rendered = false;
    for (uint32_t k = 0; k < layout_.slots; ++k) {
      HelperSlotShared &slot = *SlotAt(k);
      FutexWake(&slot.done);
      rendered = rendered || slot.done.load() != 0;
      slot.request.store(0);
      slot.done.store(0);
    }
    FutexWake(&shared_->control_done);
    if (rendered) {
      in_a_row = 0;
    }
    ++failures_;
    report_(description_.name + ": the helper (pid " + std::to_string(pid_.load()) + ") " +
            (died ? "ended" : "missed its deadline") +
            "; the instances it serves are silent until a new one runs");
    Reap();
    if (!Restart(&in_a_row)) {
      if (StateOf(state()) != kStopping) {
        given_up_ = true;
        report_(description_.name + ": " + std::to_string(in_a_row) +
                " helpers in a row failed; the plugin stays silent");
      }
      return;
    }
    word = state_.load();
    if (StateOf(word) == kStopping ||
        !state_.compare_exchange_strong(word, (((word >> 2) + 1) << 2) | kRunning)) {
      return; // stopping
    }
    ++restarts_;
    report_(description_.name + ": a new helper (pid " + std::to_string(pid_.load()) +
            ") runs; the module starts afresh");
  }
}

std::unique_ptr<HelperLink> HelperLink::Start(const BridgeDescription &description,
                                              const std::string &description_path,
                                              double sample_rate, int64_t deadline_ns,
                                              std::string *error, const Reporter &report,
                                              int32_t pipeline_blocks) {
  std::unique_ptr<HelperLink> link(new HelperLink());
  link->group_ =
      HelperGroup::Join(description, description_path, sample_rate, report, &link->slot_, error);
  if (!link->group_) {
    return nullptr;
  }
  link->deadline_ns_ = deadline_ns;
  link->rate_ = sample_rate;
  const HelperLayout &h = link->group_->layout();
  link->depth_ = std::max(0, std::min(pipeline_blocks, static_cast<int32_t>(h.area_blocks)));
  link->shared_ = link->group_->SlotAt(link->slot_);
  float *floats = SlotFloats(h, link->shared_);
  const size_t area = static_cast<size_t>(h.area_blocks) * h.block;
  const size_t ring = static_cast<size_t>(link->depth_ + h.area_blocks) * h.block;
  for (uint32_t k = 0; k < h.inputs; ++k) {
    link->shared_inputs_.push_back(floats + InputOffset(h, k));
    link->storage_.emplace_back(area, 0.0f);
    link->inputs_.push_back(link->storage_.back().data());
  }
  for (uint32_t k = 0; k < h.outputs; ++k) {
    link->shared_outputs_.push_back(floats + OutputOffset(h, k));
    link->storage_.emplace_back(area + h.block, 0.0f);
    link->outputs_.push_back(link->storage_.back().data());
    link->storage_.emplace_back(ring, 0.0f);
    link->queues_.push_back(link->storage_.back().data());
  }
  link->whole_block_.resize(h.controls);
  link->Restart();
  return link;
}

HelperLink::~HelperLink() {
  if (group_) {
    Settle();
    group_->Close(slot_);
  }
}

int32_t HelperLink::block() const { return static_cast<int32_t>(group_->layout().block); }
int32_t HelperLink::area_blocks() const {
  return static_cast<int32_t>(group_->layout().area_blocks);
}
int32_t HelperLink::controls() const { return static_cast<int32_t>(group_->layout().controls); }
pid_t HelperLink::helper_pid() const { return group_->pid(); }
uint32_t HelperLink::restarts() const { return group_->restarts(); }
uint32_t HelperLink::failures() const { return group_->failures(); }

void HelperLink::Restart() {
  head_ = 0;
  queued_ = 0;
  Queue(nullptr, depth_);
  late_ = false;
}

void HelperLink::Queue(float *const *from, int32_t count) {
  const size_t block = group_->layout().block;
  const int32_t ring = depth_ + static_cast<int32_t>(group_->layout().area_blocks);
  for (int32_t b = 0; b < count && queued_ < ring; ++b, ++queued_) {
    const size_t at = static_cast<size_t>((head_ + queued_) % ring) * block;
    for (size_t k = 0; k < queues_.size(); ++k) {
      if (from) {
        memcpy(queues_[k] + at, from[k] + block + b * block, sizeof(float) * block);
      } else {
        memset(queues_[k] + at, 0, sizeof(float) * block);
      }
    }
  }
}

void HelperLink::Dequeue(int32_t count) {
  const size_t block = group_->layout().block;
  const int32_t ring = depth_ + static_cast<int32_t>(group_->layout().area_blocks);
  for (int32_t b = 0; b < count; ++b) {
    for (size_t k = 0; k < outputs_.size(); ++k) {
      float *to = outputs_[k] + block + b * block;
      if (queued_ > 0) {
        memcpy(to, queues_[k] + static_cast<size_t>(head_) * block, sizeof(float) * block);
      } else {
        memset(to, 0, sizeof(float) * block);
      }
    }
    if (queued_ > 0) {
      head_ = (head_ + 1) % ring;
      --queued_;
    }
  }
}

int64_t HelperLink::WaitNs(int32_t count, bool own) const {
  if (free_wheeling_ || (own && depth_ == 0)) {
    // The synchronous route's bound, from the hand-over on.
    return out_since_ns_ + (free_wheeling_ ? kFreeWheelNs : deadline_ns_) - MonotonicNs();
  }
  if (late_bound_ns_ >= 0) {
    return late_bound_ns_;
  }
  const double frames = static_cast<double>(count) * group_->layout().block;
  return static_cast<int64_t>(frames * 1e9 / rate_) / kLateShare;
}

uint32_t HelperLink::Hand(int32_t count, const ControlChange *changes, uint32_t change_count,
                          uint32_t word, bool pipelined) {
  HelperGroup &group = *group_;
  const HelperLayout &h = group.layout();
  HelperSlotShared &slot = *shared_;
  const size_t bytes = sizeof(float) * h.block * static_cast<size_t>(count);
  for (size_t k = 0; k < inputs_.size(); ++k) {
    memcpy(shared_inputs_[k], inputs_[k], bytes);
  }
  // The lane's thread in the helper takes this thread's class and priority.
  struct sched_param param = {};
  sched_getparam(0, &param);
  slot.sched_policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  slot.sched_priority = param.sched_priority;
  slot.count = static_cast<uint32_t>(count);
  slot.pipelined = pipelined ? 1u : 0u;
  // The copy's length is this side's own, not read back from the slot.
  const uint32_t copied =
      change_count < MaxChanges(h) ? change_count : static_cast<uint32_t>(MaxChanges(h));
  slot.changes = copied;
  memcpy(SlotChanges(shared_), changes, sizeof(ControlChange) * copied);
  const uint32_t lane = group.Lane();
  const uint32_t last = slot.request.load(std::memory_order_relaxed); // answered: done holds it
  out_asked_ = NextRequest(last, lane);
  slot.request.store(out_asked_, std::memory_order_release);
  out_ = true;
  abandoned_ = false;
  out_blocks_ = count;
  out_word_ = word;
  out_since_ns_ = MonotonicNs();
  group.Ring(lane);
  return last;
}

bool HelperLink::Collect(int64_t wait_ns) {
  HelperGroup &group = *group_;
  HelperSlotShared &slot = *shared_;
  if (AwaitOut(wait_ns)) {
    if (!abandoned_) {
      Queue(shared_outputs_.data(), out_blocks_);
    }
    out_ = abandoned_ = false;
    late_ = false;
    const uint32_t refused = slot.sched_refused.load(std::memory_order_acquire);
    if (!sched_reported_ && refused != 0) {
      sched_reported_ = true;
      group.RefusedScheduling(slot.sched_policy, slot.sched_priority, static_cast<int>(refused));
    }
    return true;
  }
  const int64_t bound = free_wheeling_ ? kFreeWheelNs : deadline_ns_;
  if (group.state() != out_word_) {
    out_ = false; // its helper is gone, and the blocks with it
  } else if (MonotonicNs() - out_since_ns_ >= bound) {
    group.Failed(out_word_); // hung: the watchdog starts a new helper
    out_ = false;
  }
  if (!abandoned_) {
    QueueSilence(out_blocks_, out_);
  }
  abandoned_ = out_;
  return false;
}

void HelperLink::QueueSilence(int32_t count, bool late) {
  Queue(nullptr, count);
  silent_periods_.fetch_add(1, std::memory_order_relaxed);
  // A helper that ended or hung has reports of its own; while the host
  // free-wheels, any silence is worth an error of its own.
  if (!late_ && (late || free_wheeling_)) {
    late_ = true;
    group_->Late(free_wheeling_);
  }
}

bool HelperLink::AwaitOut(int64_t wait_ns) {
  // The word this side stored: the watchdog clears the slot's words when
  // its helper fails, and an answer from that helper is no answer.
  return group_->Await(&shared_->done, out_asked_, out_word_, wait_ns > 0 ? wait_ns : 0);
}

void HelperLink::Settle() {
  if (out_ && !AwaitOut(out_since_ns_ + deadline_ns_ - MonotonicNs())) {
    group_->Failed(out_word_);
  }
  out_ = abandoned_ = false;
}

void HelperLink::ProcessBlocks(int32_t count, const ControlChange *changes, uint32_t change_count) {
  HelperGroup &group = *group_;
  const HelperLayout &h = group.layout();
  if (count <= 0 || static_cast<uint32_t>(count) > h.area_blocks) {
    return;
  }
  // The answer to the last call, due now.
  if (out_) {
    Collect(WaitNs(count, false));
  }
  const uint32_t word = group.state();
  // This call's own answer is waited for while the host free-wheels, on the
  // synchronous route, and when the queue holds fewer blocks than the call.
  const bool own = free_wheeling_ || queued_ < count;
  if (!out_ && HelperGroup::StateOf(word) == HelperGroup::kRunning) {
    const uint32_t last = Hand(count, changes, change_count, word, !own);
    if (own) {
      // The answer takes the helper's wake-up and its render: this thread
      // would only sleep meanwhile, and waking it again would cost as much.
      SpinWhile(shared_->done, last, kAnswerSpinNs);
      Collect(WaitNs(count, true));
    }
  } else {
    QueueSilence(count, out_); // the helper still renders an answer given up on, or is not there
  }
  Dequeue(count);
}

bool HelperLink::Reset(std::string *error) {
  Settle();
  Restart();
  return group_->Reset(slot_, error);
}

} // namespace sebridge
