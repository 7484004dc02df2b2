/*
 * Carries out the file operations with Win32 calls on wide paths: a Directory keeps only its path
 * as text, and Inside joins a name to it just before use. Errors travel as one int, either an
 * errno value or a Win32 code moved up by kWin32Error, so LastError and ErrorText must be changed
 * together. The table of temporaries stores whole paths: RegisterTemporary fills a slot,
 * ReleaseTemporary frees it, and RemoveAllTemporaries deletes what is still listed, files before
 * directories.
 */
#if defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "tools/sehost/escape/utf8.h"
#include "tools/sehost/files/file_system.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {
namespace fsys {

namespace {

// Win32 errors are kept apart from C runtime errno values by this offset.
constexpr int kWin32Error = 100000;

// Codes for an existing or a missing name become EEXIST and ENOENT, so callers can test for them
// as on POSIX. Others keep their number: access denied, 5, becomes 100005. Call it before another
// Win32 call replaces the thread's last error.
int LastError() {
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return EEXIST;
  }
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return ENOENT;
  }
  return kWin32Error + static_cast<int>(code);
}

// Paths are UTF-8; a text that is not (an ANSI argument) is read in the
// ANSI code page. Whether it is UTF-8 is the escapers' rule (escape/utf8.h).
std::wstring Wide(const std::string &text) {
  // MultiByteToWideChar fails on a length of 0, so an empty text returns early. Below, the first
  // call measures and the second fills; the explicit length keeps a terminator out of the count.
  if (text.empty()) {
    return std::wstring();
  }
  const UINT page = IsUtf8(text) ? CP_UTF8 : CP_ACP;
  const int n =
      MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  }
  return wide;
}

std::string Narrow(const std::wstring &wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], n,
                        nullptr, nullptr);
  }
  return text;
}

std::wstring Inside(const Directory &dir, const std::string &name) {
  return dir.wide_path() + L"\\" + Wide(name);
}

bool IsDirectoryPath(const std::wstring &path, bool allow_link) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A reparse point counts as a link. Open allows one, since the path is the user's; OpenChild
  // does not.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (allow_link || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT));
}

// A handle for looking at an entry: no data access, links not followed
// unless asked.
HANDLE OpenForInfo(const std::wstring &path, bool follow) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Sharing everything,
  // deletion included, keeps this look from getting in the way of other users of the file.
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

FileId IdOfHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    return FileId();
  }
  // The two 32-bit halves make one 64-bit index: high 1 and low 2 give 0x100000002. It identifies
  // a file only together with the volume's serial number.
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Appends without clearing, so callers empty `bytes` first. The end of the file before the limit
// is success with fewer bytes.
bool ReadHandle(HANDLE handle, size_t limit, std::string *bytes) {
  char buffer[65536];
  while (bytes->size() < limit) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit - bytes->size()));
    if (!ReadFile(handle, buffer, want, &got, nullptr)) {
      return false;
    }
    if (got == 0) {
      break;
    }
    bytes->append(buffer, got);
  }
  return true;
}

} // namespace

// A Directory holds no open handle here, just text, so there is nothing to close and fd() stays
// -1.
Directory::~Directory() = default;
Directory::Directory(Directory &&other) noexcept
    : fd_(-1), wide_path_(std::move(other.wide_path_)), path_(std::move(other.path_)) {}
Directory &Directory::operator=(Directory &&other) noexcept {
  wide_path_ = std::move(other.wide_path_);
  path_ = std::move(other.path_);
  return *this;
}

// Open sets wide_path_ only as its last step, so a new object whose Open failed stays invalid.
bool Directory::valid() const { return !wide_path_.empty(); }

bool Directory::Open(const std::string &path, bool make_missing, std::string *error) {
  path_ = path;
  std::wstring wide = Wide(path);
  // Trailing separators go, but the one in "C:\" stays: "C:" alone would mean the drive's current
  // directory.
  while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/') &&
         wide[wide.size() - 2] != L':') {
    wide.pop_back();
  }
  if (make_missing) {
    // Every missing directory along the path, from the top down.
    for (size_t at = 0; at <= wide.size(); ++at) {
      // For "C:\music\new" the prefixes are "C:", "C:\music" and the whole path; the bare drive is
      // skipped and each of the others is made if it is not there.
      if (at == wide.size() || wide[at] == L'\\' || wide[at] == L'/') {
        const std::wstring prefix = wide.substr(0, at);
        // ERROR_ALREADY_EXISTS passes, since another process may have made the directory in
        // between; the check after the loop settles whether the full path is a directory.
        if (!prefix.empty() && prefix.back() != L':' && !IsDirectoryPath(prefix, true) &&
            !CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
          *error = "cannot make the directory '" + Narrow(prefix) + "': " + ErrorText(LastError());
          return false;
        }
      }
    }
  }
  if (!IsDirectoryPath(wide, true)) {
    *error = "does not exist";
    return false;
  }
  wide_path_ = wide;
  return true;
}

