/*
 * Implements the file operations on directory descriptors with the *at() calls, so that a name is
 * looked up in the directory that was opened even if that directory's path changes meaning later.
 * Failures come back as errno values, which ErrorText turns into words. The last part keeps a
 * fixed table of temporary names: RegisterTemporary fills a slot, ReleaseTemporary frees it, and
 * RemoveAllTemporaries, handed to SetStopCleanup, unlinks what is left. Each slot has its own
 * duplicate of the directory descriptor, so it does not depend on the Directory object living on.
 */
#if !defined(_WIN32)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/sehost/files/file_system.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {
namespace fsys {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// RENAME_NOREPLACE / RENAME_EXCHANGE are what make commits exact; a kernel
// or file system without them says ENOSYS or EINVAL.
constexpr unsigned kRenameNoReplace = 1u << 0;
constexpr unsigned kRenameExchange = 1u << 1;

int RenameAt2(int dir, const char *from, const char *to, unsigned flags) {
  return renameat2(dir, from, dir, to, flags);
}

const char *OtherKind(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a regular file";
}

// The user may write the file, and it is not marked read-only for all: root
// passes access(), yet a file without any write bit is one its owner keeps.
bool Writable(int dir, const char *name, mode_t mode) {
  // AT_EACCESS asks for the effective user, by whom an open is judged; a plain access check uses
  // the real one. For mode 0444 the first test already says no, even for root.
  return (mode & 0222) != 0 && faccessat(dir, name, W_OK, AT_EACCESS) == 0;
}

} // namespace

Directory::~Directory() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

Directory::Directory(Directory &&other) noexcept
    : fd_(other.fd_), wide_path_(std::move(other.wide_path_)), path_(std::move(other.path_)) {
  // The source must give up the descriptor, or its destructor would close the one now held here.
  other.fd_ = -1;
}

Directory &Directory::operator=(Directory &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool Directory::valid() const { return fd_ >= 0; }

bool Directory::Open(const std::string &path, bool make_missing, std::string *error) {
  path_ = path;
  if (!make_missing) {
    fd_ = open(path.c_str(), kDirectoryFlags);
    if (fd_ < 0) {
      *error = errno == ENOENT ? "does not exist" : ErrorText(errno);
      return false;
    }
    return true;
  }
  // Walk the path, making what is missing; each step opens the next
  // component relative to the one before.
  int current = open(path[0] == '/' ? "/" : ".", kDirectoryFlags);
  size_t at = 0;
  // For "out//a/" the parts are "out", "" and "a"; empty ones and "." are skipped, so doubled and
  // trailing slashes do no harm. Between steps `current` is the one descriptor held, and each way
  // out closes it or hands it to fd_.
  while (current >= 0 && at < path.size()) {
    const size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? slash : slash - at);
    at = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    int next = openat(current, part.c_str(), kDirectoryFlags);
    if (next < 0 && errno == ENOENT) {
      // A directory made here is ours: opened without following a link.
      if (mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot make the directory '" + path.substr(0, at) + "': " + ErrorText(errno);
        close(current);
        return false;
      }
      // EEXIST is accepted above because another process may have made the name in between;
      // O_NOFOLLOW then refuses it if it is a link, a dangling one included.
      next = openat(current, part.c_str(), kDirectoryFlags | O_NOFOLLOW);
    }
    // close() may change errno, so the reason openat gave is kept for the message.
    const int saved = errno;
    close(current);
    if (next < 0) {
      *error = "cannot open the directory '" + path.substr(0, at) + "': " + ErrorText(saved);
      return false;
    }
    current = next;
  }
  fd_ = current;
  if (fd_ < 0) {
    *error = ErrorText(errno);
    return false;
  }
  return true;
}

