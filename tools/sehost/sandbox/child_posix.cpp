// Linux: the child is a fork of this process that runs the command in the copy.
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/sandbox/child_state.h"
#include "tools/sehost/sandbox/process_tree.h"
#include "tools/sehost/sandbox/stop_signals.h"

namespace sehost {

namespace {

// The exit status of a child whose parent ended before it could start.
constexpr int kOrphaned = 125;

// The pipes between parent and child: [0] the parent reads, [1] the child writes.
struct Pipes {
  int channel[2] = {-1, -1};
  int output[2] = {-1, -1};
  int errors[2] = {-1, -1};

  bool Open(bool capture_output) {
    return pipe(channel) == 0 && (!capture_output || (pipe(output) == 0 && pipe(errors) == 0));
  }
  void CloseAll() {
    for (int *ends : {channel, output, errors}) {
      for (int i = 0; i < 2; ++i) {
        if (ends[i] >= 0) {
          close(ends[i]);
          ends[i] = -1;
        }
      }
    }
  }
  // After the fork each side closes the ends it does not use.
  void CloseWriteEnds() {
    for (int *ends : {channel, output, errors}) {
      if (ends[1] >= 0) {
        close(ends[1]);
        ends[1] = -1;
      }
    }
  }
};

// Shared memory that the child's writes to reach the parent.
child::SharedState *MapShared() {
  void *memory = mmap(nullptr, sizeof(child::SharedState), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return nullptr;
  }
  memset(memory, 0, sizeof(child::SharedState));
  return static_cast<child::SharedState *>(memory);
}

// The child's side after the fork: streams and channel set up, the job run,
// and the child's end marked as the job's own. Never returns.
[[noreturn]] void RunInFork(const ChildJob &job, const std::vector<std::string> &args,
                            bool capture_output, pid_t parent, Pipes *pipes,
                            child::SharedState *shared) {
  // The child ends with its parent, whatever ends the parent (SIGKILL too);
  // a parent that ended before this line is caught by the check after it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(kOrphaned);
  }
  // A group of its own, so that a stop signal reaches what the job starts too.
  setpgid(0, 0);
  close(pipes->channel[0]);
  if (capture_output) {
    close(pipes->output[0]);
    close(pipes->errors[0]);
    dup2(pipes->output[1], 1);
    dup2(pipes->errors[1], 2);
    close(pipes->output[1]);
    close(pipes->errors[1]);
  }
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // A fault ends the child by its signal, whatever handler this process had
  // (a sanitizer's, for one), so that the parent can name it.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE}) {
    signal(fault, SIG_DFL);
  }
  child::Attach(shared, pipes->channel[1]);
  _exit(child::RunJobInChild(job, args));
}

// The child's streams as the parent reads them: the channel in whole
// records, standard output and error as text.
class Streams {
public:
  Streams(const Pipes &pipes, const RecordHandler &on_record, ChildEnd *end)
      : on_record_(on_record), end_(end) {
    fds_[0] = pipes.channel[0];
    fds_[1] = pipes.output[0];
    fds_[2] = pipes.errors[0];
  }
  static constexpr int kCount = 3;
  bool open(int k) const { return fds_[k] >= 0; }
  int fd(int k) const { return fds_[k]; }

  // One read from stream k. False when the child is to be ended for what it
  // sent (end->refusal says why); *got is the count of bytes that came.
  bool ReadOnce(int k, size_t *got, bool *got_record) {
    char buffer[65536];
    const ssize_t count = read(fds_[k], buffer, sizeof buffer);
    *got = count > 0 ? static_cast<size_t>(count) : 0;
    if (count <= 0) {
      if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds_[k] = -1; // its end: the parent's Pipes closes it
      }
      return true;
    }
    if (k != 0) {
      child::Keep(k == 1 ? &end_->output : &end_->errors, buffer, static_cast<size_t>(count));
      return true;
    }
    if (!reader_.Feed(buffer, static_cast<size_t>(count))) {
      end_->refusal = "the child process sent a record larger than 16 MiB";
      return false;
    }
    Record record;
    while (reader_.Next(&record)) {
      *got_record = true;
      if (on_record_ && !on_record_(record, &end_->refusal)) {
        return false;
      }
    }
    return true;
  }

  // What the streams hold already, read without waiting for more: a process
  // the child started may keep their write ends open, and write on (no more
  // than a pipe holds is read).
  bool ReadWhatIsThere() {
    for (int k = 0; k < kCount; ++k) {
      if (!open(k)) {
        continue;
      }
      fcntl(fds_[k], F_SETFL, fcntl(fds_[k], F_GETFL) | O_NONBLOCK);
      const int capacity = fcntl(fds_[k], F_GETPIPE_SZ);
      size_t left = capacity > 0 ? static_cast<size_t>(capacity) : size_t(1) << 20;
      size_t got = 1;
      bool got_record = false;
      while (open(k) && got > 0 && left > 0) {
        if (!ReadOnce(k, &got, &got_record)) {
          return false;
        }
        left -= std::min(left, got);
      }
    }
    return true;
  }