bool Directory::OpenChild(const std::string &name, Directory *child, std::string *error) const {
  const std::wstring wide = Inside(*this, name);
  // Only the last component is refused as a link; links in the path of this directory were
  // accepted when it was opened.
  if (!IsDirectoryPath(wide, false)) {
    *error = "not a directory";
    return false;
  }
  child->wide_path_ = wide;
  child->path_ = path_ + "/" + name;
  return true;
}

bool Inspect(const Directory &dir, const std::string &name, Entry *entry, std::string *error) {
  *entry = Entry();
  const std::wstring path = Inside(dir, name);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const int code = LastError();
    if (code == ENOENT) {
      return true;
    }
    *error = ErrorText(code);
    return false;
  }
  // Returns before the entry is opened, so a link is reported with a zero id and as not writable;
  // neither says anything about its target.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry->type = EntryType::Link;
    return true;
  }
  // The read-only attribute alone decides here; access lists are not consulted.
  entry->writable = !(attributes & FILE_ATTRIBUTE_READONLY);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry->type = EntryType::Directory;
  }
  HANDLE handle = OpenForInfo(path, false);
  if (handle == INVALID_HANDLE_VALUE) {
    // A device name (NUL, CON) cannot be opened this way.
    entry->type = EntryType::Other;
    entry->other_kind = "a device";
    return true;
  }
  entry->id = IdOfHandle(handle);
  if (entry->type != EntryType::Directory) {
    const DWORD kind = GetFileType(handle);
    // Read other_kind only when the type is Other: the next line fills it for a disk file too.
    entry->type = kind == FILE_TYPE_DISK ? EntryType::Regular : EntryType::Other;
    entry->other_kind = kind == FILE_TYPE_PIPE ? "a pipe" : "a device";
  }
  CloseHandle(handle);
  return true;
}

bool IdentityOf(const std::string &path, FileId *id) {
  // Links are followed here, unlike in Inspect, so a link and its target give the same id. Any
  // failure to open returns false, not just a missing file.
  HANDLE handle = OpenForInfo(Wide(path), true);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  *id = IdOfHandle(handle);
  CloseHandle(handle);
  return true;
}

bool ReadStart(const Directory &dir, const std::string &name, size_t limit, std::string *bytes) {
  bytes->clear();
  Entry entry;
  std::string error;
  if (!Inspect(dir, name, &entry, &error) || entry.type != EntryType::Regular) {
    return false;
  }
  // Inspect has already refused links and devices; FILE_FLAG_OPEN_REPARSE_POINT also keeps a link
  // put there since then from being followed.
  HANDLE handle = CreateFileW(Inside(dir, name).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  const bool ok = ReadHandle(handle, limit, bytes);
  CloseHandle(handle);
  return ok;
}

bool ReadWholeFile(const std::string &path, size_t limit, std::string *bytes, std::string *error) {
  bytes->clear();
  // Sharing for reading only keeps others from opening the file for writing while it is read, so
  // the size tested against the limit below still holds. A file already open for writing elsewhere
  // makes this open fail.
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size;
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileSizeEx(handle, &size) || static_cast<uint64_t>(size.QuadPart) > limit) {
    *error = handle == INVALID_HANDLE_VALUE ? ErrorText(LastError())
                                            : "it is not a regular file of a usable size";
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
    return false;
  }
  const bool ok = ReadHandle(handle, limit, bytes);
  CloseHandle(handle);
  if (!ok) {
    *error = ErrorText(LastError());
  }
  return ok;
}

