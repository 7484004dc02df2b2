// Counts the module's own calls of the allocator, of locks and of stdio
// while a block renders. Linux: the library's GOT slots for those functions
// are pointed at counters; Windows: its import address table. Only calls
// that the module's code makes are seen, none of the validator's.
#pragma once

#include <stdint.h>

#include <string>

namespace sehost {

struct CallCounts {
  int64_t allocations = 0;
  int64_t frees = 0;
  int64_t event_frees = 0; // the frame's delete of a handled event: expected, not counted
  int64_t locks = 0;
  int64_t stdio = 0;
  const char *first = nullptr; // the first function counted
};

// Hooks the library's imports once; false with *why when it cannot be done.
bool HookModuleCalls(void *library_handle, std::string *why);
// Counting happens only while a scope is alive; posting marks the events
// the host posts, whose copies the frame may delete while rendering.
class CountingScope {
public:
  CountingScope();
  ~CountingScope();
};
class PostingScope {
public:
  PostingScope();
  ~PostingScope();
};
CallCounts TakeCallCounts(); // and reset them
// Bytes the module took from the C heap (malloc, new) and has not given back
// since its calls were hooked, counted whatever the scope.
int64_t ModuleHeapBytes();
// The largest block the module took from the C heap (any allocator hooked,
// guarded or not) since the last call; 0 when none.
int64_t TakeLargestModuleBlock();
// Every block the module allocates from the C heap once its calls are hooked
// (malloc, calloc, realloc, new[]; not the scalar new of a shared libstdc++)
// has a guard zone behind it, as long as the block up to 64 KiB, and one of
// 64 bytes before it, both filled with a NaN that names the block. The entry the calling thread is
// in (null: none) and where ("at 44100 Hz, in a block of 64 frames"), for the description of a
// block's allocation and of a write past it; both texts must outlive the entry.
void NoteEntryForGuards(const char *entry, const char *place);
// Looks at every live block's guard zone (when there are not too many), at
// the end of the entry noted.
void CheckGuards();
// The first write past the end of a block found since the last call,
// described with the allocating call; empty when none.
std::string TakeOverrun();
// A value that is the NaN of a guard zone (a float read outside a block and
// carried to an output): "past the end of a block of 1764 bytes from new[]
// in DispatchOpen", or "before the start of ..."; empty for any other value.
std::string ZoneOfValue(float value);
// The first call the module made, since its calls were hooked, that makes
// its output differ from run to run (a clock read, rand without srand);
// null when none.
const char *FirstUnrepeatableCall();

} // namespace sehost