private:
  int fds_[kCount];
  RecordReader reader_;
  const RecordHandler &on_record_;
  ChildEnd *end_;
};

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has none (the parent then looks every 10 ms).
int OpenExitDescriptor(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whether the child has ended, without reaping it.
bool HasEnded(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

enum class Collected { Ended, TimedOut, Refused, Stopped };

// How long a child has, after a stop signal was passed on, to end by it
// before its group is killed: it may block or ignore the signal, or have
// stopped itself.
constexpr double kStopGrace = 0.05;

// A child that stopped itself (SIGSTOP, SIGTSTP, ...) while no stop signal
// came would hold its parent for ever: its group goes on.
void ContinueIfStopped(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == pid &&
      kill(-pid, SIGCONT) != 0) {
    kill(pid, SIGCONT);
  }
}

// How long the parent may wait in poll: the time limit's rest, the stop
// signal's grace, and 100 ms to look for a child that stopped itself.
// Answers the collection's end when one of them has run out.
bool WaitTime(const JobOptions &options, std::chrono::steady_clock::time_point start,
              const child::StopSignalPassOn &stop_signals, int *wait_ms, Collected *collected) {
  *wait_ms = 100;
  if (options.timeout_seconds > 0.0) {
    const double left = options.timeout_seconds - child::Since(start);
    if (left <= 0.0) {
      *collected = Collected::TimedOut;
      return false;
    }
    *wait_ms = std::min(*wait_ms, static_cast<int>(left * 1000.0) + 1);
  }
  if (stop_signals.Received() != 0) {
    const double left = kStopGrace - child::Since(stop_signals.ReceivedAt());
    if (left <= 0.0) {
      *collected = Collected::Stopped;
      return false;
    }
    *wait_ms = std::min(*wait_ms, static_cast<int>(left * 1000.0) + 1);
  }
  return true;
}

// Reads the channel and the streams until the child has ended, then what
// they hold already. The child's end is the end, not its streams' end: a
// process it started may hold them open for as long as it runs. The time
// limit is counted afresh from each record.
Collected Collect(pid_t pid, const JobOptions &options, const RecordHandler &on_record,
                  const Pipes &pipes, child::StopSignalPassOn &stop_signals, ChildEnd *end) {
  Streams streams(pipes, on_record, end);
  const int exit_fd = OpenExitDescriptor(pid);
  auto start = std::chrono::steady_clock::now();
  Collected collected = Collected::Ended;
  for (bool ended = false; !ended;) {
    struct pollfd fds[Streams::kCount + 1];
    int stream_of[Streams::kCount];
    int count = 0;
    for (int k = 0; k < Streams::kCount; ++k) {
      if (streams.open(k)) {
        stream_of[count] = k;
        fds[count++] = {streams.fd(k), POLLIN, 0};
      }
    }
    const int streams_polled = count;
    if (exit_fd >= 0) {
      fds[count++] = {exit_fd, POLLIN, 0};
    }
    if (stop_signals.TakeResumed()) {
      start = std::chrono::steady_clock::now(); // a pause is not the module's time
    }
    int wait_ms = 0;
    if (!WaitTime(options, start, stop_signals, &wait_ms, &collected)) {
      break;
    }
    if (exit_fd < 0) {
      wait_ms = std::min(wait_ms, 10);
    }
    if (poll(fds, static_cast<nfds_t>(count), wait_ms) < 0 && errno != EINTR) {
      break;
    }
    ended = exit_fd >= 0 ? fds[streams_polled].revents != 0 : HasEnded(pid);
    if (!ended && stop_signals.Received() == 0) {
      ContinueIfStopped(pid);
    }
    for (int i = 0; i < streams_polled; ++i) {
      size_t got = 0;
      bool got_record = false;
      if (fds[i].revents != 0 && !streams.ReadOnce(stream_of[i], &got, &got_record)) {
        collected = Collected::Refused;
        ended = true;
        break;
      }
      if (got_record) {
        start = std::chrono::steady_clock::now(); // each step has its own time limit
      }
    }
  }
  if (collected == Collected::Ended && !streams.ReadWhatIsThere()) {
    collected = Collected::Refused;
  }
  if (exit_fd >= 0) {
    close(exit_fd);
  }
  return collected;
}

// Waits for the child and names the cause of its end. A child that a stop
// signal's grace ran out on is killed with its group; no entry is named for
// it, as the parent ended it wherever it was.
void Reap(pid_t pid, Collected collected, const child::SharedState &shared, ChildEnd *end) {
  if (collected == Collected::Stopped && kill(-pid, SIGKILL) != 0) {
    kill(pid, SIGKILL);
  } else if (collected != Collected::Ended) {
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (collected != Collected::Stopped) {
    child::ReadShared(shared, end);
  }
  if (collected == Collected::TimedOut) {
    end->kind = ChildEnd::Kind::TimedOut;
  } else if (collected == Collected::Refused) {
    end->kind = ChildEnd::Kind::Refused;
  } else if (WIFSIGNALED(status)) {
    end->kind = ChildEnd::Kind::Signalled;
    end->code = static_cast<uint32_t>(WTERMSIG(status));
  } else {
    end->kind = shared.finished ? ChildEnd::Kind::Finished : ChildEnd::Kind::Exited;
    end->code = static_cast<uint32_t>(WEXITSTATUS(status));
  }
}

} // namespace

bool RunJob(const ChildJob &job, const std::vector<std::string> &args, const JobOptions &options,
            const RecordHandler &on_record, ChildEnd *end, std::string *error) {
  *end = ChildEnd();
  child::SharedState *shared = MapShared();
  if (!shared) {
    *error = "cannot create shared memory for a child process";
    return false;
  }
  Pipes pipes;
  if (!pipes.Open(options.capture_output)) {
    *error = "cannot create a pipe for a child process";
    pipes.CloseAll();
    munmap(shared, sizeof *shared);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t parent = getpid();
  child::BecomeSubreaper(); // what the child leaves behind comes to this process
  child::StopSignalPassOn stop_signals;
  const pid_t pid = fork();
  if (pid < 0) {
    stop_signals.Restore();
    pipes.CloseAll();
    munmap(shared, sizeof *shared);
    *error = "cannot fork a child process";
    return false;
  }
  if (pid == 0) {
    stop_signals.Restore(); // the child goes back to the handlers it had
    RunInFork(job, args, options.capture_output, parent, &pipes, shared);
  }
  setpgid(pid, pid); // as the child does: whichever comes first
  const unsigned long long since = child::StartTime(pid);
  stop_signals.PassTo(pid);
  pipes.CloseWriteEnds();
  const Collected collected = Collect(pid, options, on_record, pipes, stop_signals, end);
  Reap(pid, collected, *shared, end);
  const child::LeftProcesses left = child::EndLeftProcesses(pid, since);
  end->left_running = left.ended;
  end->not_ended = left.not_ended;
  stop_signals.Restore();
  end->stop_signal = stop_signals.Received();
  end->seconds = child::Since(start);
  pipes.CloseAll();
  munmap(shared, sizeof *shared);
  return true;
}

void EndAsStopped(const ChildEnd &end) {
  if (end.stop_signal != 0) {
    child::RunStopCleanup();
    raise(end.stop_signal); // the handlers this process had before the child
    signal(end.stop_signal, SIG_DFL);
    raise(end.stop_signal);
  }
}

namespace child {

bool WriteChannel(const std::string &bytes) {
  const int channel = OwnChannel();
  if (channel < 0) {
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(channel, bytes.data() + done, bytes.size() - done);
    if (put <= 0) {
      if (put < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

} // namespace child

void UseThisProgramForChildren() {}

int RunAsChild(const std::vector<std::string> &) {
  std::cerr << "sehost: __child is internal to the Windows build\n";
  return 2;
}

} // namespace sehost

#endif
