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
#include <unistd.h>

#include <set>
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

std::vector<ProcessStat> AllProcesses() {
  std::vector<ProcessStat> all;
  DIR *proc = opendir("/proc");
  if (!proc) {
    return all;
  }
  while (const struct dirent *entry = readdir(proc)) {
    char *end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    ProcessStat stat;
    if (pid > 0 && *end == '\0' && ReadStat(static_cast<pid_t>(pid), &stat)) {
      all.push_back(stat);
    }
  }
  closedir(proc);
  return all;
}

// The processes below `root` that started at `since` or later.
std::vector<ProcessStat> Below(const std::vector<ProcessStat> &all, pid_t root,
                               unsigned long long since) {
  std::set<pid_t> inside = {root};
  std::vector<ProcessStat> below;
  for (size_t found = 1; found != 0;) {
    found = 0;
    for (const ProcessStat &process : all) {
      if (process.start >= since && inside.count(process.parent) != 0 &&
          inside.insert(process.pid).second) {
        below.push_back(process);
        ++found;
      }
    }
  }
  return below;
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

int EndLeftProcesses(pid_t child, unsigned long long since) {
  const pid_t self = getpid();
  std::set<pid_t> ended;
  // Each round ends what it finds; what a killed process leaves (a zombie,
  // a process it started meanwhile) comes to this process for the next.
  for (int round = 0; round < 1000; ++round) {
    bool left = false;
    for (const ProcessStat &process : Below(AllProcesses(), self, since)) {
      if (process.pid == child) {
        continue;
      }
      left = true;
      if (process.state != 'Z' && process.state != 'X') {
        kill(process.pid, SIGKILL);
        ended.insert(process.pid);
      }
      if (process.parent == self) {
        while (waitpid(process.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
    if (!left) {
      break;
    }
    usleep(500);
  }
  return static_cast<int>(ended.size());
}

} // namespace child
} // namespace sehost

#endif
