// The shared memory between a bridge plugin's instances and the one helper
// process that serves them all (a group): a group header, then one slot per
// instance, each with its header, its control changes and its audio areas
// (inputs, then outputs, in the Reblocker's layout). Every instance of a
// group runs the same module, so the slots have one size. The plugin (which
// may be 64-bit) and the 32-bit helper map the same memory, so every field
// has a fixed width and offset.
//
// Rendering: the host thread that calls an instance owns a lane; the helper
// runs one thread per lane. The host thread fills its slot, stores the next
// request word (a count, with the lane in its low bits) into the slot's
// `request`, bumps its lane's `bell`, and wakes the lane; the lane's thread
// renders every slot whose request is on its lane and not yet answered,
// stores the request word into the slot's `done` and wakes it. The lane
// travels in the request word itself, so a thread never pairs a request
// with the lane of another one when a host moves an instance between its
// threads. A host that calls its
// instances one after another from one thread wakes the helper once per
// period: the lane's thread is still awake for the next instance. One
// request renders all the blocks a host's call completes. On the pipelined
// route the host thread does not wait for the answer (it takes it at its
// next call), and the lane's thread sleeps as soon as it has answered.
//
// Opening, resetting and closing a slot go through the group's control
// words, one command at a time, and are served by the helper's main thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tools/bridge/reblocker.h"

