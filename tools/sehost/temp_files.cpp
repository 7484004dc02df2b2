/*
 * Creates files under dotted names beside a target and keeps their paths in a fixed table until
 * each is renamed or removed. CreateTempBeside takes a free slot, CommitTemp and DiscardTemp clear
 * it, and DiscardAllTemps deletes what is still listed. A watching process learns only of files
 * made after ReportTempsTo was called.
 */
#include "tools/sehost/temp_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sehost {

namespace {

// Fixed slots, so that the signal handler walks plain memory.
constexpr int kSlots = 16;
constexpr size_t kPathBytes = 4096;
// A slot is free while its first byte is NUL, as all are at the start.
char g_temps[kSlots][kPathBytes];
int g_report_fd = -1;

void Report(char mark, const std::string &path) {
  if (g_report_fd < 0) {
    return;
  }
  const std::string line = std::string(1, mark) + path + "\n";
#if defined(_WIN32)
  _write(g_report_fd, line.data(), static_cast<unsigned>(line.size()));
#else
  const ssize_t ignored = write(g_report_fd, line.data(), line.size());
  (void)ignored;
#endif
}

void Forget(const std::string &temp) {
  for (auto &slot : g_temps) {
    if (temp == slot) {
      slot[0] = '\0';
    }
  }
}

} // namespace

std::string CreateTempBeside(const std::string &final_path, std::string *error) {
  const std::filesystem::path target(final_path);
  const std::string stem = (target.has_parent_path() ? target.parent_path().string() + "/" : "") +
                           "." + target.filename().string() + ".sehost-";
  // O_EXCL makes the creation itself the test for a free name. For a.wav in process 1234 the names
  // tried are .a.wav.sehost-1234-0.tmp, then -1.tmp and so on; an error other than EEXIST ends the
  // search at once.
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    char suffix[32];
#if defined(_WIN32)
    snprintf(suffix, sizeof suffix, "%lu-%u.tmp", GetCurrentProcessId(), attempt);
    const std::string temp = stem + suffix;
    const int fd = _open(temp.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, 0600);
#else
    snprintf(suffix, sizeof suffix, "%ld-%u.tmp", static_cast<long>(getpid()), attempt);
    const std::string temp = stem + suffix;
    const int fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
#endif
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      *error = "cannot write beside '" + final_path + "': " + strerror(errno);
      return "";
    }
#if defined(_WIN32)
    _close(fd);
#else
    close(fd);
#endif
    // A file that finds no free slot, or whose path does not fit with its NUL, is still made and
    // reported; CommitTemp and DiscardTemp handle it by its path.
    for (auto &slot : g_temps) {
      if (slot[0] == '\0' && temp.size() < kPathBytes) {
        memcpy(slot, temp.c_str(), temp.size() + 1);
        break;
      }
    }
    Report('+', temp);
    return temp;
  }
  *error = "cannot find a free temporary name beside '" + final_path + "'";
  return "";
}

bool CommitTemp(const std::string &temp, const std::string &final_path, std::string *error) {
  std::error_code code;
  std::filesystem::rename(temp, final_path, code);
  if (code) {
    *error = "cannot write '" + final_path + "': " + code.message();
    DiscardTemp(temp);
    return false;
  }
  // The slot is cleared only after the rename, so that until then DiscardAllTemps still finds the
  // file.
  Forget(temp);
  Report('-', temp);
  return true;
}

void DiscardTemp(const std::string &temp) {
  remove(temp.c_str());
  Forget(temp);
  Report('-', temp);
}

void DiscardAllTemps() {
  // Works on the plain arrays and builds no strings, hence sends no '-' lines either.
  for (auto &slot : g_temps) {
    if (slot[0] != '\0') {
#if defined(_WIN32)
      DeleteFileA(slot);
#else
      unlink(slot);
#endif
      slot[0] = '\0';
    }
  }
}

void ReportTempsTo(int fd) { g_report_fd = fd; }

} // namespace sehost
