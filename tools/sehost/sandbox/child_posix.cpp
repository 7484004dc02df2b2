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
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/sandbox/child_state.h"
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

void Drain(int fd, std::string *text, bool *open) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    child::Keep(text, buffer, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    *open = false;
  }
}

// The channel's bytes to whole records, each handed to the handler; false
// when the child is to be ended for what it sent (*why says what).
bool DrainRecords(int fd, RecordReader *reader, const RecordHandler &on_record, bool *open,
                  bool *got_record, std::string *why) {
  char buffer[65536];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) {
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      *open = false;
    }
    return true;
  }
  if (!reader->Feed(buffer, static_cast<size_t>(got))) {
    *why = "the child process sent a record larger than 16 MiB";
    return false;
  }
  Record record;
  while (reader->Next(&record)) {
    *got_record = true;
    if (on_record && !on_record(record, why)) {
      return false;
    }
  }
  return true;
}

enum class Collected { Ended, TimedOut, Refused };

// Reads the channel and the streams until the child closes them all. The
// time limit is counted afresh from each record.
Collected Collect(const JobOptions &options, const RecordHandler &on_record, const Pipes &pipes,
                  ChildEnd *end) {
  bool channel_open = true;
  bool output_open = pipes.output[0] >= 0;
  bool errors_open = pipes.errors[0] >= 0;
  RecordReader reader;
  auto start = std::chrono::steady_clock::now();
  while (channel_open || output_open || errors_open) {
    struct pollfd fds[3];
    int count = 0;
    if (channel_open) {
      fds[count++] = {pipes.channel[0], POLLIN, 0};
    }
    if (output_open) {
      fds[count++] = {pipes.output[0], POLLIN, 0};
    }
    if (errors_open) {
      fds[count++] = {pipes.errors[0], POLLIN, 0};
    }
    int wait_ms = 200;
    if (options.timeout_seconds > 0.0) {
      const double left = options.timeout_seconds - child::Since(start);
      if (left <= 0.0) {
        return Collected::TimedOut;
      }
      wait_ms = static_cast<int>(left * 1000.0) + 1;
    }
    if (poll(fds, static_cast<nfds_t>(count), wait_ms) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == pipes.channel[0]) {
        bool got_record = false;
        if (!DrainRecords(pipes.channel[0], &reader, on_record, &channel_open, &got_record,
                          &end->refusal)) {
          return Collected::Refused;
        }
        if (got_record) {
          start = std::chrono::steady_clock::now(); // each step has its own time limit
        }
      } else if (fds[i].fd == pipes.output[0]) {
        Drain(pipes.output[0], &end->output, &output_open);
      } else {
        Drain(pipes.errors[0], &end->errors, &errors_open);
      }
    }
  }
  return Collected::Ended;
}

// Waits for the child and names the cause of its end.
void Reap(pid_t pid, Collected collected, const child::SharedState &shared, ChildEnd *end) {
  if (collected != Collected::Ended) {
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child::ReadShared(shared, end);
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
  stop_signals.PassTo(pid);
  pipes.CloseWriteEnds();
  const Collected collected = Collect(options, on_record, pipes, end);
  Reap(pid, collected, *shared, end);
  stop_signals.Restore();
  end->stop_signal = stop_signals.Received();
  end->seconds = child::Since(start);
  pipes.CloseAll();
  munmap(shared, sizeof *shared);
  return true;
}

void EndAsStopped(const ChildEnd &end) {
  if (end.stop_signal != 0) {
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