namespace sebridge {

constexpr uint32_t kHelperMagic = 0x53454247;    // "SEBG"
constexpr uint32_t kGroupSlots = 32;             // instances one helper serves, at most
constexpr size_t kGroupBytesBudget = 256u << 20; // fewer slots when they need more memory
constexpr uint32_t kGroupLanes = 8;              // host threads with a helper thread of their own
constexpr uint32_t kLaneBits = 4;                // of a request word
static_assert(kGroupLanes <= 1u << kLaneBits, "a lane fits its bits of a request word");
inline uint32_t LaneOf(uint32_t request) { return request & ((1u << kLaneBits) - 1); }
// The request word after `last` for a call on `lane`.
inline uint32_t NextRequest(uint32_t last, uint32_t lane) {
  return ((last >> kLaneBits) + 1) << kLaneBits | lane;
}

enum HelperCommand : uint32_t {
  kCommandOpen = 1,  // open the slot's module at the slot's sample rate
  kCommandReset = 2, // open the slot's module afresh
  kCommandClose = 3, // close the slot's module
};

struct HelperGroupShared {
  uint32_t magic;                          // kHelperMagic; the plugin's, before the helper starts
  uint32_t bytes;                          // size of the whole mapping
  uint32_t slot_bytes;                     // size of one slot, its header included
  uint32_t slots;                          // slots in the mapping, 1 to kGroupSlots
  uint32_t lanes;                          // kGroupLanes
  uint32_t block;                          // frames per block
  uint32_t area_blocks;                    // blocks per input area (output areas hold one more)
  uint32_t inputs;                         // audio input areas per slot
  uint32_t outputs;                        // audio output areas per slot
  uint32_t controls;                       // control ports, in the description's order
  std::atomic<uint32_t> ready;             // helper: 1 when it serves, 2 when it cannot
  uint32_t control_command;                // plugin: a HelperCommand
  uint32_t control_slot;                   // plugin: the slot it is about
  std::atomic<uint32_t> control_request;   // plugin: number of the command (1, 2, ...)
  std::atomic<uint32_t> control_done;      // helper: number of the last command it served
  std::atomic<uint32_t> control_failed;    // helper: 1 when that command failed
  std::atomic<uint32_t> bell[kGroupLanes]; // plugin: bumped after each request on the lane
  uint32_t reserved[8];                    // zero
};
static_assert(sizeof(std::atomic<uint32_t>) == 4, "futex words are 32 bits");
static_assert(sizeof(HelperGroupShared) == 128, "the group header is 128 bytes on every target");
static_assert(offsetof(HelperGroupShared, ready) == 40, "ready at 40");
static_assert(offsetof(HelperGroupShared, control_request) == 52, "control_request at 52");
static_assert(offsetof(HelperGroupShared, bell) == 64, "bell at 64");

struct HelperSlotShared {
  uint32_t rate_bits_low;              // plugin: the instance's sample rate, a double's
  uint32_t rate_bits_high;             //   bits (low word first), before kCommandOpen
  uint32_t pipelined;                  // plugin: 1 when no host thread waits for the answer
  std::atomic<uint32_t> request;       // plugin: the last request word (NextRequest)
  std::atomic<uint32_t> done;          // helper: the last request word it answered
  uint32_t count;                      // plugin: blocks to render
  uint32_t changes;                    // plugin: control changes, at most controls * block
  int32_t sched_policy;                // plugin: scheduling class of the calling host thread
  int32_t sched_priority;              // plugin: and its priority, for the lane's thread
  std::atomic<uint32_t> sched_refused; // helper: errno of a refused change of class, or 0
  uint32_t reserved[6];                // zero
};
static_assert(sizeof(HelperSlotShared) == 64, "a slot header is 64 bytes on every target");
static_assert(offsetof(HelperSlotShared, request) == 12, "request at 12");
static_assert(offsetof(HelperSlotShared, done) == 16, "done at 16");
static_assert(offsetof(HelperSlotShared, sched_refused) == 36, "sched_refused at 36");

// The fixed shape of a group, which the plugin writes into the header once.
// Each side works from a copy of its own: module code in the helper can
// write the shared memory, and must not move where either side reads or
// writes.
struct HelperLayout {
  uint32_t slot_bytes = 0;  // size of one slot, its header included
  uint32_t slots = 0;       // slots in the mapping
  uint32_t block = 0;       // frames per block
  uint32_t area_blocks = 0; // blocks per input area (output areas hold one more)
  uint32_t inputs = 0;      // audio input areas per slot
  uint32_t outputs = 0;     // audio output areas per slot
  uint32_t controls = 0;    // control ports
};
inline HelperLayout LayoutOf(const HelperGroupShared &g) {
  HelperLayout l;
  l.slot_bytes = g.slot_bytes;
  l.slots = g.slots;
  l.block = g.block;
  l.area_blocks = g.area_blocks;
  l.inputs = g.inputs;
  l.outputs = g.outputs;
  l.controls = g.controls;
  return l;
}
inline void StoreLayout(HelperGroupShared *g, const HelperLayout &l) {
  g->slot_bytes = l.slot_bytes;
  g->slots = l.slots;
  g->block = l.block;
  g->area_blocks = l.area_blocks;
  g->inputs = l.inputs;
  g->outputs = l.outputs;
  g->controls = l.controls;
}

inline size_t MaxChanges(const HelperLayout &l) {
  return static_cast<size_t>(l.controls) * l.block;
}
// Bytes of one slot, a multiple of 64 so that every slot header starts on a cache line.
inline size_t SlotBytes(uint32_t block, uint32_t area_blocks, uint32_t inputs, uint32_t outputs,
                        uint32_t controls) {
  const size_t bytes = sizeof(HelperSlotShared) +
                       sizeof(ControlChange) * controls * static_cast<size_t>(block) +
                       sizeof(float) * block *
                           (static_cast<size_t>(inputs) * area_blocks +
                            static_cast<size_t>(outputs) * (area_blocks + 1));
  return (bytes + 63) / 64 * 64;
}
// Slots of a group: as many as the budget holds, at least one.
inline uint32_t GroupSlots(size_t slot_bytes) {
  const size_t fit = kGroupBytesBudget / slot_bytes;
  return fit < 1 ? 1u : fit > kGroupSlots ? kGroupSlots : static_cast<uint32_t>(fit);
}
inline size_t GroupBytes(size_t slot_bytes, uint32_t slots) {
  return sizeof(HelperGroupShared) + slot_bytes * slots;
}
inline HelperSlotShared *Slot(HelperGroupShared *g, const HelperLayout &l, uint32_t k) {
  return reinterpret_cast<HelperSlotShared *>(reinterpret_cast<char *>(g + 1) +
                                              static_cast<size_t>(k) * l.slot_bytes);
}
inline ControlChange *SlotChanges(HelperSlotShared *s) {
  return reinterpret_cast<ControlChange *>(s + 1);
}
// Offsets of a slot's areas, in floats from the end of its changes.
inline size_t InputOffset(const HelperLayout &l, uint32_t k) {
  return static_cast<size_t>(k) * l.area_blocks * l.block;
}
inline size_t OutputOffset(const HelperLayout &l, uint32_t k) {
  return (static_cast<size_t>(l.inputs) * l.area_blocks +
          static_cast<size_t>(k) * (l.area_blocks + 1)) *
         l.block;
}
inline float *SlotFloats(const HelperLayout &l, HelperSlotShared *s) {
  return reinterpret_cast<float *>(SlotChanges(s) + MaxChanges(l));
}
inline double SlotRate(const HelperSlotShared &s) {
  const uint64_t bits = static_cast<uint64_t>(s.rate_bits_high) << 32 | s.rate_bits_low;
  double rate;
  __builtin_memcpy(&rate, &bits, sizeof rate);
  return rate;
}
inline void SetSlotRate(HelperSlotShared *s, double rate) {
  uint64_t bits;
  __builtin_memcpy(&bits, &rate, sizeof bits);
  s->rate_bits_low = static_cast<uint32_t>(bits);
  s->rate_bits_high = static_cast<uint32_t>(bits >> 32);
}

// Spins up to `spin_ns` for `word` to leave `current`; true when it did. A
// short spin before sleeping saves the two context switches of a futex round
// trip when the other side answers within it.
bool SpinWhile(const std::atomic<uint32_t> &word, uint32_t current, int64_t spin_ns);
// The same, yielding the CPU to any other thread of its priority meanwhile.
bool YieldWhile(const std::atomic<uint32_t> &word, uint32_t current, int64_t spin_ns);

// Futex calls on a shared (not process-private) word.
bool FutexWait(std::atomic<uint32_t> *word, uint32_t expected, int64_t timeout_ns);
void FutexWake(std::atomic<uint32_t> *word);
int64_t MonotonicNs();

} // namespace sebridge
