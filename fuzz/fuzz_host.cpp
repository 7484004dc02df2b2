#include "fuzz_host.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>

#include <vector>

namespace fuzzhost {
namespace {

constexpr int kMaxInstances = 2;
constexpr int kMaxOperations = 96;
constexpr int32_t kMaxBlockFrames = 4096;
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
// Bounds under which the delay's loop cannot overflow: |Input| at most this,
// |Feedback| at most kLoopFeedback, so the line stays below 1e33.
constexpr float kLoopInput = 1e30f;
constexpr float kLoopFeedback = 0.999f;
// Cut values from about 12.4 overflow the pitch; past 12 the rule stops.
constexpr float kLoopCut = 12.0f;
constexpr float kLoopMinRate = 1.0f;
constexpr float kLoopMaxRate = 4.0e6f;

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

// The host's answer to HostPinCount: the table's values, the extremes, or up
// to 65535. Answers of millions are left out: the frame then builds millions
// of pins, which costs the host memory and the fuzzer time, and shows nothing
// that 65535 does not.
int32_t PinCountAnswer(Reader &in, int32_t declared) {
  const int32_t answer = AnyInt(in, declared);
  return answer > 65535 && answer != INT32_MAX ? answer & 0xFFFF : answer;
}

// One host sample buffer: guard zones around it, and every byte outside the
// stretch of the current block poisoned, so that any read or write there is
// reported.
class HostBuffer {
public:
  HostBuffer(int32_t offset, int32_t frames) : m_offset(offset), m_frames(frames) {
    // The block's first frame lies on an 8-byte boundary, so that poisoning
    // stops exactly where the block begins.
    const size_t shift = (offset & 1) ? sizeof(float) : 0;
    m_size =
        kGuardBytes + shift + sizeof(float) * static_cast<size_t>(offset + frames) + kGuardBytes;
    m_raw = static_cast<uint8_t *>(malloc(m_size));
    memset(m_raw, kGuardByte, m_size);
    m_base = reinterpret_cast<float *>(m_raw + kGuardBytes + shift);
  }
  ~HostBuffer() {
    ASAN_UNPOISON_MEMORY_REGION(m_raw, m_size);
    free(m_raw);
  }
  HostBuffer(const HostBuffer &) = delete;
  HostBuffer &operator=(const HostBuffer &) = delete;

  float *base() { return m_base; }
  float *block() { return m_base + m_offset; }
  int32_t frames() const { return m_frames; }

  void Arm() {
    ASAN_POISON_MEMORY_REGION(m_raw, m_size);
    ASAN_UNPOISON_MEMORY_REGION(block(), sizeof(float) * m_frames);
  }
  void Disarm() { ASAN_UNPOISON_MEMORY_REGION(m_raw, m_size); }

