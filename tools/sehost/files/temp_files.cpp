#include "tools/sehost/files/temp_files.h"

#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/files/writer.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sehost {

namespace {

// A fixed table, so that a signal handler can walk it without allocating.
constexpr int kSlots = 16;
constexpr size_t kPathBytes = 4096;

struct Slot {
  volatile sig_atomic_t used;
  char path[kPathBytes];
};

Slot g_slots[kSlots];
volatile int g_report_fd = -1;

size_t Length(const char *text) {
  size_t n = 0;
  while (text[n]) {
    ++n;
  }
  return n;
}

void WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
#if defined(_WIN32)
    const int written = _write(fd, data, static_cast<unsigned>(size));
#else
    const ssize_t written = write(fd, data, size);
#endif
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void Report(char sign, const char *path) {
  const int fd = g_report_fd;
  if (fd < 0) {
    return;
  }
  char line[kPathBytes + 2];
  const size_t n = Length(path);
  line[0] = sign;
  memcpy(line + 1, path, n);
  line[n + 1] = '\n';
  WriteAll(fd, line, n + 2);
}

void RemoveFile(const char *path) {
#if defined(_WIN32)
  _unlink(path);
#else
  unlink(path);
#endif
}

// Unregisters path; true when it was registered.
bool Unregister(const std::string &path) {
  for (Slot &slot : g_slots) {
    if (slot.used && path == slot.path) {
      slot.used = 0;
      Report('-', path.c_str());
      return true;
    }
  }
  return false;
}

volatile sig_atomic_t g_interrupted = 0;

#if defined(_WIN32)
// Windows runs a Ctrl-C handler on a thread of its own while the main thread
// still holds the temporary file open, and an open file cannot be removed
// there: the run is asked to stop, and its writer discards the file.
void OnInterrupt(int signal_number) {
  g_interrupted = 1;
  signal(signal_number, OnInterrupt);
}
#endif

void OnSignal(int signal_number) {
  DiscardAllTemps();
  // Default action from here on: the process ends as the signal means.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

} // namespace

std::string CreateTempBeside(const std::string &final_path, std::string *error) {
  const std::filesystem::path target = FsPath(final_path);
  std::string directory = FsText(target.parent_path());
  if (directory.empty()) {
    directory = ".";
  }
  // Hidden, marked as sehost's, and unique through mkstemp's random part.
  std::string stem = FsText(target.filename()).substr(0, 64);
  std::string pattern = directory + "/." + stem + ".sehost-XXXXXX";
  if (pattern.size() >= kPathBytes) {
    *error = "the path '" + final_path + "' is too long";
    return "";
  }
  Slot *free_slot = nullptr;
  for (Slot &slot : g_slots) {
    if (!slot.used) {
      free_slot = &slot;
      break;
    }
  }
  if (!free_slot) {
    *error = "too many temporary files at once";
    return "";
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot create a file in the directory '" + directory + "' (for '" + final_path +
             "'): " + strerror(errno);
    return "";
  }
#if defined(_WIN32)
  _close(fd);
#else
  // mkstemp makes the file private; the result gets the mode of any new file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
#endif
  memcpy(free_slot->path, name.data(), name.size());
  free_slot->used = 1;
  Report('+', free_slot->path);
  return std::string(name.data());
}

bool CommitTemp(const std::string &temp, const std::string &final_path, std::string *error) {
  std::error_code code;
  // A file that is replaced keeps its permissions.
  const std::filesystem::file_status existing = std::filesystem::status(FsPath(final_path), code);
  if (!code && std::filesystem::is_regular_file(existing)) {
    std::filesystem::permissions(FsPath(temp), existing.permissions(), code);
  }
  std::filesystem::rename(FsPath(temp), FsPath(final_path), code);
  if (code) {
    *error = "cannot put the result in place as '" + final_path + "': " + code.message();
    DiscardTemp(temp);
    return false;
  }
  Unregister(temp);
  return true;
}

void DiscardTemp(const std::string &temp) {
  if (Unregister(temp)) {
    RemoveFile(temp.c_str());
  }
}

void DiscardAllTemps() {
  DiscardUnfinishedResults(); // the one writer's, too
  for (Slot &slot : g_slots) {
    if (slot.used) {
      RemoveFile(slot.path);
      slot.used = 0;
      Report('-', slot.path);
    }
  }
}

void ReportTempsTo(int fd) { g_report_fd = fd; }

void ReportTemp(char sign, const std::string &path) {
  if (path.find('\n') == std::string::npos && path.size() < kPathBytes) {
    Report(sign, path.c_str());
  }
}

bool Interrupted() { return g_interrupted != 0; }

void InstallTempCleanup() {
#if defined(_WIN32)
  signal(SIGINT, OnInterrupt);
  signal(SIGBREAK, OnInterrupt);
  const int kSignals[] = {SIGTERM, SIGSEGV, SIGFPE, SIGILL, SIGABRT};
  for (int s : kSignals) {
    signal(s, OnSignal);
  }
#else
  // Every signal that ends a process by default, from outside or by a fault;
  // one the caller set to be ignored (nohup) stays ignored.
  const int kSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                          SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE, SIGSEGV,
                          SIGBUS,  SIGFPE,    SIGILL,  SIGABRT, SIGTRAP, SIGSYS};
  for (int s : kSignals) {
    struct sigaction current;
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(s, &action, nullptr);
  }
#endif
}

} // namespace sehost
