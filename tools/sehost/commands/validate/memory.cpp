/*
 * Tests addresses that come from a module by asking the system about them before relying on them,
 * and fences the validator's own buffers so that an overrun faults. SafeCopy and IsWritable use
 * region queries on Windows and one shared pipe elsewhere; ReadModuleText probes with SafeCopy
 * before it scans. The floating-point functions read, load and compare control state, and the
 * comparison and its description mask the same bits so that they agree.
 */
#include "tools/sehost/commands/validate/memory.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace sehost {

namespace {

size_t PageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

#if defined(_WIN32)
// Walks the range one VirtualQuery region at a time, since protection can change at any page; one
// unsuitable region fails the whole range. Zero bytes pass without a query.
bool Accessible(const void *address, size_t bytes, bool write) {
  const uint8_t *at = static_cast<const uint8_t *>(address);
  const uint8_t *end = at + bytes;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    // PAGE_GUARD is a modifier set beside a protection such as PAGE_READWRITE, so the masks below
    // would accept such a page if it were not rejected here.
    if (VirtualQuery(at, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
        (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
      return false;
    }
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const DWORD writable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if ((info.Protect & (write ? writable : readable)) == 0) {
      return false;
    }
    at = static_cast<const uint8_t *>(info.BaseAddress) + info.RegionSize;
  }
  return true;
}
#else
// The kernel reads and writes through a pipe without faulting: a bad address
// gives EFAULT.
struct ProbePipe {
  int fds[2] = {-1, -1};
  ProbePipe() {
    // A failed pipe leaves both descriptors at -1, which SafeCopy and IsWritable test before use.
    if (pipe(fds) != 0) {
      fds[0] = fds[1] = -1;
    }
  }
};
ProbePipe &Probe() {
  static ProbePipe probe;
  return probe;
}
#endif

} // namespace

GuardedRegion::GuardedRegion(size_t bytes) : bytes_(bytes) {
  const size_t page = PageSize();
  // At least one page, even for zero bytes. With 4096-byte pages, 5000 bytes give an inner size of
  // 8192 and a mapping of 16384.
  const size_t inner = std::max<size_t>(page, (bytes + page - 1) / page * page);
  mapped_ = inner + 2 * page;
#if defined(_WIN32)
  base_ = static_cast<uint8_t *>(
      VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!base_) {
    return;
  }
  DWORD old;
  VirtualProtect(base_, page, PAGE_NOACCESS, &old);
  VirtualProtect(base_ + page + inner, page, PAGE_NOACCESS, &old);
#else
  void *memory = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return;
  }
  base_ = static_cast<uint8_t *>(memory);
  mprotect(base_, page, PROT_NONE);
  mprotect(base_ + page + inner, page, PROT_NONE);
#endif
  // Puts the end, not the start, on a page boundary: in the 5000-byte example data_ is base_ +
  // 7288 and the rounding slack lies before it. The start is therefore only as aligned as `bytes`
  // allows.
  data_ = base_ + page + inner - bytes;
}

GuardedRegion::~GuardedRegion() {
  if (!base_) {
    return;
  }
#if defined(_WIN32)
  VirtualFree(base_, 0, MEM_RELEASE);
#else
  munmap(base_, mapped_);
#endif
}

size_t SafeCopy(void *to, const void *from, size_t bytes) {
  const size_t page = PageSize();
  size_t done = 0;
  while (done < bytes) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(from) + done;
    // No chunk crosses a page, because readability can change there. With 4096-byte pages, 200
    // bytes starting at offset 4000 go as 96 and then 104; if the second page is unreadable, the
    // answer is 96.
    const size_t chunk = std::min(bytes - done, page - at % page);
#if defined(_WIN32)
    if (at == 0 || !Accessible(reinterpret_cast<const void *>(at), chunk, false)) {
      return done;
    }
    memcpy(static_cast<uint8_t *>(to) + done, reinterpret_cast<const void *>(at), chunk);
#else
    ProbePipe &probe = Probe();
    if (probe.fds[0] < 0 || write(probe.fds[1], reinterpret_cast<const void *>(at), chunk) !=
                                static_cast<ssize_t>(chunk)) {
      return done;
    }
    // Emptying the pipe straight after each write matters because it is shared: leftover bytes
    // would come out as the start of a later copy.
    if (read(probe.fds[0], static_cast<uint8_t *>(to) + done, chunk) !=
        static_cast<ssize_t>(chunk)) {
      return done;
    }
#endif
    done += chunk;
  }
  return done;
}

