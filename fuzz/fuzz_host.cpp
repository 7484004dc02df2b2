#include "fuzz_host.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>

// The host's allocator for arrays, as modules see it through new[]: every
// array comes from malloc, which the sanitizer watches (bounds, use after
// free, leaks, and a scalar delete of an array). Through new (std::nothrow)
// it refuses arrays above 8 MiB (a delay line of 2 Mi slots, ten seconds at
// 209 kHz): larger ones take the module's fallback. And it keeps one large
// block for such arrays between uses, poisoned while unused: a delay line of
// ten seconds at 44.1 kHz is then zeroed, not mapped and faulted in page by
// page on every input, which took most of the fuzzer's time.
namespace {
constexpr size_t kMostArrayBytes = size_t(8) << 20;
constexpr size_t kKeptArrayBytes = size_t(256) << 10; // arrays from this size use the kept block
void *g_kept_block = 0;
size_t g_kept_capacity = 0;
bool g_kept_in_use = false;

void *KeptBlock(size_t size) {
  if (g_kept_capacity < size) {
    free(g_kept_block);
    g_kept_block = malloc(size);
    g_kept_capacity = g_kept_block ? size : 0;
    if (!g_kept_block) {
      return 0;
    }
  }
  g_kept_in_use = true;
  ASAN_UNPOISON_MEMORY_REGION(g_kept_block, size);
  ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(g_kept_block) + size, g_kept_capacity - size);
  return g_kept_block;
}

void FreeArray(void *array) {
  if (array && array == g_kept_block) {
    ASAN_POISON_MEMORY_REGION(g_kept_block, g_kept_capacity);
    g_kept_in_use = false;
    return;
  }
  free(array);
}

bool KeptBlockInUse() { return g_kept_in_use; }
} // namespace

void *operator new[](size_t size) {
  void *array = malloc(size ? size : 1);
  if (!array) {
    throw std::bad_alloc();
  }
  return array;
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  if (size > kMostArrayBytes) {
    return 0;
  }
  if (size >= kKeptArrayBytes && !g_kept_in_use) {
    return KeptBlock(size);
  }
  return malloc(size ? size : 1);
}

void operator delete[](void *array) noexcept { FreeArray(array); }
void operator delete[](void *array, size_t) noexcept { FreeArray(array); }
void operator delete[](void *array, const std::nothrow_t &) noexcept { FreeArray(array); }