  // True when nothing outside the block's frames changed.
  bool GuardsIntact() const {
    const uint8_t *block_start = reinterpret_cast<const uint8_t *>(m_base + m_offset);
    const uint8_t *block_end = block_start + sizeof(float) * m_frames;
    for (const uint8_t *p = m_raw; p < m_raw + m_size; ++p) {
      if ((p < block_start || p >= block_end) && *p != kGuardByte) {
        return false;
      }
    }
    return true;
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
  float open_rate;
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
  instance.open_rate = 44100.0f;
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

void Open(Instance &instance, Reader &in) {
  if (instance.with_callback) {
    uint32_t clock = (in.U8() & 1) ? in.U32() : instance.host_clock;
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
  instance.open_rate = instance.rate;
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

void FillInput(float *block, int32_t frames, Reader &in) {
  const uint8_t mode = in.U8() % 6;
  switch (mode) {
  case 0:
    memset(block, 0, sizeof(float) * frames);
    break;
  case 1:
  case 2: {
    const float value = mode == 1 ? SpecialFloat(in) : in.FloatBits();
    for (int32_t k = 0; k < frames; ++k) {
      block[k] = value;
    }
    break;
  }
  case 3:
    for (int32_t k = 0; k < frames; ++k) {
      block[k] = in.left() >= 4 ? in.FloatBits() : 0.0f;
    }
    break;
  case 4:
    for (int32_t k = 0; k < frames; ++k) {
      block[k] = in.empty() ? 0.0f : SpecialFloat(in);
    }
    break;
  default: {
    const float start = SpecialFloat(in);
    const float step = SpecialFloat(in) * 1e-3f;
    for (int32_t k = 0; k < frames; ++k) {
      block[k] = static_cast<float>(start + step * k);
    }
    break;
  }
  }
  // The marker of unwritten output never comes from the host.
  for (int32_t k = 0; k < frames; ++k) {
    if (Bits(block[k]) == kUnwrittenBits) {
      block[k] = 0.0f;
    }
  }
}

bool AllFinite(const float *block, int32_t frames, float bound) {
  for (int32_t k = 0; k < frames; ++k) {
    if (!(fabsf(block[k]) <= bound)) {
      return false;
    }
  }
  return true;
}

bool AllAtMost(const float *block, int32_t frames, float bound) {
  for (int32_t k = 0; k < frames; ++k) {
    if (!(block[k] <= bound)) {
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
      // |Feedback| below 1, Modulation at most +0.5 (above it the read
      // extrapolates, and the loop gain may exceed 1), Cut below the point
      // where the pitch overflows, bounded Input.
      float bound = kLoopInput;
      if (p == loop.feedback) {
        bound = kLoopFeedback;
      } else if (p == loop.cut) {
        bound = kLoopCut;
      }
      if (!AllFinite(block, frames, bound)) {
        return false;
      }
      if (p == loop.modulation && !AllAtMost(block, frames, 0.5f)) {
        return false;
      }
    } else if (!AllFinite(block, frames, FLT_MAX)) {
      return false;
    }
  }
  if (g_target->finite_rule == FiniteRule::kDelayLoop) {
    // The filter's corner is fixed from the rate at Open.
    return instance.open_rate >= kLoopMinRate && instance.open_rate <= kLoopMaxRate;
  }
  return true;
}

void Process(Instance &instance, Reader &in) {
  int32_t frames = 1 + in.U16() % kMaxBlockFrames;
  if (in.U8() < 64) {
    frames = 1 + in.U8() % 16; // short blocks reach the event edges sooner
  }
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

  HostBuffer *buffers[kMaxPins] = {};
  std::vector<std::vector<float>> inputs(instance.declared);
  for (int32_t p = 0; p < instance.declared; ++p) {
    if (instance.pins[p].datatype != DataAudio) {
      continue;
    }
    buffers[p] = new HostBuffer(offset, frames);
    float *block = buffers[p]->block();
    if (instance.pins[p].direction == DirOutput) {
      const uint32_t unwritten = kUnwrittenBits;
      for (int32_t k = 0; k < frames; ++k) {
        memcpy(&block[k], &unwritten, sizeof unwritten);
      }
    } else {
      FillInput(block, frames, in);
      inputs[p].assign(block, block + frames);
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
      if (memcmp(block, inputs[p].data(), sizeof(float) * frames) != 0) {
        Fail(g_target->name, "a write into an input buffer");
      }
    } else {
      for (int32_t k = 0; k < frames; ++k) {
        if (Bits(block[k]) == kUnwrittenBits && g_target->writes_whole_block && instance.opened) {
          Fail(g_target->name, "an output frame left unwritten");
        }
        if (!isfinite(block[k]) && instance.finite_promise &&
            g_target->finite_rule != FiniteRule::kNone && instance.opened) {
          Fail(g_target->name, "a non-finite output for finite input");
        }
      }
    }
    delete buffers[p];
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
    // due at once, so any clock will do for both.
    const uint8_t mode = in.U8() % 3;
    instance.host_clock = mode == 0   ? in.U32()
                          : mode == 1 ? instance.module_clock + in.U16()
                                      : instance.module_clock - in.U16();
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
  return 0;
}

} // namespace fuzzhost
