#include "tools/sehost/commands/validate/call_hooks.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#if defined(_WIN32)
#include <io.h>
#include <malloc.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace sehost {

namespace {

enum Kind { kAllocation, kFree, kLock, kStdio };

thread_local bool g_counting = false; // the rendering thread only
thread_local bool g_posting = false;
// Plain, not atomic: the hooks add to it only on a thread whose g_counting is set, so one thread
// at a time may hold a CountingScope.
CallCounts g_counts;
// Blocks the frame allocated for the events the host posted: freeing one
// while rendering is the frame's own delete of a handled event.
constexpr int kPostedSlots = 256;
void *g_posted[kPostedSlots];
int g_posted_count = 0;

// Bytes of the module's blocks from the C heap that it has not freed, and
// the largest block since it was last asked for.
std::atomic<int64_t> g_module_bytes{0};
std::atomic<int64_t> g_largest_block{0};

// Guard zones: each block the module allocates from the C heap once its calls
// are hooked is followed by canary bytes, as many as the block holds (from 64
// bytes up to 64 KiB), so that an overrun as long as the block stays in its
// zone; a tail found changed is a write past the block's end. kHead canary
// bytes before it catch a write before its start (an index of -1). After
// each entry the head and the first kQuickTail bytes of the tail are looked
// at; when a block is freed, all of them. The blocks are known by their address (never by reading
// memory before one), so that a block the module got elsewhere goes back to the allocator
// untouched.
constexpr size_t kQuickTail = 64;
constexpr size_t kLongestTail = 64 * 1024;
constexpr size_t kHead = 64; // a multiple of 16: the block keeps malloc's alignment
// The zones hold a signalling NaN, word-aligned from the block's start, whose
// payload names the zone: 0x7FA5B000 | head bit (0x800) | the block's size
// (its low 11 bits: the same in every instance, so that renders stay
// repeatable), so that a float read past the end of a line and carried to
// an output tells which block it came from (the input canaries are
// 0x7FA5A5xx).
constexpr uint32_t kZoneBits = 0x7FA5B000u;
constexpr uint32_t kZoneHead = 0x800u;
constexpr uint32_t kZoneSerials = 0x7FFu;
// More live blocks than this are checked only when freed, not after each entry.
constexpr size_t kCheckedAfterEntries = 512;
struct Guarded {
  size_t bytes;
  size_t tail;       // canary bytes behind it
  const char *call;  // the allocating function, as the module called it
  const char *entry; // the entry it was called in, or null
  uint32_t serial;   // in its zones' NaN
};

// Fills `bytes` of a zone with `word`, `phase` bytes into it at the first.
void FillZone(uint8_t *at, size_t bytes, uint32_t word, size_t phase) {
  uint8_t pattern[4];
  memcpy(pattern, &word, sizeof pattern);
  for (size_t k = 0; k < bytes; ++k) {
    at[k] = pattern[(phase + k) % 4];
  }
}
// The first kQuickTail bytes of an intact tail (from its start, then every
// kQuickTail bytes) or head.
struct Intact {
  uint8_t bytes[kQuickTail];
  Intact(const Guarded &guarded, bool head) {
    FillZone(bytes, kQuickTail, kZoneBits | (head ? kZoneHead : 0u) | guarded.serial,
             head ? 0 : guarded.bytes % 4);
  }
};
size_t TailFor(size_t bytes) {
  return std::min(kLongestTail, std::max(kQuickTail, (bytes + 15) / 16 * 16));
}
std::mutex g_guard_lock;
std::unordered_map<void *, Guarded> *g_guarded = new std::unordered_map<void *, Guarded>();
thread_local const char *t_entry = nullptr; // the entry the thread is in, and where
thread_local const char *t_place = "";
std::string g_overrun; // the first write past a block found, described

// How far past the block's end its tail was changed, looking at its first
// `scan` bytes: 0 when they were not.
size_t DamagedTo(const void *block, const Guarded &guarded, size_t scan) {
  const Intact intact(guarded, false);
  const uint8_t *tail = static_cast<const uint8_t *>(block) + guarded.bytes;
  scan = std::min(scan, guarded.tail);
  size_t to = 0;
  for (size_t at = 0; at < scan; at += kQuickTail) {
    const size_t span = std::min(kQuickTail, scan - at);
    if (memcmp(tail + at, intact.bytes, span) != 0) {
      to = at + span;
    }
  }
  while (to > 0 && tail[to - 1] == intact.bytes[(to - 1) % kQuickTail]) {
    --to;
  }
  return to;
}

// How far before the block's start its head was changed: 0 when it was not.
size_t DamagedBefore(const void *block, const Guarded &guarded) {
  static_assert(kHead == kQuickTail, "the head is one span of an intact zone");
  const Intact intact(guarded, true);
  const uint8_t *head = static_cast<const uint8_t *>(block) - kHead;
  for (size_t at = 0; at < kHead; ++at) {
    if (head[at] != intact.bytes[at]) {
      return kHead - at;
    }
  }
  return 0;
}

const char *CallName(const char *call) {
  return strncmp(call, "_Znaj", 5) == 0 ? "new[]" : strncmp(call, "_Znwj", 5) == 0 ? "new" : call;
}

// Called with g_guard_lock held.
// `to` bytes past the end, or with `before`, before the start.
void NoteDamage(const Guarded &guarded, size_t to, const char *found, bool before = false) {
  if (!g_overrun.empty()) {
    return;
  }
  char text[400];
  snprintf(text, sizeof text,
           "the module wrote %s%u byte%s %s a block of %u bytes from %s%s%s (found %s %s %s)",
           to == (before ? kHead : guarded.tail) ? "at least " : "", static_cast<unsigned>(to),
           to == 1 ? "" : "s", before ? "before the start of" : "past the end of",
           static_cast<unsigned>(guarded.bytes), CallName(guarded.call),
           guarded.entry ? " in " : "", guarded.entry ? guarded.entry : "", found,
           t_entry ? t_entry : "", t_place);
  g_overrun = text;
}

void MendZones(void *block, const Guarded &guarded) {
  uint8_t *start = static_cast<uint8_t *>(block);
  FillZone(start - kHead, kHead, kZoneBits | kZoneHead | guarded.serial, 0);
  FillZone(start + guarded.bytes, guarded.tail, kZoneBits | guarded.serial, guarded.bytes % 4);
}

void *GuardedAllocation(const char *call, size_t bytes) {
  const size_t tail = TailFor(bytes);
  if (bytes > SIZE_MAX - tail - kHead) {
    return nullptr;
  }
  uint8_t *base = static_cast<uint8_t *>(malloc(kHead + bytes + tail));
  if (!base) {
    return nullptr;
  }
  void *block = base + kHead;
  std::lock_guard<std::mutex> hold(g_guard_lock);
  const Guarded guarded = {bytes, tail, call, t_entry, static_cast<uint32_t>(bytes) & kZoneSerials};
  MendZones(block, guarded);
  (*g_guarded)[block] = guarded;
  return block;
}

// False for a block that is not one of the guarded ones.
bool GuardedFree(void *block, const char *found) {
  std::lock_guard<std::mutex> hold(g_guard_lock);
  const auto it = g_guarded->find(block);
  if (it == g_guarded->end()) {
    return false;
  }
  const size_t to = DamagedTo(block, it->second, it->second.tail);
  const size_t before = DamagedBefore(block, it->second);
  if (to > 0) {
    NoteDamage(it->second, to, found);
  } else if (before > 0) {
    NoteDamage(it->second, before, found, true);
  }
  g_guarded->erase(it);
  free(static_cast<uint8_t *>(block) - kHead);
  return true;
}

int64_t GuardedBytes(void *block) {
  std::lock_guard<std::mutex> hold(g_guard_lock);
  const auto it = g_guarded->find(block);
  return it == g_guarded->end() ? -1 : static_cast<int64_t>(it->second.bytes);
}

int64_t BlockSize(void *block) {
  if (!block) {
    return 0;
  }
  const int64_t guarded = GuardedBytes(block);
  if (guarded >= 0) {
    return guarded;
  }
#if defined(_WIN32)
  return static_cast<int64_t>(_msize(block));
#else
  return static_cast<int64_t>(malloc_usable_size(block));
#endif
}

void Note(Kind kind, const char *name) {
  if (!g_counting) {
    return;
  }
  int64_t *counter = kind == kAllocation ? &g_counts.allocations
                     : kind == kFree     ? &g_counts.frees
                     : kind == kLock     ? &g_counts.locks
                                         : &g_counts.stdio;
  ++*counter;
  if (!g_counts.first) {
    g_counts.first = name;
  }
}

void NoteAllocation(const char *name, void *block) {
  const int64_t bytes = BlockSize(block);
  g_module_bytes += bytes;
  int64_t largest = g_largest_block.load();
  while (bytes > largest && !g_largest_block.compare_exchange_weak(largest, bytes)) {
  }
  if (g_posting && block && g_posted_count < kPostedSlots) {
    g_posted[g_posted_count++] = block;
  }
  Note(kAllocation, name);
}

void NoteFree(const char *name, void *block) {
  g_module_bytes -= BlockSize(block);
  for (int k = 0; block && k < g_posted_count; ++k) {
    if (g_posted[k] == block) {
      g_posted[k] = g_posted[--g_posted_count];
      if (g_counting) {
        ++g_counts.event_frees;
      }
      return;
    }
  }
  if (block) {
    Note(kFree, name);
  }
}

// Calls that make output differ from run to run, seen whenever the module
// makes them (in Open as in the process function): clocks, and rand without
// a seed of the module's own.
std::atomic<const char *> g_first_unrepeatable{nullptr};
std::atomic<bool> g_seeded{false};

void NoteUnrepeatable(const char *name) {
  const char *none = nullptr;
  g_first_unrepeatable.compare_exchange_strong(none, name);
}

#define CLOCK_HOOK(conv, fn, ret, params, args)                                                    \
  ret(conv *o_##fn) params;                                                                        \
  ret conv h_##fn params {                                                                         \
    NoteUnrepeatable(#fn);                                                                         \
    return o_##fn args;                                                                            \
  }

int (*o_rand)();
int h_rand() {
  if (!g_seeded.load()) {
    NoteUnrepeatable("rand (without srand)");
  }
  return o_rand();
}
void (*o_srand)(unsigned);
void h_srand(unsigned seed) {
  g_seeded.store(true);
  o_srand(seed);
}

#if defined(_WIN32)
#define SE_HOOK_API WINAPI
#else
#define SE_HOOK_API
#endif

// One hook per function: the original's address and a counting stand-in;
// the allocators give guarded blocks, the frees take them back.
#define ALLOC_HOOK(fn, ret, params, bytes)                                                         \
  ret(*o_##fn) params;                                                                             \
  ret h_##fn params {                                                                              \
    void *result = GuardedAllocation(#fn, bytes);                                                  \
    NoteAllocation(#fn, result);                                                                   \
    return result;                                                                                 \
  }
// Counted but not guarded: a block that code outside the library may free.
#define UNGUARDED_ALLOC_HOOK(fn, ret, params, args)                                                \
  ret(*o_##fn) params;                                                                             \
  ret h_##fn params {                                                                              \
    ret result = o_##fn args;                                                                      \
    NoteAllocation(#fn, result);                                                                   \
    return result;                                                                                 \
  }
#define FREE_HOOK(fn, params, args, block)                                                         \
  void(*o_##fn) params;                                                                            \
  void h_##fn params {                                                                             \
    NoteFree(#fn, block);                                                                          \
    if (!GuardedFree(block, "when it was freed in")) {                                             \
      o_##fn args;                                                                                 \
    }                                                                                              \
  }
#define COUNT_HOOK(kind, conv, fn, ret, params, args)                                              \
  ret(conv *o_##fn) params;                                                                        \
  ret conv h_##fn params {                                                                         \
    Note(kind, #fn);                                                                               \
    return o_##fn args;                                                                            \
  }

ALLOC_HOOK(malloc, void *, (size_t n), n)
void *(*o_calloc)(size_t, size_t);
void *h_calloc(size_t n, size_t size) {
  void *result = size != 0 && n > SIZE_MAX / size ? nullptr : GuardedAllocation("calloc", n * size);
  if (result) {
    memset(result, 0, n * size);
  }
  NoteAllocation("calloc", result);
  return result;
}
void *(*o_realloc)(void *, size_t);
void *h_realloc(void *block, size_t bytes) {
  const int64_t before = BlockSize(block);
  const int64_t guarded = block ? GuardedBytes(block) : -1;
  void *result = nullptr;
  if (guarded < 0 && block) {
    result = o_realloc(block, bytes); // a block from before the hooks
  } else if (bytes != 0) {
    result = GuardedAllocation("realloc", bytes);
    if (result && block) {
      memcpy(result, block, std::min<size_t>(bytes, static_cast<size_t>(guarded)));
    }
  }
  if (guarded >= 0 && (result || bytes == 0)) {
    GuardedFree(block, "when it was reallocated in");
  }
  if (result || bytes == 0) {
    g_module_bytes -= before;
  }
  NoteAllocation("realloc", result);
  return result;
}
FREE_HOOK(free, (void *p), (p), p)
COUNT_HOOK(kStdio, , fwrite, size_t, (const void *p, size_t s, size_t n, FILE *f), (p, s, n, f))
COUNT_HOOK(kStdio, , fputs, int, (const char *s, FILE *f), (s, f))
COUNT_HOOK(kStdio, , fputc, int, (int c, FILE *f), (c, f))
COUNT_HOOK(kStdio, , puts, int, (const char *s), (s))
COUNT_HOOK(kStdio, , putchar, int, (int c), (c))
COUNT_HOOK(kStdio, , vfprintf, int, (FILE * f, const char *s, va_list a), (f, s, a))
COUNT_HOOK(kStdio, , vprintf, int, (const char *s, va_list a), (s, a))

int (*o_printf)(const char *, ...);
int h_printf(const char *format, ...) {
  Note(kStdio, "printf");
  va_list args;
  va_start(args, format);
  const int written = vprintf(format, args);
  va_end(args);
  return written;
}
int (*o_fprintf)(FILE *, const char *, ...);
int h_fprintf(FILE *file, const char *format, ...) {
  Note(kStdio, "fprintf");
  va_list args;
  va_start(args, format);
  const int written = vfprintf(file, format, args);
  va_end(args);
  return written;
}

#if defined(_WIN32)
COUNT_HOOK(kStdio, , _write, int, (int d, const void *p, unsigned n), (d, p, n))
COUNT_HOOK(kLock, WINAPI, EnterCriticalSection, void, (LPCRITICAL_SECTION c), (c))
COUNT_HOOK(kLock, WINAPI, TryEnterCriticalSection, BOOL, (LPCRITICAL_SECTION c), (c))
COUNT_HOOK(kLock, WINAPI, AcquireSRWLockExclusive, void, (PSRWLOCK l), (l))
COUNT_HOOK(kLock, WINAPI, AcquireSRWLockShared, void, (PSRWLOCK l), (l))
COUNT_HOOK(kLock, WINAPI, WaitForSingleObject, DWORD, (HANDLE h, DWORD t), (h, t))
COUNT_HOOK(kLock, WINAPI, WaitForSingleObjectEx, DWORD, (HANDLE h, DWORD t, BOOL a), (h, t, a))
COUNT_HOOK(kStdio, WINAPI, WriteFile, BOOL,
           (HANDLE h, LPCVOID p, DWORD n, LPDWORD w, LPOVERLAPPED o), (h, p, n, w, o))
COUNT_HOOK(kStdio, WINAPI, WriteConsoleA, BOOL,
           (HANDLE h, const VOID *p, DWORD n, LPDWORD w, LPVOID r), (h, p, n, w, r))
COUNT_HOOK(kStdio, WINAPI, OutputDebugStringA, void, (LPCSTR s), (s))
COUNT_HOOK(kAllocation, WINAPI, HeapAlloc_, LPVOID, (HANDLE h, DWORD f, SIZE_T n), (h, f, n))
CLOCK_HOOK(WINAPI, QueryPerformanceCounter, BOOL, (LARGE_INTEGER * c), (c))
CLOCK_HOOK(WINAPI, GetTickCount, DWORD, (), ())
CLOCK_HOOK(WINAPI, GetSystemTimeAsFileTime, void, (LPFILETIME t), (t))
CLOCK_HOOK(, time, __time32_t, (__time32_t * t), (t))
CLOCK_HOOK(, _time32, __time32_t, (__time32_t * t), (t))
CLOCK_HOOK(, _time64, __time64_t, (__time64_t * t), (t))
CLOCK_HOOK(, clock, clock_t, (), ())
#else
COUNT_HOOK(kStdio, , write, ssize_t, (int d, const void *p, size_t n), (d, p, n))
COUNT_HOOK(kLock, , pthread_mutex_lock, int, (pthread_mutex_t * m), (m))
COUNT_HOOK(kLock, , pthread_mutex_trylock, int, (pthread_mutex_t * m), (m))
COUNT_HOOK(kLock, , pthread_spin_lock, int, (pthread_spinlock_t * l), (l))
COUNT_HOOK(kStdio, , putc, int, (int c, FILE *f), (c, f))
// operator new and delete, when the library takes them from a shared libstdc++.
// A shared libstdc++ deletes some objects that the library's inline code
// made with the scalar new (a std::thread's state): those stay unguarded.
UNGUARDED_ALLOC_HOOK(_Znwj, void *, (size_t n), (n))
ALLOC_HOOK(_Znaj, void *, (size_t n), n)
UNGUARDED_ALLOC_HOOK(_ZnwjRKSt9nothrow_t, void *, (size_t n, const void *t), (n, t))
ALLOC_HOOK(_ZnajRKSt9nothrow_t, void *, (size_t n, const void *), n)
FREE_HOOK(_ZdlPv, (void *p), (p), p)
FREE_HOOK(_ZdaPv, (void *p), (p), p)
FREE_HOOK(_ZdlPvj, (void *p, size_t n), (p, n), p)
FREE_HOOK(_ZdaPvj, (void *p, size_t n), (p, n), p)
FREE_HOOK(_ZdlPvRKSt9nothrow_t, (void *p, const void *t), (p, t), p)
FREE_HOOK(_ZdaPvRKSt9nothrow_t, (void *p, const void *t), (p, t), p)
CLOCK_HOOK(, time, time_t, (time_t * t), (t))
CLOCK_HOOK(, clock_gettime, int, (clockid_t id, struct timespec *t), (id, t))
CLOCK_HOOK(, gettimeofday, int, (struct timeval * t, void *z), (t, z))
CLOCK_HOOK(, clock, clock_t, (), ())
#endif

struct Hook {
  const char *name;
  void *hook;
  void **original;
};

#define HOOK(fn)                                                                                   \
  { #fn, reinterpret_cast < void *>(&h_##fn), reinterpret_cast < void **>(&o_##fn) }
const Hook kHooks[] = {
    HOOK(malloc),
    HOOK(calloc),
    HOOK(realloc),
    HOOK(free),
    HOOK(fwrite),
    HOOK(fputs),
    HOOK(fputc),
    HOOK(puts),
    HOOK(putchar),
    HOOK(vfprintf),
    HOOK(vprintf),
    HOOK(printf),
    HOOK(fprintf),
#if defined(_WIN32)
    HOOK(_write),
    HOOK(EnterCriticalSection),
    HOOK(TryEnterCriticalSection),
    HOOK(AcquireSRWLockExclusive),
    HOOK(AcquireSRWLockShared),
    HOOK(WaitForSingleObject),
    HOOK(WaitForSingleObjectEx),
    HOOK(WriteFile),
    HOOK(WriteConsoleA),
    HOOK(OutputDebugStringA),
    {"HeapAlloc", reinterpret_cast<void *>(&h_HeapAlloc_),
     reinterpret_cast<void **>(&o_HeapAlloc_)},
    HOOK(QueryPerformanceCounter),
    HOOK(GetTickCount),
    HOOK(GetSystemTimeAsFileTime),
    HOOK(_time32),
    HOOK(_time64),
#else
    HOOK(write),
    HOOK(pthread_mutex_lock),
    HOOK(pthread_mutex_trylock),
    HOOK(pthread_spin_lock),
    HOOK(putc),
    HOOK(_Znwj),
    HOOK(_Znaj),
    HOOK(_ZnwjRKSt9nothrow_t),
    HOOK(_ZnajRKSt9nothrow_t),
    HOOK(_ZdlPv),
    HOOK(_ZdaPv),
    HOOK(_ZdlPvj),
    HOOK(_ZdaPvj),
    HOOK(_ZdlPvRKSt9nothrow_t),
    HOOK(_ZdaPvRKSt9nothrow_t),
    HOOK(clock_gettime),
    HOOK(gettimeofday),
#endif
    HOOK(time),
    HOOK(clock),
    HOOK(rand),
    HOOK(srand),
};

// Points one slot of the library's table at the hook, keeping the original.
bool Patch(void **slot, const char *name) {
  // A name without a hook is left alone and counts as success; false means only that the slot
  // could not be made writable.
  for (const Hook &hook : kHooks) {
    if (strcmp(hook.name, name) != 0) {
      continue;
    }
    // Already patched. Going on would save the hook as its own original, and its next call would
    // recurse without end.
    if (*slot == hook.hook) {
      return true;
    }
#if defined(_WIN32)
    DWORD old_protection;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old_protection)) {
      return false;
    }
    *hook.original = *slot;
    *slot = hook.hook;
    // Puts the old protection back. The last argument may not be null, so the same variable takes
    // a value that is no longer needed.
    VirtualProtect(slot, sizeof *slot, old_protection, &old_protection);
#else
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // mprotect wants a page boundary: with 4096-byte pages, a slot at 0x5678F3C gives the page at
    // 0x5678000.
    void *start = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(slot) & ~(page - 1));
    if (mprotect(start, page, PROT_READ | PROT_WRITE) != 0) {
      return false;
    }
    *hook.original = *slot;
    *slot = hook.hook;
#endif
    return true;
  }
  return true;
}

} // namespace

bool HookModuleCalls(void *library_handle, std::string *why) {
  // The last library hooked; asking for it again returns at once. It is set only on success, so
  // after a failure the next call walks the tables again and Patch passes over the slots already
  // done.
  static void *hooked = nullptr;
  if (hooked == library_handle) {
    return true;
  }
#if defined(_WIN32)
  uint8_t *base = static_cast<uint8_t *>(library_handle);
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) {
    hooked = library_handle;
    return true;
  }
  for (const IMAGE_IMPORT_DESCRIPTOR *imports =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + directory.VirtualAddress);
       imports->Name != 0; ++imports) {
    // Two parallel tables: the loader overwrites the FirstThunk entries with addresses, while
    // OriginalFirstThunk still leads to the names. Slot and name belong together by position, so
    // both pointers move in step.
    const IMAGE_THUNK_DATA *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(
        base + (imports->OriginalFirstThunk ? imports->OriginalFirstThunk : imports->FirstThunk));
    void **slots = reinterpret_cast<void **>(base + imports->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by number carries no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
        continue;
      }
      const IMAGE_IMPORT_BY_NAME *by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
      if (!Patch(slots, reinterpret_cast<const char *>(by_name->Name))) {
        *why = "cannot write the library's import table";
        return false;
      }
    }
  }
#else
  struct link_map *map = nullptr;
  if (dlinfo(library_handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
    *why = "cannot find the library's link map";
    return false;
  }
  const ElfW(Sym) *symbols = nullptr;
  const char *strings = nullptr;
  // Index 0 is for the relocations of the procedure linkage table, index 1 for the others. The
  // sizes are in bytes and are divided by the entry size below.
  const ElfW(Rel) * tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  // The loader has relocated these addresses in place, unless they are still offsets.
  auto address = [map](ElfW(Addr) value) {
    // With l_addr at 0xF7000000, 0x1234 becomes 0xF7001234, while 0xF7001234 stays as it is.
    return value < map->l_addr ? value + map->l_addr : value;
  };
  for (const ElfW(Dyn) *entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
    case DT_SYMTAB:
      symbols = reinterpret_cast<const ElfW(Sym) *>(address(entry->d_un.d_ptr));
      break;
    case DT_STRTAB:
      strings = reinterpret_cast<const char *>(address(entry->d_un.d_ptr));
      break;
    case DT_JMPREL:
      tables[0] = reinterpret_cast<const ElfW(Rel) *>(address(entry->d_un.d_ptr));
      break;
    case DT_PLTRELSZ:
      sizes[0] = entry->d_un.d_val;
      break;
    case DT_REL:
      tables[1] = reinterpret_cast<const ElfW(Rel) *>(address(entry->d_un.d_ptr));
      break;
    case DT_RELSZ:
      sizes[1] = entry->d_un.d_val;
      break;
    default:
      break;
    }
  }
  if (!symbols || !strings) {
    *why = "the library has no dynamic symbol table";
    return false;
  }
  for (int t = 0; t < 2; ++t) {
    for (size_t k = 0; tables[t] && k < sizes[t] / sizeof(ElfW(Rel)); ++k) {
      const ElfW(Rel) &relocation = tables[t][k];
      const unsigned type = ELF32_R_TYPE(relocation.r_info);
      // Both types fill a slot with the plain address of a symbol, which the address of a hook can
      // replace. Calls may go through either, depending on how the library was built.
      if (type != R_386_JMP_SLOT && type != R_386_GLOB_DAT) {
        continue;
      }
      const char *name = strings + symbols[ELF32_R_SYM(relocation.r_info)].st_name;
      if (!Patch(reinterpret_cast<void **>(map->l_addr + relocation.r_offset), name)) {
        *why = "cannot write the library's GOT";
        return false;
      }
    }
  }
#endif
  hooked = library_handle;
  return true;
}

CountingScope::CountingScope() { g_counting = true; }
// Clears the flag rather than restoring it, so the end of a nested scope also stops the outer one.
CountingScope::~CountingScope() { g_counting = false; }
PostingScope::PostingScope() { g_posting = true; }
PostingScope::~PostingScope() { g_posting = false; }

// Nothing resets this total, so what a module has kept over a stretch is the difference of two
// readings.
int64_t ModuleHeapBytes() { return g_module_bytes.load(); }

int64_t TakeLargestModuleBlock() { return g_largest_block.exchange(0); }

void NoteEntryForGuards(const char *entry, const char *place) {
  t_entry = entry;
  t_place = place;
}

void CheckGuards() {
  const char *found = "after";
  std::lock_guard<std::mutex> hold(g_guard_lock);
  if (!g_overrun.empty() || g_guarded->size() > kCheckedAfterEntries) {
    return;
  }
  for (const auto &block : *g_guarded) {
    if (DamagedTo(block.first, block.second, kQuickTail) > 0) {
      // How far it reached, the whole tail looked at; then mended, so that
      // the one write is reported once.
      NoteDamage(block.second, DamagedTo(block.first, block.second, block.second.tail), found);
      MendZones(block.first, block.second);
      return;
    }
    const size_t before = DamagedBefore(block.first, block.second);
    if (before > 0) {
      NoteDamage(block.second, before, found, true);
      MendZones(block.first, block.second);
      return;
    }
  }
}

std::string ZoneOfValue(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  bits &= 0x7FBFFFFFu; // either sign, quieted or not
  if ((bits & ~(kZoneHead | kZoneSerials)) != kZoneBits) {
    return "";
  }
  std::lock_guard<std::mutex> hold(g_guard_lock);
  std::string block = "a block";
  for (const auto &live : *g_guarded) {
    if (live.second.serial == (bits & kZoneSerials)) {
      block = "a block of " + std::to_string(live.second.bytes) + " bytes from " +
              CallName(live.second.call) + (live.second.entry ? " in " : "") +
              (live.second.entry ? live.second.entry : "");
      break;
    }
  }
  return ((bits & kZoneHead) ? "before the start of " : "past the end of ") + block;
}

std::string TakeOverrun() {
  std::lock_guard<std::mutex> hold(g_guard_lock);
  std::string overrun;
  overrun.swap(g_overrun);
  return overrun;
}

const char *FirstUnrepeatableCall() { return g_first_unrepeatable.load(); }

// Copy and reset are two plain steps, so call this while no other thread is counting. The heap
// total and the list of posted blocks are kept.
CallCounts TakeCallCounts() {
  CallCounts counts = g_counts;
  g_counts = CallCounts();
  return counts;
}

} // namespace sehost