namespace fuzzhost {
namespace {

constexpr int kMaxInstances = 2;
constexpr int kMaxOperations = 48;
constexpr int32_t kMaxBlockFrames = 4096;
// Most blocks are short: events, state changes and clock edges lie within a
// few frames of each other, and a run's time goes into the per-frame work.
// Longer blocks come now and then, the longest rarely.
constexpr int32_t kShortBlockFrames = 32;
constexpr int32_t kMediumBlockFrames = 256;
constexpr uint8_t kShortBlockPicks = 192; // of 256
constexpr uint8_t kMediumBlockPicks = 60; // the rest, 4 of 256, may be long
constexpr int32_t kMaxBufferOffset = 512;
constexpr int32_t kMaxPins = 32;
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardByte = 0xA5;
// A signalling NaN: arithmetic never produces one, so an output frame that
// still holds it after a block was never written.
constexpr uint32_t kUnwrittenBits = 0x7FA0F00Du;
// The longest identity text is 18 characters and its NUL: the host's buffer
// holds exactly that, so one byte more is a write outside it.
constexpr size_t kIdentityBuffer = 19;
// Pin records are 28 (revision 1) or 32 (revision 2) bytes; modules write the first 24.
constexpr size_t kPinRecordWritten = 24;
// The delay reads at most its oldest slot while Modulation stays at or below
// this (or is not a number); above it the read extrapolates.
constexpr float kLoopMaxModulation = 0.5f;

// The host's own loops over frames and bytes carry no coverage counters:
// they are the same code for every input, and counted they would cost more
// than the module's work itself. Not inlined, since an inlined copy takes its
// caller's instrumentation. The module code keeps its counters.
#define FUZZ_HOST_LOOP __attribute__((no_sanitize("coverage"), noinline))

[[noreturn]] void Fail(const char *target, const char *what) {
  fprintf(stderr, "FUZZ FAULT [%s]: %s\n", target, what);
  fflush(stderr);
  abort();
}

// Reads the input front to back; past its end every read gives 0.
class Reader {
public:
  Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size), m_pos(0) {}
  bool empty() const { return m_pos >= m_size; }
  size_t left() const { return m_pos < m_size ? m_size - m_pos : 0; }
  uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  float FloatBits() { return FromBits(U32()); }
  static float FromBits(uint32_t bits) {
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
  }

private:
  const uint8_t *m_data;
  size_t m_size;
  size_t m_pos;
};

uint32_t Bits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

const float kSpecialFloats[] = {
    0.0f,          -0.0f,        1.0f,      -1.0f,    0.5f,       -0.5f,       0.25f,
    0.999f,        -0.999f,      1.0001f,   2.0f,     10.0f,      12.5f,       100.0f,
    1e6f,          1e30f,        FLT_MAX,   -FLT_MAX, FLT_MIN,    1e-45f,      -1e-45f,
    1e-30f,        5e-26f,       NAN,       -NAN,     INFINITY,   -INFINITY,   0.4999999f,
    0.50000006f,   -0.50000006f, 3.1f,      3.53f,    12.4f,      0.1f,        44100.0f,
    48000.0f,      96000.0f,     192000.0f, 100.0f,   0.9999999f, -1.0000001f, 2147483648.0f,
    -2147483904.0f};
constexpr int kSpecialCount = sizeof kSpecialFloats / sizeof kSpecialFloats[0];

float SpecialFloat(Reader &in) { return kSpecialFloats[in.U8() % kSpecialCount]; }

// A float that is often one worth trying and otherwise any bit pattern.
float AnyFloat(Reader &in) { return (in.U8() & 1) ? SpecialFloat(in) : in.FloatBits(); }

int32_t AnyInt(Reader &in, int32_t declared) {
  const int32_t table[] = {0,  1,  -1,   declared - 1, declared, declared + 1, declared + 3,
                           32, 64, 1024, 4096,         65535,    INT32_MAX,    INT32_MIN};
  const uint8_t pick = in.U8();
  if (pick < 2 * (sizeof table / sizeof table[0])) {
    return table[pick / 2];
  }
  return pick < 200 ? static_cast<int32_t>(in.U16()) : in.I32();
}

// The host's answer to HostPinCount: up to 255, or INT32_MAX (more pins than
// the frame can allocate: it falls back to the declared ones). The frame
// builds as many pins as the answer says, and every pin costs an Open time;
// counts in the thousands show nothing that 255 does not.
int32_t PinCountAnswer(Reader &in, int32_t declared) {
  const int32_t answer = AnyInt(in, declared);
  return answer > 255 && answer != INT32_MAX ? answer & 0xFF : answer;
}

// Guard bytes to compare with: the most that lie on one side of a block.
constexpr size_t kMostGuardBytes = kGuardBytes + sizeof(float) * (1 + kMaxBufferOffset);
const struct GuardPattern {
  uint8_t bytes[kMostGuardBytes];
  GuardPattern() { memset(bytes, kGuardByte, sizeof bytes); }
} kGuardPattern;

// Whether the n bytes at p all still hold the guard byte. One comparison
// per stretch: the sanitizer then checks the range once, not every byte.
bool AllGuard(const uint8_t *p, size_t n) { return memcmp(p, kGuardPattern.bytes, n) == 0; }

// The memory of the host's sample buffers: one slot per pin, used again by
// every block, so that rendering a block allocates nothing. Between blocks
// every slot stays poisoned: a module that touches a buffer of an earlier
// block, from any call, is reported.
constexpr size_t kSlotBytes =
    kGuardBytes + sizeof(float) * (1 + kMaxBufferOffset + kMaxBlockFrames) + kGuardBytes;
alignas(8) uint8_t g_slots[kMaxPins][kSlotBytes];
// What the host wrote into each input, to see that the module left it so.
float g_input_copies[kMaxPins][kMaxBlockFrames];

// One host sample buffer in its slot: guard zones around it, and every byte
// outside the stretch of the current block poisoned, so that any read or
// write there is reported.
class HostBuffer {
public:
  HostBuffer() : m_offset(0), m_frames(0), m_size(0), m_raw(0), m_base(0) {}
  void Place(int32_t slot, int32_t offset, int32_t frames) {
    m_offset = offset;
    m_frames = frames;
    // The block's first frame lies on an 8-byte boundary, so that poisoning
    // stops exactly where the block begins.
    const size_t shift = (offset & 1) ? sizeof(float) : 0;
    m_size =
        kGuardBytes + shift + sizeof(float) * static_cast<size_t>(offset + frames) + kGuardBytes;
    m_raw = g_slots[slot];
    ASAN_UNPOISON_MEMORY_REGION(m_raw, kSlotBytes);
    memset(m_raw, kGuardByte, m_size);
    m_base = reinterpret_cast<float *>(m_raw + kGuardBytes + shift);
  }

