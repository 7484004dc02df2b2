// The few file-system operations the writer is built on, one implementation
// per platform (file_system_posix.cpp, file_system_windows.cpp). Names inside
// a Directory are single path components, opened relative to it and never
// through a symbolic link. Internal to files/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sehost {
namespace fsys {

// An open directory: a descriptor (POSIX) or its wide path (Windows).
class Directory {
public:
  Directory() = default;
  ~Directory();
  Directory(const Directory &) = delete;
  Directory &operator=(const Directory &) = delete;
  Directory(Directory &&other) noexcept;
  Directory &operator=(Directory &&other) noexcept;

  bool valid() const;
  int fd() const { return fd_; }
  const std::wstring &wide_path() const { return wide_path_; }
  const std::string &path() const { return path_; }

  // Opens `path` as given (links in it are the user's and are followed);
  // with make_missing, missing directories along it are created. The error
  // names `for_target`.
  bool Open(const std::string &path, bool make_missing, std::string *error);
  // A directory inside this one, opened without following a link.
  bool OpenChild(const std::string &name, Directory *child, std::string *error) const;

private:
  int fd_ = -1;
  std::wstring wide_path_;
  std::string path_;
};

enum class EntryType { Missing, Regular, Directory, Link, Other };

// File identity: equal ids are the same file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId &o) const { return device == o.device && inode == o.inode; }
};

struct Entry {
  EntryType type = EntryType::Missing;
  const char *other_kind = ""; // "a FIFO", "a device", ... for EntryType::Other
  FileId id;
  uint32_t mode = 0;     // permission bits (POSIX), 0 on Windows
  bool writable = false; // the user may write (or, for a directory, replace) it
};

// The entry `name` in `dir`, links not followed. False (with *error) only
// when it cannot be looked at.
bool Inspect(const Directory &dir, const std::string &name, Entry *entry, std::string *error);
// The identity of a path as the system resolves it (links followed); false
// when it does not exist.
bool IdentityOf(const std::string &path, FileId *id);
// Up to `limit` first bytes of a regular file in dir (not through a link).
bool ReadStart(const Directory &dir, const std::string &name, size_t limit, std::string *bytes);
// A whole regular file by path (links in the path followed; for copies of
// the library and the bridge binaries, which are inputs).
bool ReadWholeFile(const std::string &path, size_t limit, std::string *bytes, std::string *error);
// The names in a directory (not "." or "..").
bool ListNames(const Directory &dir, std::vector<std::string> *names);

// A new file, created exclusively (fails on any existing name, a link
// included); a C runtime descriptor open for reading and writing.
int CreateNew(const Directory &dir, const std::string &name, bool executable, int *error_number);
// A new file without a name in dir (Linux O_TMPFILE): nothing of it stays
// when the process ends before LinkUnnamed. -1 with *error_number 0 where
// the platform or the file system has none (the caller then names one).
int CreateUnnamed(const Directory &dir, int *error_number);
// Gives the unnamed file its first name in dir (fails on an existing name).
bool LinkUnnamed(int fd, const Directory &dir, const std::string &name, int *error_number);
// A second name for the regular file `from` (a hard link); false where the
// file system has none.
bool LinkWithin(const Directory &dir, const std::string &from, const std::string &to,
                int *error_number);
bool MakeNewDirectory(const Directory &dir, const std::string &name, int *error_number);
// Gives the new file the permission bits of the file it replaces.
void CopyMode(int fd, uint32_t mode);
// Execute permission where read permission is (POSIX; nothing on Windows).
bool AddExecute(int fd);
bool WriteAll(int fd, const void *data, size_t size, int *error_number);
bool ReadAt(int fd, uint64_t offset, void *data, size_t size);
// Writes at `offset`, the file position left as it was.
bool WriteAt(int fd, uint64_t offset, const void *data, size_t size, int *error_number);
uint64_t SizeOf(int fd);
FileId IdOfOpen(int fd);
// fsync (checked; a file system without it passes), close (checked).
bool SyncFile(int fd, int *error_number);
bool CloseChecked(int fd, int *error_number);
// fsync, then close; both checked.
bool SyncAndClose(int fd, int *error_number);
void CloseQuietly(int fd);
void SyncDirectory(const Directory &dir);

enum class RenameMode {
  NoReplace, // fails when `to` exists
  Replace,   // replaces the file `to`
  Exchange,  // swaps two directories (replacing a directory result)
};
bool RenameWithin(const Directory &dir, const std::string &from, const std::string &to,
                  RenameMode mode, int *error_number);
bool RemoveEntry(const Directory &dir, const std::string &name, bool directory);

std::string ErrorText(int error_number);

// Holds back stop signals for its lifetime (POSIX), so that a handler never
// runs between a directory result's rename and the release of its names.
class SignalHold {
public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold &) = delete;
  SignalHold &operator=(const SignalHold &) = delete;

private:
  unsigned char saved_[128]; // the previous signal mask (sigset_t)
};

// This process, and whether the process `pid` of this host has ended.
uint32_t ProcessId();
bool ProcessEnded(uint32_t pid);
// Eight hex digits that tell this host (and its process-id space) from
// others sharing a directory.
std::string HostTag();

// Temporary names kept for the signal handlers: registered when made,
// released when committed or removed.
int RegisterTemporary(const Directory &dir, const std::string &name, bool directory);
// Whether `name` is a temporary this process has registered and not released.
bool IsRegisteredTemporary(const std::string &name);
void ReleaseTemporary(int slot);
void RemoveAllTemporaries(); // async-signal-safe

} // namespace fsys
} // namespace sehost