bool ListNames(const Directory &dir, std::vector<std::string> *names) {
  names->clear();
  WIN32_FIND_DATAW found;
  // The first entry comes with the search handle itself, so the loop uses it before asking for the
  // next.
  HANDLE search = FindFirstFileW((dir.wide_path() + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") {
      names->push_back(Narrow(name));
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

int CreateNew(const Directory &dir, const std::string &name, bool, int *error_number) {
  // CREATE_NEW fails on any existing name, a link included. Shared for
  // deleting: the stop handlers remove it while it is open.
  HANDLE handle = CreateFileW(Inside(dir, name).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error_number = LastError();
    return -1;
  }
  // From here the descriptor owns the handle, and closing the descriptor closes both; only when
  // this call fails must the handle be closed by itself. _O_BINARY keeps the runtime from turning
  // "\n" into "\r\n".
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    *error_number = errno;
    CloseHandle(handle);
  }
  return fd;
}

int CreateUnnamed(const Directory &, int *error_number) {
  *error_number = 0; // no unnamed files: the caller names one
  return -1;
}

// CreateUnnamed gives no descriptor on this platform, so there is nothing this could link.
bool LinkUnnamed(int, const Directory &, const std::string &, int *error_number) {
  *error_number = EINVAL;
  return false;
}

bool LinkWithin(const Directory &dir, const std::string &from, const std::string &to,
                int *error_number) {
  // CreateHardLinkW takes the new name first and the existing one second, the reverse of linkat.
  // On success *error_number is left as it was, so callers must go by the result.
  if (!CreateHardLinkW(Inside(dir, to).c_str(), Inside(dir, from).c_str(), nullptr)) {
    *error_number = LastError();
    return false;
  }
  return true;
}

bool MakeNewDirectory(const Directory &dir, const std::string &name, int *error_number) {
  if (!CreateDirectoryW(Inside(dir, name).c_str(), nullptr)) {
    *error_number = LastError();
    return false;
  }
  return true;
}

// Windows has no such permission bits, and Inspect leaves mode at 0.
void CopyMode(int, uint32_t) {}

bool AddExecute(int) { return true; }

bool WriteAll(int fd, const void *data, size_t size, int *error_number) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    // _write returns an int, so one call must stay below 2 GiB. With chunks of at most 1 GiB, 2.5
    // GiB goes out as 1, 1 and 0.5 if each call takes all it is given.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size, 1u << 30));
    const int n = _write(fd, bytes, chunk);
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
  // There is no pread here: the position is saved, moved and put back at the end, on failure too.
  // Two threads must therefore not use one descriptor at the same time. A file that ends before
  // `size` bytes makes the result false.
  const __int64 position = _telli64(fd);
  bool ok = _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
  char *bytes = static_cast<char *>(data);
  while (ok && size > 0) {
    const int n = _read(fd, bytes, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
    ok = n > 0;
    bytes += ok ? n : 0;
    size -= ok ? static_cast<size_t>(n) : 0;
  }
  _lseeki64(fd, position, SEEK_SET);
  return ok;
}

bool WriteAt(int fd, uint64_t offset, const void *data, size_t size, int *error_number) {
  const __int64 position = _telli64(fd);
  const bool placed = _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
  if (!placed) {
    *error_number = errno;
  }
  // WriteAll writes at the current position, which is why the seek must succeed first; otherwise
  // the bytes would land wherever the position happened to be.
  const bool ok = placed && WriteAll(fd, data, size, error_number);
  _lseeki64(fd, position, SEEK_SET);
  return ok;
}

uint64_t SizeOf(int fd) {
  const __int64 length = _filelengthi64(fd);
  // 0 stands for a failed query as well as for an empty file.
  return length < 0 ? 0 : static_cast<uint64_t>(length);
}

// The handle still belongs to the descriptor and must not be closed through this value.
FileId IdOfOpen(int fd) { return IdOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd))); }

bool SyncFile(int fd, int *error_number) {
  const bool synced = _commit(fd) == 0;
  *error_number = synced ? 0 : errno;
  return synced;
}

bool CloseChecked(int fd, int *error_number) {
  const bool closed = _close(fd) == 0;
  *error_number = closed ? 0 : errno;
  return closed;
}

bool SyncAndClose(int fd, int *error_number) {
  int sync_error = 0;
  // The descriptor is closed even when the flush failed, so the caller must not close it again;
  // the flush's error is the one reported.
  const bool synced = SyncFile(fd, &sync_error);
  const bool closed = CloseChecked(fd, error_number);
  *error_number = !synced ? sync_error : *error_number;
  return synced && closed;
}

void CloseQuietly(int fd) {
  if (fd >= 0) {
    _close(fd);
  }
}

// Nothing to do: RenameWithin asks for MOVEFILE_WRITE_THROUGH, so the move itself waits for the
// disk.
void SyncDirectory(const Directory &) {}