bool Directory::OpenChild(const std::string &name, Directory *child, std::string *error) const {
  const int fd = openat(fd_, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
  if (fd < 0) {
    *error = ErrorText(errno);
    return false;
  }
  *child = Directory();
  child->fd_ = fd;
  child->path_ = path_ + "/" + name;
  return true;
}

bool Inspect(const Directory &dir, const std::string &name, Entry *entry, std::string *error) {
  *entry = Entry();
  struct stat info;
  if (fstatat(dir.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing entry is an answer, not a failure: type stays Missing and the result is true,
    // which leaves false for a lookup that went wrong.
    if (errno == ENOENT) {
      return true;
    }
    *error = ErrorText(errno);
    return false;
  }
  entry->id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  entry->mode = static_cast<uint32_t>(info.st_mode & 07777);
  if (S_ISLNK(info.st_mode)) {
    entry->type = EntryType::Link;
  } else if (S_ISREG(info.st_mode)) {
    entry->type = EntryType::Regular;
  } else if (S_ISDIR(info.st_mode)) {
    entry->type = EntryType::Directory;
  } else {
    entry->type = EntryType::Other;
    entry->other_kind = OtherKind(info.st_mode);
  }
  entry->writable = Writable(dir.fd(), name.c_str(), info.st_mode);
  return true;
}

bool IdentityOf(const std::string &path, FileId *id) {
  struct stat info;
  // stat() follows links, so a link and its target give the same id; any failure, not just a
  // missing file, returns false.
  if (stat(path.c_str(), &info) != 0) {
    return false;
  }
  *id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
}

bool ReadStart(const Directory &dir, const std::string &name, size_t limit, std::string *bytes) {
  bytes->clear();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is then checked on the
  // descriptor, so a name swapped after the open does not matter.
  const int fd = openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[65536];
  while (ok && bytes->size() < limit) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - bytes->size()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

bool ReadWholeFile(const std::string &path, size_t limit, std::string *bytes, std::string *error) {
  bytes->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > limit) {
    *error = fd < 0 ? ErrorText(errno)
                    : (S_ISREG(info.st_mode) ? "it is too large" : "it is not a regular file");
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  bytes->resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  // Reads exactly the size fstat reported: a file that shrinks meanwhile fails at the early end of
  // file, and bytes added to it are left out. The limit test above bounds the allocation.
  while (done < bytes->size()) {
    const ssize_t n = read(fd, &(*bytes)[done], bytes->size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *error = n < 0 ? ErrorText(errno) : "it changed while it was read";
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

bool ListNames(const Directory &dir, std::vector<std::string> *names) {
  names->clear();
  // closedir() closes the descriptor given to fdopendir(), so the stream gets one of its own and
  // dir stays open. Opening "." anew also gives a separate read position, which a dup() would
  // share.
  const int fd = openat(dir.fd(), ".", kDirectoryFlags);
  DIR *stream = fd < 0 ? nullptr : fdopendir(fd);
  if (!stream) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  while (const dirent *item = readdir(stream)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") {
      names->push_back(name);
    }
  }
  closedir(stream);
  return true;
}

int CreateNew(const Directory &dir, const std::string &name, bool executable, int *error_number) {
  // O_EXCL makes the kernel test and create in one step. The umask narrows the mode: with 022,
  // 0666 becomes 0644 and 0777 becomes 0755.
  const int fd = openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        executable ? 0777 : 0666);
  *error_number = fd < 0 ? errno : 0;
  return fd;
}

int CreateUnnamed(const Directory &dir, int *error_number) {
  // LinkUnnamed needs /proc, or the privilege to link by descriptor.
  if (access("/proc/self/fd", X_OK) != 0 && geteuid() != 0) {
    *error_number = 0;
    return -1;
  }
  // O_EXCL is left out on purpose of the call: with it, O_TMPFILE makes a file that can never be
  // linked, and LinkUnnamed would fail.
  const int fd = openat(dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // A file system without unnamed files refuses in one of these ways.
  const bool none =
      fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS);
  *error_number = fd >= 0 || none ? 0 : errno;
  return fd;
}

bool LinkUnnamed(int fd, const Directory &dir, const std::string &name, int *error_number) {
  // Through /proc (any user may), else by the descriptor itself (which the
  // kernel allows only with CAP_DAC_READ_SEARCH).
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // The /proc entry is a link to the open file; without AT_SYMLINK_FOLLOW linkat would try to link
  // that entry itself. ENOENT, as when /proc is not mounted, leads to the second way.
  bool linked = linkat(AT_FDCWD, path, dir.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (!linked && errno == ENOENT) {
    linked = linkat(fd, "", dir.fd(), name.c_str(), AT_EMPTY_PATH) == 0;
  }
  *error_number = linked ? 0 : errno;
  return linked;
}

bool LinkWithin(const Directory &dir, const std::string &from, const std::string &to,
                int *error_number) {
  const bool linked = linkat(dir.fd(), from.c_str(), dir.fd(), to.c_str(), 0) == 0;
  *error_number = linked ? 0 : errno;
  return linked;
}

bool MakeNewDirectory(const Directory &dir, const std::string &name, int *error_number) {
  const bool made = mkdirat(dir.fd(), name.c_str(), 0777) == 0;
  *error_number = made ? 0 : errno;
  return made;
}

// fchmod is not narrowed by the umask, so the bits arrive as they were. The mask drops the
// set-user-ID, set-group-ID and sticky bits, which Inspect does report.
void CopyMode(int fd, uint32_t mode) { fchmod(fd, static_cast<mode_t>(mode & 0777)); }

bool AddExecute(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    return false;
  }
  // A read bit shifted right by two is the execute bit of the same class: 0640 has read bits 0440,
  // which become 0110, and the mode ends as 0750.
  const mode_t read_bits = info.st_mode & 0444;
  return fchmod(fd, (info.st_mode & 0777) | (read_bits >> 2)) == 0;
}

bool WriteAll(int fd, const void *data, size_t size, int *error_number) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    // write() may take only part of the data, so the loop goes on from where it stopped. A return
    // of 0 sets no errno and is reported as EIO, since retrying could loop for ever.
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *error_number = n < 0 ? errno : EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAt(int fd, uint64_t offset, void *data, size_t size) {
  char *bytes = static_cast<char *>(data);
  while (size > 0) {
    // pread leaves the file position alone, so this can be mixed with WriteAll on one descriptor.
    // Meeting the end of file before `size` bytes is a failure.
    const ssize_t n = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool WriteAt(int fd, uint64_t offset, const void *data, size_t size, int *error_number) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *error_number = n < 0 ? errno : EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

uint64_t SizeOf(int fd) {
  struct stat info;
  // 0 stands for a failed fstat as well as for an empty file.
  return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

FileId IdOfOpen(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    return FileId();
  }
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

bool SyncFile(int fd, int *error_number) {
  // A file system without fsync (EINVAL) passes.
  const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  *error_number = synced ? 0 : errno;
  return synced;
}

bool CloseChecked(int fd, int *error_number) {
  const bool closed = close(fd) == 0;
  *error_number = closed ? 0 : errno;
  return closed;
}

bool SyncAndClose(int fd, int *error_number) {
  // The descriptor is closed even when the sync failed, so the caller must not close it again; the
  // sync's error, being the first, is the one reported.
  int sync_error = 0;
  const bool synced = SyncFile(fd, &sync_error);
  const bool closed = CloseChecked(fd, error_number);
  *error_number = !synced ? sync_error : *error_number;
  return synced && closed;
}

void CloseQuietly(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

// Flushes the directory's entries, so that a rename or link made in it can outlast a power loss;
// the result is not checked.
void SyncDirectory(const Directory &dir) { fsync(dir.fd()); }

bool RenameWithin(const Directory &dir, const std::string &from, const std::string &to,
                  RenameMode mode, int *error_number) {
  int result = -1;
  if (mode == RenameMode::Replace) {
    result = renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str());
  } else {
    const unsigned flags = mode == RenameMode::Exchange ? kRenameExchange : kRenameNoReplace;
    result = RenameAt2(dir.fd(), from.c_str(), to.c_str(), flags);
    // Only NoReplace has a fallback here; an Exchange the system cannot do goes back to the caller
    // with its errno.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS) && mode == RenameMode::NoReplace) {
      // A file system without renameat2: link() refuses an existing name for
      // a file; a directory is checked just before.
      struct stat info;
      if (fstatat(dir.fd(), to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // The fstatat that succeeded set no error, yet the end of the function reports errno.
        errno = EEXIST;
        result = -1;
      } else if (linkat(dir.fd(), from.c_str(), dir.fd(), to.c_str(), 0) == 0) {
        result = unlinkat(dir.fd(), from.c_str(), 0);
      } else if (errno == EPERM || errno == EISDIR) {
        // linkat refuses a directory with EPERM, which leads here; a file system without hard
        // links answers the same way.
        result = renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str());
      }
    }
  }
  *error_number = result == 0 ? 0 : errno;
  return result == 0;
}

bool RemoveEntry(const Directory &dir, const std::string &name, bool directory) {
  return unlinkat(dir.fd(), name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
}

std::string ErrorText(int error_number) { return strerror(error_number); }

SignalHold::SignalHold() {
  static_assert(sizeof(sigset_t) <= sizeof saved_, "room for a signal mask");
  sigset_t all;
  sigfillset(&all);
  // Signals that arrive now stay pending until the destructor puts the old mask back. Holds may be
  // nested, as the inner one restores a mask that still blocks. SIGKILL and SIGSTOP cannot be
  // held.
  sigprocmask(SIG_BLOCK, &all, reinterpret_cast<sigset_t *>(saved_));
}

SignalHold::~SignalHold() {
  sigprocmask(SIG_SETMASK, reinterpret_cast<const sigset_t *>(saved_), nullptr);
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

bool ProcessEnded(uint32_t pid) {
  // Signal 0 sends nothing and only tests the process. EPERM means it exists under another user,
  // so ESRCH alone counts as ended. A pid of 0 would address the process group and is answered
  // false.
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string HostTag() {
  // The host's name and this process's pid namespace: a pid means the same
  // process only where both agree.
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  std::string text = name;
  char space[64] = "";
  // readlink adds no terminator, hence the string of n bytes. Without /proc the tag rests on the
  // host name alone.
  const ssize_t n = readlink("/proc/self/ns/pid", space, sizeof space - 1);
  text += n > 0 ? std::string(space, static_cast<size_t>(n)) : std::string();
  uint32_t hash = 2166136261u; // FNV-1a
  for (const char c : text) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  char tag[9];
  snprintf(tag, sizeof tag, "%08x", hash);
  return tag;
}

// --- temporary names for the signal handlers -------------------------------

namespace {

constexpr int kSlots = 64;
constexpr size_t kNameBytes = 256;

// Plain data of fixed size, which a signal handler can read without allocating. The other fields
// have a meaning only while `used` is set.
struct Slot {
  volatile sig_atomic_t used;
  int dir;     // a descriptor of its own
  pid_t owner; // a forked child never removes its parent's files
  bool directory;
  char name[kNameBytes];
};

Slot g_slots[kSlots];

} // namespace

int RegisterTemporary(const Directory &dir, const std::string &name, bool directory) {
  // A stop signal passed to a child ends this process with its results unmade.
  SetStopCleanup(&RemoveAllTemporaries);
  if (name.size() >= kNameBytes) {
    // -1 means the name is not tracked and the handlers will not remove it. ReleaseTemporary
    // ignores -1, so the caller may pass it on.
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    Slot &slot = g_slots[i];
    if (!slot.used) {
      slot.dir = fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
      slot.owner = getpid();
      slot.directory = directory;
      memcpy(slot.name, name.c_str(), name.size() + 1);
      // Set after the other fields: a handler must not take a half-filled slot for a used one.
      slot.used = 1;
      return i;
    }
  }
  return -1;
}

bool IsRegisteredTemporary(const std::string &name) {
  // Compares the name alone, not its directory, so the same name registered in another directory
  // matches too.
  for (const Slot &slot : g_slots) {
    if (slot.used && name == slot.name) {
      return true;
    }
  }
  return false;
}

void ReleaseTemporary(int index) {
  if (index < 0 || index >= kSlots || !g_slots[index].used) {
    return;
  }
  Slot &slot = g_slots[index];
  // Cleared before the close, so that a handler running in between skips the slot instead of using
  // a closed descriptor.
  slot.used = 0;
  close(slot.dir);
}

void RemoveAllTemporaries() {
  // Files first, so that the temporary directories they are in are empty.
  const pid_t self = getpid();
  for (const bool directories : {false, true}) {
    for (Slot &slot : g_slots) {
      // A forked child inherits the table, hence the owner test. Clearing `used` afterwards makes
      // a second call skip the slot.
      if (slot.used && slot.owner == self && slot.directory == directories) {
        unlinkat(slot.dir, slot.name, directories ? AT_REMOVEDIR : 0);
        slot.used = 0;
        close(slot.dir);
      }
    }
  }
}

} // namespace fsys
} // namespace sehost

#endif