  float *base() { return m_base; }
  float *block() { return m_base + m_offset; }
  int32_t frames() const { return m_frames; }

  void Arm() {
    ASAN_POISON_MEMORY_REGION(m_raw, kSlotBytes);
    ASAN_UNPOISON_MEMORY_REGION(block(), sizeof(float) * m_frames);
  }
  void Disarm() { ASAN_UNPOISON_MEMORY_REGION(m_raw, m_size); }
  void Retire() { ASAN_POISON_MEMORY_REGION(m_raw, kSlotBytes); }

  // True when nothing outside the block's frames changed.
  bool GuardsIntact() const {
    const uint8_t *block_start = reinterpret_cast<const uint8_t *>(m_base + m_offset);
    const uint8_t *block_end = block_start + sizeof(float) * m_frames;
    return AllGuard(m_raw, static_cast<size_t>(block_start - m_raw)) &&
           AllGuard(block_end, static_cast<size_t>(m_raw + m_size - block_end));
  }

private:
  int32_t m_offset;
  int32_t m_frames;
  size_t m_size;
  uint8_t *m_raw;
  float *m_base;
};

struct Pin {
  int32_t direction;
  int32_t datatype;
  void *variable;
};

struct Instance {
  SEHostRecord *record;
  bool with_callback;
  bool opened;
  bool inside_call; // the host is inside one of this instance's entries
  uint32_t host_clock;
  uint32_t module_clock; // the clock the frame keeps, as the host works it out
  uint32_t block_start;  // host clock of the block being rendered
  int32_t pin_count_answer;
  int32_t answer_seed;
  int32_t pin_status_answer;
  // Whether every input so far keeps the module's promise of finite output.
  bool finite_promise;
  float rate;
  int32_t declared;
  Pin pins[kMaxPins];
  int32_t sleep_requests;
};

const Target *g_target = 0;
Instance g_instances[kMaxInstances];
int g_live = 0;
// FUZZ_HOST_TRACE=1 lists the operations an input decodes to.
bool g_trace = false;

Instance *FindInstance(SEHostRecord *record) {
  for (int i = 0; i < g_live; ++i) {
    if (g_instances[i].record == record) {
      return &g_instances[i];
    }
  }
  return 0;
}

int32_t SE_CDECL HostCallback(SEHostRecord *record, int32_t opcode, int32_t index, int32_t value,
                              void *ptr, float opt) {
  (void)value;
  (void)ptr;
  Instance *instance = FindInstance(record);
  if (!instance) {
    Fail(g_target->name, "host callback with a record the host never got from main");
  }
  if (!instance->inside_call) {
    Fail(g_target->name, "host callback outside any call into the instance");
  }
  if (Bits(opt) != 0) {
    Fail(g_target->name, "host callback with opt other than 0.0");
  }
  switch (opcode) {
  case HostPinStatus:
  case HostPinStatusAlt:
    if (index < 0 || index >= instance->declared) {
      Fail(g_target->name, "status report for a pin the module does not have");
    }
    return instance->pin_status_answer;
  case HostPinQuery:
  case HostApplyPinValue:
    return instance->answer_seed & 1;
  case HostGetSampleClock:
    return static_cast<int32_t>(instance->host_clock);
  case HostPinBlockStart:
    return static_cast<int32_t>(instance->block_start);
  case HostRequestSleep:
    ++instance->sleep_requests;
    return 0;
  case HostPinCount:
    return instance->pin_count_answer;
  default:
    return g_target->extra_answer ? g_target->extra_answer(opcode, instance->answer_seed) : 0;
  }
}

// Every dispatcher call goes through here, so callbacks can be matched to it.
int32_t Dispatch(Instance &instance, int32_t opcode, int32_t index = 0, int32_t value = 0,
                 void *ptr = 0, float opt = 0.0f) {
  instance.inside_call = true;
  const int32_t answer =
      instance.record->dispatcher(instance.record, opcode, index, value, ptr, opt);
  instance.inside_call = false;
  return answer;
}

void ReadPins(Instance &instance) {
  instance.declared = 0;
  for (int32_t i = 0; i < kMaxPins; ++i) {
    uint8_t record[32];
    memset(record, kGuardByte, sizeof record);
    if (Dispatch(instance, DispatchGetPinProperties, i, 0, record) != 1) {
      break;
    }
    SEPinProperties properties;
    memcpy(&properties, record, sizeof properties);
    instance.pins[i].direction = properties.direction;
    instance.pins[i].datatype = properties.datatype;
    instance.pins[i].variable = properties.variable_address;
    instance.declared = i + 1;
  }
}

void Create(Reader &in) {
  if (g_live == kMaxInstances) {
    return;
  }
  Instance &instance = g_instances[g_live];
  memset(&instance, 0, sizeof instance);
  instance.with_callback = (in.U8() & 7) != 0;
  instance.pin_count_answer = 0;
  instance.answer_seed = in.U8();
  instance.finite_promise = true;
  instance.rate = 44100.0f;
  SEHostRecord *record = g_target->create(instance.with_callback ? &HostCallback : 0);
  if (!record) {
    Fail(g_target->name, "main returned no record");
  }
  if (record->magic != SE_HOST_RECORD_MAGIC || !record->dispatcher || !record->sub_process ||
      record->always_one != 1) {
    Fail(g_target->name, "main returned a malformed record");
  }
  instance.record = record;
  ++g_live;
  ReadPins(instance);
}

void Destroy(int which) {
  Instance &instance = g_instances[which];
  if (Dispatch(instance, DispatchClose) != 1) {
    Fail(g_target->name, "DispatchClose did not answer 1");
  }
  for (int i = which; i + 1 < g_live; ++i) {
    g_instances[i] = g_instances[i + 1];
  }
  --g_live;
}

bool QueueEmpty(Instance &instance) {
  if (g_target->revision == 1) {
    return false; // revision 1 cannot be asked; assume the worst
  }
  return Dispatch(instance, DispatchQueueEmpty) == 1;
}

// Revision 2 orders events by its 32-bit clock and cannot order them across
// the clock's wrap: module code that stamps an event a few frames after the
// clock there stamps it before the clock, and the frame stops. Its host
// keeps the clock it hands over this far below the wrap, which leaves room
// for every block of an input and more.
constexpr uint32_t kRevision2LastClock = UINT32_MAX - (1u << 24);

uint32_t HostClock(uint32_t clock) {
  if (g_target->revision == 2 && clock > kRevision2LastClock) {
    return clock - kRevision2LastClock - 1;
  }
  return clock;
}

void Open(Instance &instance, Reader &in) {
  if (instance.with_callback) {
    uint32_t clock = (in.U8() & 1) ? HostClock(in.U32()) : instance.host_clock;
    // Revision 2 stops when a queued event lies before the clock; a host
    // that reopens an instance with events queued keeps its clock from
    // jumping past them.
    if (g_target->revision == 2 && clock > instance.module_clock && !QueueEmpty(instance)) {
      clock = instance.module_clock;
    }
    instance.host_clock = clock;
    instance.pin_count_answer = PinCountAnswer(in, instance.declared);
  }
  Dispatch(instance, DispatchOpen);
  instance.opened = true;
  instance.module_clock = instance.with_callback ? instance.host_clock : 0;
}

// A time stamp for a new event: in revision 2 never before the module's clock.
uint32_t Stamp(Instance &instance, Reader &in) {
  const uint32_t clock = instance.module_clock;
  const uint32_t room = UINT32_MAX - clock;
  const uint8_t mode = in.U8() % (g_target->revision == 1 ? 6 : 4);
  uint32_t ahead;
  switch (mode) {
  case 0:
    ahead = in.U16() % (2 * kMaxBlockFrames);
    break;
  case 1:
    ahead = 0;
    break;
  case 2:
    ahead = in.U8();
    break;
  case 3:
    ahead = in.U32();
    break;
  case 4:
    return clock - 1 - in.U16(); // revision 1: in the past, due at once
  default:
    return in.U32();
  }
  return clock + (ahead < room ? ahead : room);
}

void PostEvent(Instance &instance, Reader &in) {
  SeEvent event;
  event.time_stamp = Stamp(instance, in);
  event.next = reinterpret_cast<SeEvent *>(static_cast<intptr_t>(in.I32())); // must be ignored
  const uint8_t kind = in.U8() % 8;
  if (kind < 4) {
    // A pin update. Revision 2 needs the pins built before one falls due.
    if (g_target->revision == 2 && !instance.opened) {
      return;
    }
    event.event_type = EventPinUpdate;
    const uint8_t pin = in.U8();
    event.ptr_value = pin < 224 ? pin % (instance.declared + 1) : AnyInt(in, instance.declared);
    const uint8_t status = in.U8();
    event.int_value = status < 240 ? status % 3 : AnyInt(in, 3);
    const uint8_t value_kind = in.U8() % 3;
    event.int_value2 = value_kind == 0 ? static_cast<int32_t>(Bits(SpecialFloat(in))) : in.I32();
  } else if (kind < 6) {
    event.event_type = EventMessage;
    int32_t value = in.I32();
    if (g_target->message_value_count > 0 && (in.U8() & 1)) {
      value = g_target->message_values[static_cast<uint8_t>(value) % g_target->message_value_count];
    }
    InstanceView view = {instance.opened, instance.with_callback, instance.declared};
    if (g_target->message_allowed && !g_target->message_allowed(view, value)) {
      return;
    }
    event.int_value = value;
    event.int_value2 = in.I32();
    event.ptr_value = in.I32();
  } else if (kind == 6) {
    // A deferred call's record must come from the module's own allocator:
    // a host can only post one without a record.
    event.event_type = EventDeferredCall;
    event.int_value = in.I32();
    event.int_value2 = in.I32();
    event.ptr_value = 0;
  } else {
    const int32_t others[] = {1, 4, 5, 6, 7, -1, INT32_MIN, INT32_MAX};
    const uint8_t pick = in.U8();
    event.event_type = pick < 8 ? others[pick] : in.I32();
    if (event.event_type == EventPinUpdate || event.event_type == EventMessage ||
        event.event_type == EventDeferredCall) {
      event.event_type = 1;
    }
    event.int_value = in.I32();
    event.int_value2 = in.I32();
    event.ptr_value = in.I32();
  }
  if (g_trace) {
    fprintf(stderr, "  event at %u (clock %u) type %d values %d %d ptr %d\n", event.time_stamp,
            instance.module_clock, event.event_type, event.int_value, event.int_value2,
            static_cast<int32_t>(event.ptr_value));
  }
  SeEvent copy = event;
  Dispatch(instance, DispatchAddEvent, 0, 0, &copy);
  if (memcmp(&copy, &event, sizeof event) != 0) {
    Fail(g_target->name, "DispatchAddEvent changed the host's event record");
  }
}

FUZZ_HOST_LOOP void FillConstant(float *block, int32_t frames, float value) {
  for (int32_t k = 0; k < frames; ++k) {
    block[k] = value;
  }
}

// One frame per four bytes (any bit pattern) or per byte (a special value).
FUZZ_HOST_LOOP void FillFromInput(float *block, int32_t frames, Reader &in, bool special) {
  for (int32_t k = 0; k < frames; ++k) {
    if (special) {
      block[k] = in.empty() ? 0.0f : SpecialFloat(in);
    } else {
      block[k] = in.left() >= 4 ? in.FloatBits() : 0.0f;
    }
  }
}

FUZZ_HOST_LOOP void FillRamp(float *block, int32_t frames, float start, float step) {
  for (int32_t k = 0; k < frames; ++k) {
    block[k] = static_cast<float>(start + step * k);
  }
}

// The marker of unwritten output never comes from the host.
FUZZ_HOST_LOOP void ClearMarkers(float *block, int32_t frames) {
  for (int32_t k = 0; k < frames; ++k) {
    if (Bits(block[k]) == kUnwrittenBits) {
      block[k] = 0.0f;
    }
  }
}

FUZZ_HOST_LOOP void MarkUnwritten(float *block, int32_t frames) {
  const uint32_t unwritten = kUnwrittenBits;
  for (int32_t k = 0; k < frames; ++k) {
    memcpy(&block[k], &unwritten, sizeof unwritten);
  }
}

void FillInput(float *block, int32_t frames, Reader &in) {
  const uint8_t mode = in.U8() % 6;
  switch (mode) {
  case 0:
    memset(block, 0, sizeof(float) * frames);
    break;
  case 1:
  case 2:
    FillConstant(block, frames, mode == 1 ? SpecialFloat(in) : in.FloatBits());
    break;
  case 3:
  case 4:
    FillFromInput(block, frames, in, mode == 4);
    break;
  default: {
    const float start = SpecialFloat(in);
    const float step = SpecialFloat(in) * 1e-3f;
    FillRamp(block, frames, start, step);
    break;
  }
  }
  ClearMarkers(block, frames);
}

FUZZ_HOST_LOOP bool AllFinite(const float *block, int32_t frames, float bound) {
  for (int32_t k = 0; k < frames; ++k) {
    if (!(fabsf(block[k]) <= bound)) {
      return false;
    }
  }
  return true;
}

// Every value at most bound, or not a number.
FUZZ_HOST_LOOP bool AllAtMostOrNaN(const float *block, int32_t frames, float bound) {
  for (int32_t k = 0; k < frames; ++k) {
    if (block[k] > bound) {
      return false;
    }
  }
  return true;
}

// Whether this block's inputs keep the output's promise of finiteness.
bool KeepsPromise(const Instance &instance, HostBuffer *const *buffers, int32_t frames) {
  const LoopPins &loop = g_target->loop_pins;
  for (int32_t p = 0; p < instance.declared; ++p) {
    if (!buffers[p] || instance.pins[p].direction == DirOutput) {
      continue;
    }
    const float *block = buffers[p]->block();
    if (g_target->finite_rule == FiniteRule::kDelayLoop) {
      // The line only ever holds finite values (a non-finite value is
      // written as 0) and a read interpolates between two of its slots, so
      // the output is finite whatever Input, Feedback, Cut and the rate are,
      // as long as the read does not extrapolate past the oldest slot.
      if (p == loop.modulation && !AllAtMostOrNaN(block, frames, kLoopMaxModulation)) {
        return false;
      }
    } else if (!AllFinite(block, frames, FLT_MAX)) {
      return false;
    }
  }
  return true;
}

struct OutputCheck {
  bool unwritten; // some frame still holds the marker
  bool nonfinite; // some frame is not finite
};

FUZZ_HOST_LOOP OutputCheck CheckOutput(const float *block, int32_t frames) {
  OutputCheck check = {false, false};
  for (int32_t k = 0; k < frames; ++k) {
    check.unwritten |= Bits(block[k]) == kUnwrittenBits;
    check.nonfinite |= !isfinite(block[k]);
  }
  return check;
}

int32_t BlockFrames(Reader &in) {
  const uint8_t pick = in.U8();
  if (pick < kShortBlockPicks) {
    return 1 + in.U8() % kShortBlockFrames;
  }
  if (pick < kShortBlockPicks + kMediumBlockPicks) {
    return 1 + in.U16() % kMediumBlockFrames;
  }
  return 1 + in.U16() % kMaxBlockFrames;
}

void Process(Instance &instance, Reader &in) {
  const int32_t frames = BlockFrames(in);
  if (g_target->revision == 1 && in.U8() < 8) {
    // Revision 1 renders nothing for a frame count of 0 or below.
    const int32_t none[] = {0, -1, -4096, INT32_MIN};
    const int32_t count = none[in.U8() % 4];
    instance.inside_call = true;
    instance.record->sub_process(instance.record, 0, count);
    instance.inside_call = false;
    return;
  }
  const int32_t offset = (in.U8() & 1) ? in.U16() % (kMaxBufferOffset + 1) : 0;

  HostBuffer storage[kMaxPins];
  HostBuffer *buffers[kMaxPins] = {};
  for (int32_t p = 0; p < instance.declared; ++p) {
    if (instance.pins[p].datatype != DataAudio) {
      continue;
    }
    buffers[p] = &storage[p];
    buffers[p]->Place(p, offset, frames);
    float *block = buffers[p]->block();
    if (instance.pins[p].direction == DirOutput) {
      MarkUnwritten(block, frames);
    } else {
      FillInput(block, frames, in);
      memcpy(g_input_copies[p], block, sizeof(float) * frames);
    }
    // The host writes the buffer's address into the pin's variable.
    float *address = buffers[p]->base();
    memcpy(instance.pins[p].variable, &address, sizeof address);
  }
  if (instance.finite_promise && !KeepsPromise(instance, buffers, frames)) {
    instance.finite_promise = false;
  }

  for (int32_t p = 0; p < instance.declared; ++p) {
    if (buffers[p]) {
      buffers[p]->Arm();
    }
  }
  instance.block_start = instance.module_clock - static_cast<uint32_t>(offset);
  instance.inside_call = true;
  instance.record->sub_process(instance.record, offset, frames);
  instance.inside_call = false;
  instance.module_clock += static_cast<uint32_t>(frames);
  instance.host_clock += static_cast<uint32_t>(frames);

  for (int32_t p = 0; p < instance.declared; ++p) {
    if (!buffers[p]) {
      continue;
    }
    buffers[p]->Disarm();
    if (!buffers[p]->GuardsIntact()) {
      Fail(g_target->name, "a write outside the block's frames of a host buffer");
    }
    const float *block = buffers[p]->block();
    if (instance.pins[p].direction != DirOutput) {
      if (memcmp(block, g_input_copies[p], sizeof(float) * frames) != 0) {
        Fail(g_target->name, "a write into an input buffer");
      }
    } else if (instance.opened) {
      const OutputCheck check = CheckOutput(block, frames);
      if (check.unwritten && g_target->writes_whole_block) {
        Fail(g_target->name, "an output frame left unwritten");
      }
      if (check.nonfinite && instance.finite_promise &&
          g_target->finite_rule != FiniteRule::kNone) {
        Fail(g_target->name, "a non-finite output for finite input");
      }
    }
    buffers[p]->Retire();
  }
}

void QueryIdentity(Instance &instance, Reader &in) {
  const uint8_t what = in.U8() % 6;
  if (what < 2) {
    // Revision 1 copies its texts into the host's buffer; revision 2 leaves it.
    char *buffer = static_cast<char *>(malloc(kIdentityBuffer));
    memset(buffer, kGuardByte, kIdentityBuffer);
    const int32_t answer =
        Dispatch(instance, what == 0 ? DispatchGetName : DispatchGetUniqueId, 0, 0, buffer);
    if (answer == 1 && !memchr(buffer, 0, kIdentityBuffer)) {
      Fail(g_target->name, "identity text without its terminating zero");
    }
    if (answer != 0 && answer != 1) {
      Fail(g_target->name, "identity query answered other than 0 or 1");
    }
    free(buffer);
  } else if (what == 2) {
    // Revision 2 fills three fields; revision 1 does not know the opcode.
    uint8_t record[sizeof(SEModuleProperties) + 16];
    memset(record, kGuardByte, sizeof record);
    const int32_t answer = Dispatch(instance, DispatchGetModuleProperties, 0, 0, record);
    const size_t untouched_from = answer == 1 ? sizeof(SEModuleProperties) : 0;
    for (size_t i = untouched_from; i < sizeof record; ++i) {
      if (record[i] != kGuardByte) {
        Fail(g_target->name, "module properties written where the module may not write");
      }
    }
    if (answer == 1) {
      SEModuleProperties properties;
      memcpy(&properties, record, sizeof properties);
      if (!properties.name || !properties.unique_id || !properties.about_text) {
        Fail(g_target->name, "module properties with a missing text");
      }
    } else if (answer != 0 || g_target->revision == 2) {
      Fail(g_target->name, "module properties answered wrongly for the revision");
    }
  } else if (what == 3) {
    uint8_t record[32];
    memset(record, kGuardByte, sizeof record);
    const int32_t index = AnyInt(in, instance.declared);
    const int32_t answer = Dispatch(instance, DispatchGetPinProperties, index, 0, record);
    const size_t untouched_from = answer == 1 ? kPinRecordWritten : 0;
    for (size_t i = untouched_from; i < sizeof record; ++i) {
      if (record[i] != kGuardByte) {
        Fail(g_target->name, "pin record written where the module may not write");
      }
    }
    if ((answer == 1) != (index >= 0 && index < instance.declared)) {
      Fail(g_target->name, "pin table answer differs from the table the host read");
    }
  } else if (what == 4) {
    const int32_t answer = Dispatch(instance, DispatchQueueEmpty);
    if (answer != 0 && (answer != 1 || g_target->revision == 1)) {
      Fail(g_target->name, "DispatchQueueEmpty answered wrongly for the revision");
    }
  } else {
    // Opcodes outside the table answer 0 and change nothing.
    const int32_t last = g_target->revision == 1 ? DispatchResume : DispatchQueueEmpty;
    int32_t opcode = in.I32();
    if (opcode >= 0 && opcode <= last) {
      opcode = last + 1 + (opcode & 0xFF);
    }
    const int32_t answer = Dispatch(instance, opcode, in.I32(), in.I32(), 0, AnyFloat(in));
    if (answer != 0) {
      Fail(g_target->name, "an opcode outside the table answered other than 0");
    }
  }
}

void Operate(Reader &in) {
  const uint8_t op = in.U8();
  if (g_trace) {
    fprintf(stderr, "op %u (kind %u) on %d of %d instances, %zu bytes left\n", op, op % 16,
            g_live ? (op >> 4) % g_live : -1, g_live, in.left());
  }
  if (g_live == 0 || op % 16 == 15) {
    Create(in);
    return;
  }
  Instance &instance = g_instances[(op >> 4) % g_live];
  switch (op % 16) {
  case 0:
    instance.rate = AnyFloat(in);
    Dispatch(instance, DispatchSetSampleRate, in.I32(), 0, 0, instance.rate);
    break;
  case 1:
    Dispatch(instance, DispatchSetBlockSize, 0, AnyInt(in, 1024), 0, AnyFloat(in));
    break;
  case 2:
    Open(instance, in);
    break;
  case 3:
    if (in.U8() < 32) {
      Destroy(static_cast<int>(&instance - g_instances));
    }
    break;
  case 4:
  case 5:
  case 6:
    PostEvent(instance, in);
    break;
  case 7:
  case 8:
  case 9:
  case 10:
    Process(instance, in);
    break;
  case 11: {
    // The host's clock moves while the module sleeps; Resume reads it again.
    // Revision 2 makes events behind it due at once; revision 1 lets them be
    // due at once, so any clock will do for both (for revision 2, any below
    // its last clock).
    const uint8_t mode = in.U8() % 3;
    instance.host_clock = HostClock(mode == 0   ? in.U32()
                                    : mode == 1 ? instance.module_clock + in.U16()
                                                : instance.module_clock - in.U16());
    Dispatch(instance, DispatchResume);
    if (instance.with_callback) {
      instance.module_clock = instance.host_clock;
    } else {
      instance.module_clock = 0;
    }
    break;
  }
  case 12:
    instance.pin_count_answer = PinCountAnswer(in, instance.declared);
    instance.pin_status_answer = in.I32();
    break;
  default:
    QueryIdentity(instance, in);
    break;
  }
}

} // namespace

int Run(const Target &target, const uint8_t *data, size_t size) {
  g_target = &target;
  g_trace = getenv("FUZZ_HOST_TRACE") != 0;
  g_live = 0;
  Reader in(data, size);
  for (int op = 0; op < kMaxOperations && !in.empty(); ++op) {
    Operate(in);
  }
  // The host closes every instance it made.
  while (g_live > 0) {
    Destroy(g_live - 1);
  }
  // The kept block is the host's: the leak check cannot see an array that
  // a module never freed there.
  if (KeptBlockInUse()) {
    Fail(target.name, "a large array that a closed instance never freed");
  }
  return 0;
}

} // namespace fuzzhost