bool RenameWithin(const Directory &dir, const std::string &from, const std::string &to,
                  RenameMode mode, int *error_number) {
  if (mode == RenameMode::Exchange) {
    *error_number = EINVAL; // the writer then steps the old result aside
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` makes the move fail, which LastError turns
  // into EEXIST, as NoReplace needs.
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (mode == RenameMode::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(Inside(dir, from).c_str(), Inside(dir, to).c_str(), flags)) {
    *error_number = LastError();
    return false;
  }
  return true;
}

bool RemoveEntry(const Directory &dir, const std::string &name, bool directory) {
  const std::wstring path = Inside(dir, name);
  // RemoveDirectoryW removes only an empty directory, so its contents must go first.
  return directory ? RemoveDirectoryW(path.c_str()) != 0 : DeleteFileW(path.c_str()) != 0;
}

std::string ErrorText(int error_number) {
  if (error_number < kWin32Error) {
    return strerror(error_number);
  }
  char text[256] = "";
  // Undoes the offset LastError added: 100005 looks up code 5. IGNORE_INSERTS is needed because no
  // arguments are passed for placeholders such as %1. System messages end in a line break, which
  // is cut below, and a code without a text is given by its number.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(error_number - kWin32Error), 0, text, sizeof text, nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message.empty() ? "Windows error " + std::to_string(error_number - kWin32Error) : message;
}

uint32_t ProcessId() { return GetCurrentProcessId(); }

bool ProcessEnded(uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    // Another error, such as access denied, means the process may well exist, so it does not count
    // as ended.
    return GetLastError() == ERROR_INVALID_PARAMETER; // no such process
  }
  DWORD code = STILL_ACTIVE;
  // A process that has ended can still be opened while someone holds a handle to it, so opening it
  // proves nothing; the exit code decides, and a failed query counts as not ended.
  const bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  CloseHandle(process);
  return ended;
}

// Hashes the computer's name into eight hex digits; the ninth character of `tag` is the
// terminator.
std::string HostTag() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = L"";
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(name, &size);
  uint32_t hash = 2166136261u; // FNV-1a
  for (const char c : Narrow(name)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  char tag[9];
  snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(hash));
  return tag;
}

// Windows runs no handler between two statements of this thread.
SignalHold::SignalHold() {}
SignalHold::~SignalHold() {}

namespace {

constexpr int kSlots = 64;
constexpr size_t kPathCharacters = 1024;

// Holds the whole path, so removal needs neither the Directory nor a conversion. The other fields
// have a meaning only while `used` is set.
struct Slot {
  volatile LONG used;
  DWORD owner;
  bool directory;
  wchar_t path[kPathCharacters];
};

Slot g_slots[kSlots];

} // namespace

int RegisterTemporary(const Directory &dir, const std::string &name, bool directory) {
  // A stop signal passed to a child ends this process with its results unmade.
  SetStopCleanup(&RemoveAllTemporaries);
  const std::wstring path = Inside(dir, name);
  // Room is needed for the terminator too, so 1023 characters is the longest path accepted. -1
  // means the file is not tracked; ReleaseTemporary ignores that value.
  if (path.size() >= kPathCharacters) {
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    Slot &slot = g_slots[i];
    if (!slot.used) {
      slot.owner = GetCurrentProcessId();
      slot.directory = directory;
      memcpy(slot.path, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
      // Set after the other fields, so that a slot marked used is a filled one.
      slot.used = 1;
      return i;
    }
  }
  return -1;
}

bool IsRegisteredTemporary(const std::string &name) {
  // The leading separator makes the match cover a whole component: "a.tmp" matches "C:\out\a.tmp"
  // but not "C:\out\ba.tmp". The length test below keeps the subtraction from going below zero.
  const std::wstring tail = L"\\" + Wide(name);
  for (const Slot &slot : g_slots) {
    const size_t length = wcslen(slot.path);
    if (slot.used && length >= tail.size() &&
        tail.compare(0, tail.size(), slot.path + length - tail.size()) == 0) {
      return true;
    }
  }
  return false;
}

void ReleaseTemporary(int index) {
  if (index >= 0 && index < kSlots) {
    // The old path stays in the slot until it is used again, so readers must test `used` first.
    g_slots[index].used = 0;
  }
}

void RemoveAllTemporaries() {
  const DWORD self = GetCurrentProcessId();
  // Files go in the first pass, because a directory can be removed only once it is empty.
  // DeleteFileW works on a temporary still open here because CreateNew shared it for deletion.
  for (const bool directories : {false, true}) {
    for (Slot &slot : g_slots) {
      if (slot.used && slot.owner == self && slot.directory == directories) {
        if (directories) {
          RemoveDirectoryW(slot.path);
        } else {
          DeleteFileW(slot.path);
        }
        slot.used = 0;
      }
    }
  }
}

} // namespace fsys
} // namespace sehost

#endif
