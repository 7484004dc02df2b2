#if !defined(_WIN32)

#include "tools/sehost/sandbox/process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace sehost {
namespace child {

namespace {

struct ProcessStat {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;
  unsigned long long start = 0;
};

// One process's line in /proc; false when it is gone, also when it ends
// while its line is read.
bool ReadStat(pid_t pid, ProcessStat *stat) {
  char path[40];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) {
    return false;
  }
  text[got] = '\0';
  // The name in parentheses may hold any byte but a NUL: the fields follow its last ')'.
  const char *fields = strrchr(text, ')');
  int parent = 0;
  if (!fields || sscanf(fields + 1,
                        " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
                        "%*d %llu",
                        &stat->state, &parent, &stat->start) != 3) {
    return false;
  }
  stat->pid = pid;
  stat->parent = static_cast<pid_t>(parent);
  return true;
}

// The children of `parent` that its threads started (or that were handed
// to it), from its own entries in /proc: a few small reads, quick enough to
// keep up with a process that forks without pause.
void AddChildren(pid_t parent, std::vector<pid_t> *children) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(parent));
  DIR *tasks = opendir(path);
  if (!tasks) {
    return;
  }
  while (const struct dirent *task = readdir(tasks)) {
    if (task->d_name[0] == '.') {
      continue;
    }
    char list_path[96];
    snprintf(list_path, sizeof list_path, "%s/%.20s/children", path, task->d_name);
    const int fd = open(list_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno != EINTR) {
        break;
      }
      text.append(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(fd);
    const char *next = text.c_str();
    for (char *end = nullptr;; next = end) {
      const long pid = strtol(next, &end, 10);
      if (end == next) {
        break;
      }
      children->push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(tasks);
}

// The processes below `root` that started at `since` or later, but `skip`.
std::vector<ProcessStat> Below(pid_t root, unsigned long long since, pid_t skip) {
  std::vector<ProcessStat> below;
  std::vector<pid_t> parents = {root};
  std::set<pid_t> seen = {root, skip};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    std::vector<pid_t> children;
    AddChildren(parent, &children);
    for (pid_t pid : children) {
      ProcessStat stat;
      // The parent read again: the id may have ended and been taken anew.
      if (seen.insert(pid).second && ReadStat(pid, &stat) && stat.parent == parent &&
          stat.start >= since) {
        below.push_back(stat);
        parents.push_back(pid);
      }
    }
  }
  return below;
}

bool Gone(const ProcessStat &process) { return process.state == 'Z' || process.state == 'X'; }
bool Stopped(const ProcessStat &process) { return process.state == 'T' || process.state == 't'; }

// Reaps a process of this one's that has ended.
void ReapIfOwn(const ProcessStat &process, pid_t self) {
  if (process.parent == self && Gone(process)) {
    while (waitpid(process.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

constexpr double kStopBound = 1.0; // seconds for each phase
double SecondsSince(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

// Stops every process below this one until a walk, twice in a row, finds
// none that is not stopped yet: a stopped process starts no other, so a
// process that forks without pause cannot outrun the walk.
void StopAllBelow(pid_t child, unsigned long long since) {
  const pid_t self = getpid();
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int quiet = 0; quiet < 2 && SecondsSince(start) < kStopBound;) {
    bool all_stopped = true;
    for (const ProcessStat &process : Below(self, since, child)) {
      ReapIfOwn(process, self);
      if (!Gone(process) && !Stopped(process)) {
        kill(process.pid, SIGSTOP);
        all_stopped = false;
      }
    }
    quiet = all_stopped ? quiet + 1 : 0;
  }
}

} // namespace

void BecomeSubreaper() {
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  (void)done;
}

unsigned long long StartTime(pid_t pid) {
  ProcessStat stat;
  return ReadStat(pid, &stat) ? stat.start : 0;
}

LeftProcesses EndLeftProcesses(pid_t child, unsigned long long since) {
  StopAllBelow(child, since);
  const pid_t self = getpid();
  std::set<pid_t> ended;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Each round kills what it finds, all stopped but one that a stopped
  // group's orphaning continued meanwhile; what a killed process leaves (its
  // zombie, the zombies of its children) comes to this process for the next.
  std::vector<ProcessStat> left = Below(self, since, child);
  while (!left.empty() && SecondsSince(start) < kStopBound) {
    for (const ProcessStat &process : left) {
      if (!Gone(process) && kill(process.pid, SIGKILL) == 0) {
        ended.insert(process.pid);
      }
      ReapIfOwn(process, self);
    }
    usleep(200);
    left = Below(self, since, child);
  }
  LeftProcesses result;
  for (const ProcessStat &process : left) {
    if (!Gone(process)) {
      ended.erase(process.pid);
      ++result.not_ended;
    }
  }
  result.ended = static_cast<int>(ended.size());
  return result;
}

} // namespace child
} // namespace sehost

#endif
