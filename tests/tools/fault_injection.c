// Preloaded into sehost by files_fault_test.sh: records the file-system
// calls the writer makes and makes chosen ones fail, so that a test sees the
// order of syncs and renames, and what a failing rename or sync leaves.
//
//   SEHOST_FAULT_LOG=FILE     one line per call: "fsync file", "fsync dir",
//                             "rename FROM TO", "link FROM TO", "unlink NAME",
//                             "tmpfile" (names without their directory)
//   SEHOST_FAULT_WATCH=PATH   after every rename, link and unlink: "absent"
//                             in the log when PATH does not exist
//   SEHOST_FAULT_FAIL=LIST    comma-separated CALL=ERRNO or CALL#N=ERRNO:
//                             every call of that kind, or only its N-th,
//                             fails with ERRNO; CALL is fsync, rename, link,
//                             write (to a regular file) or tmpfile (O_TMPFILE);
//                             ERRNO KILL ends the process there by SIGKILL
//   SEHOST_FAULT_SWAP=T=R     R is renamed over T once the result for T is
//                             written, before sehost links it beside T
//                             (another program replacing the target while
//                             sehost writes it)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum Call { kFsync, kRename, kLink, kWrite, kTmpfile, kCalls };
static const char *const kCallNames[kCalls] = {"fsync", "rename", "link", "write", "tmpfile"};

struct Fault {
  int every;      // every call fails
  int nth;        // only this one (from 1); 0: none
  int error;      // with this errno
  unsigned count; // calls so far
};
static struct Fault g_faults[kCalls];
static int g_swapped;

static ssize_t (*real_write)(int, const void *, size_t);

// The "error" that ends the process by SIGKILL at that call.
#define KILL_AT_CALL (-1)

static int ErrorNumber(const char *name) {
  if (strcmp(name, "KILL") == 0) {
    return KILL_AT_CALL;
  }
  static const struct {
    const char *name;
    int value;
  } kErrors[] = {{"EBUSY", EBUSY},           {"EPERM", EPERM},  {"EIO", EIO},
                 {"ENOSPC", ENOSPC},         {"EXDEV", EXDEV},  {"EINVAL", EINVAL},
                 {"EOPNOTSUPP", EOPNOTSUPP}, {"EACCES", EACCES}};
  for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i) {
    if (strcmp(kErrors[i].name, name) == 0) {
      return kErrors[i].value;
    }
  }
  return EIO;
}

__attribute__((constructor)) static void ReadFaults(void) {
  real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  const char *list = getenv("SEHOST_FAULT_FAIL");
  char copy[512];
  snprintf(copy, sizeof copy, "%s", list ? list : "");
  for (char *item = strtok(copy, ","); item; item = strtok(NULL, ",")) {
    char *equals = strchr(item, '=');
    if (!equals) {
      continue;
    }
    *equals = '\0';
    char *hash = strchr(item, '#');
    if (hash) {
      *hash = '\0';
    }
    for (int c = 0; c < kCalls; ++c) {
      if (strcmp(item, kCallNames[c]) == 0) {
        g_faults[c].every = hash == NULL;
        g_faults[c].nth = hash ? atoi(hash + 1) : 0;
        g_faults[c].error = ErrorNumber(equals + 1);
      }
    }
  }
}

// Whether this call of `call` is to fail (errno set).
static int Fails(enum Call call) {
  struct Fault *fault = &g_faults[call];
  fault->count++;
  if (fault->every || (fault->nth > 0 && fault->count == (unsigned)fault->nth)) {
    if (fault->error == KILL_AT_CALL) {
      kill(getpid(), SIGKILL);
    }
    errno = fault->error;
    return 1;
  }
  return 0;
}

static const char *Base(const char *path) {
  if (strncmp(path, "/proc/self/fd/", 14) == 0) {
    return "fd";
  }
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void Log(const char *what, const char *a, const char *b) {
  const char *path = getenv("SEHOST_FAULT_LOG");
  if (!path || !real_write) {
    return;
  }
  char line[1024];
  const int n = snprintf(line, sizeof line, "%s%s%s%s%s\n", what, a ? " " : "", a ? Base(a) : "",
                         b ? " " : "", b ? Base(b) : "");
  const int saved = errno;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    real_write(fd, line, n > 0 && (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(fd);
  }
  errno = saved;
}

// After a call that may take a name away: whether the watched one is there.
static void Watch(void) {
  const char *path = getenv("SEHOST_FAULT_WATCH");
  struct stat info;
  if (path && lstat(path, &info) != 0) {
    Log("absent", path, NULL);
  }
}

static int RegularFile(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Before the temporary name `linked` of the target's result is made.
static void Swap(const char *linked) {
  const char *swap = getenv("SEHOST_FAULT_SWAP");
  const char *equals = swap ? strchr(swap, '=') : NULL;
  if (g_swapped || !equals) {
    return;
  }
  char target[512];
  snprintf(target, sizeof target, "%.*s", (int)(equals - swap), swap);
  char temporary[600];
  snprintf(temporary, sizeof temporary, ".%s.sehost-", Base(target));
  if (strncmp(Base(linked), temporary, strlen(temporary)) != 0) {
    return;
  }
  g_swapped = 1;
  int (*real_rename)(const char *, const char *) =
      (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  real_rename(equals + 1, target);
  Log("swapped", target, NULL);
}

static int Sync(const char *name, int fd) {
  const int regular = RegularFile(fd);
  Log(regular ? "fsync file" : "fsync dir", NULL, NULL);
  if (Fails(kFsync)) {
    return -1;
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
  return real(fd);
}

int fsync(int fd) { return Sync("fsync", fd); }
int fdatasync(int fd) { return Sync("fdatasync", fd); }

ssize_t write(int fd, const void *data, size_t size) {
  if (RegularFile(fd) && Fails(kWrite)) {
    return -1;
  }
  return real_write(fd, data, size);
}

int rename(const char *from, const char *to) {
  Log("rename", from, to);
  if (Fails(kRename)) {
    return -1;
  }
  int (*real)(const char *, const char *) =
      (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  const int result = real(from, to);
  Watch();
  return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  Log("rename", from, to);
  if (Fails(kRename)) {
    return -1;
  }
  int (*real)(int, const char *, int, const char *) =
      (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  const int result = real(from_dir, from, to_dir, to);
  Watch();
  return result;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  Log("rename", from, to);
  if (Fails(kRename)) {
    return -1;
  }
  int (*real)(int, const char *, int, const char *, unsigned) =
      (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
  const int result = real(from_dir, from, to_dir, to, flags);
  Watch();
  return result;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  Swap(to);
  Log("link", from[0] ? from : "fd", to);
  if (Fails(kLink)) {
    return -1;
  }
  int (*real)(int, const char *, int, const char *, int) =
      (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
  const int result = real(from_dir, from, to_dir, to, flags);
  Watch();
  return result;
}

int unlinkat(int dir, const char *name, int flags) {
  Log("unlink", name, NULL);
  int (*real)(int, const char *, int) =
      (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
  const int result = real(dir, name, flags);
  Watch();
  return result;
}

int unlink(const char *name) { return unlinkat(AT_FDCWD, name, 0); }

static int OpenAt(const char *name, int dir, const char *path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    Log("tmpfile", NULL, NULL);
    if (Fails(kTmpfile)) {
      return -1;
    }
  }
  int (*real)(int, const char *, int, ...) =
      (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, name);
  return real(dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  return OpenAt("openat", dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  return OpenAt("openat64", dir, path, flags, mode);
}