bool IsWritable(void *address, size_t bytes) {
  if (!address) {
    return false;
  }
#if defined(_WIN32)
  return Accessible(address, bytes, true);
#else
  // Reads the bytes into the pipe, then writes the same bytes back.
  ProbePipe &probe = Probe();
  if (probe.fds[0] < 0 || bytes > 4096 ||
      write(probe.fds[1], address, bytes) != static_cast<ssize_t>(bytes)) {
    return false;
  }
  if (read(probe.fds[0], address, bytes) == static_cast<ssize_t>(bytes)) {
    return true;
  }
  // The failed read leaves the bytes in the pipe, so they are taken out here before the next user.
  // The size limit above keeps them within this buffer.
  uint8_t drain[4096];
  const ssize_t ignored = read(probe.fds[0], drain, bytes);
  (void)ignored;
  return false;
#endif
}

// The limit includes the NUL: with a limit of 4, "abc" is accepted and "abcd" is not. On failure
// *text keeps whatever was read before the problem.
bool ReadModuleText(const char *address, size_t limit, std::string *text, std::string *problem) {
  text->clear();
  if (!address) {
    *problem = "is null";
    return false;
  }
  // Page by page: one probe that the page can be read, then a scan that stops
  // at the NUL, so that nothing past the text is read.
  const size_t page = PageSize();
  while (text->size() < limit) {
    const char *at = address + text->size();
    char probe;
    if (SafeCopy(&probe, at, 1) != 1) {
      char where[32];
      snprintf(where, sizeof where, "%p", static_cast<const void *>(address));
      *problem = text->empty() ? std::string("points to unreadable memory (") + where + ")"
                               : "runs into unreadable memory after " +
                                     std::to_string(text->size()) + " bytes without a NUL";
      return false;
    }
    const size_t in_page = page - reinterpret_cast<uintptr_t>(at) % page;
    const size_t span = std::min(in_page, limit - text->size());
    const size_t length = strnlen(at, span);
    text->append(at, length);
    if (length < span) {
      return true;
    }
  }
  *problem = "has no NUL within " + std::to_string(limit) + " bytes";
  return false;
}

FpControl ReadFpControl() {
  FpControl state;
  __asm__ __volatile__("stmxcsr %0" : "=m"(state.mxcsr));
  __asm__ __volatile__("fnstcw %0" : "=m"(state.x87));
  return state;
}

void WriteFpControl(const FpControl &state) {
  FpControl copy = state;
  __asm__ __volatile__("ldmxcsr %0" : : "m"(copy.mxcsr));
  __asm__ __volatile__("fldcw %0" : : "m"(copy.x87));
}

// An MXCSR of 0x1F80 and one of 0x1FA0 count as the same, since they differ only in an exception
// flag that ordinary arithmetic can set.
bool SameFpControl(const FpControl &a, const FpControl &b) {
  const uint32_t kFlags = 0x3F; // MXCSR exception flags
  return (a.mxcsr & ~kFlags) == (b.mxcsr & ~kFlags) && (a.x87 & 0x1F3F) == (b.x87 & 0x1F3F);
}

// Gives an empty string when SameFpControl would answer true, so a mask changed in one has to
// change in the other.
std::string DescribeFpChange(const FpControl &before, const FpControl &after) {
  char text[160];
  std::string what;
  const uint32_t kFlags = 0x3F;
  if ((before.mxcsr & ~kFlags) != (after.mxcsr & ~kFlags)) {
    snprintf(text, sizeof text, "the MXCSR from 0x%04X to 0x%04X", before.mxcsr & ~kFlags,
             after.mxcsr & ~kFlags);
    what = text;
    if ((after.mxcsr & 0x8040) != (before.mxcsr & 0x8040)) {
      what += " (flush-to-zero or denormals-are-zero)";
    }
  }
  if ((before.x87 & 0x1F3F) != (after.x87 & 0x1F3F)) {
    snprintf(text, sizeof text, "the x87 control word from 0x%04X to 0x%04X", before.x87 & 0x1F3F,
             after.x87 & 0x1F3F);
    what += (what.empty() ? "" : " and ") + std::string(text);
  }
  return what;
}

} // namespace sehost
