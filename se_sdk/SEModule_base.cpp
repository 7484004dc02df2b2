#include "SEModule_base.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "se_assertions.h"

namespace {

// What the two revisions do differently, apart from their tables of virtual
// operations (SEModule_base.h). The frame's code below is one for both.
#if SE_SDK_REVISION == 1
// Revision 1 checks nothing: a block of no frames renders nothing, an event
// stamped behind the clock falls due at once, GetPin without pins answers null.
constexpr bool kHostAddsPins = false;
bool BlockHasFrames(int32_t sampleFrames) { return sampleFrames > 0; }
bool Overdue(uint32_t time_stamp, uint32_t clock) { return time_stamp < clock; }
void CheckStretch(int32_t) {}
void CheckAdded(uint32_t, uint32_t) {}
void CheckDue(uint32_t, uint32_t) {}
void CheckPins(const SEPin *) {}
void ApplyMessage(SEModule_base *module, const SeEvent *e) {
  module->OnTimedMessage(e->time_stamp, e->int_value);
}
void MakeCall(const SEDeferredCall *call) { (call->target->*call->function)(); }
// Resume re-reads the clock only.
void BringUpToClock(SeEvent *, uint32_t) {}
#else
// Revision 2 checks the order of time (se_assertions.h). Always on: they are
// behaviour, not a debugging aid.
constexpr bool kHostAddsPins = true;
void AssertionFailed(SEAssertionCode code) {
  const SEAssertion &assertion = SEAssertionOf(code);
  fprintf(stderr, SE_ASSERTION_FORMAT, assertion.expression, assertion.line);
  fflush(stderr);
  abort();
}
#define SE_CHECK(condition, code)                                                                  \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      AssertionFailed(code);                                                                       \
    }                                                                                              \
  } while (0)
bool BlockHasFrames(int32_t sampleFrames) {
  SE_CHECK(sampleFrames > 0, SEAssertEmptyBlock);
  return true;
}
bool Overdue(uint32_t time_stamp, uint32_t current_sample_clock) {
  SE_CHECK(time_stamp >= current_sample_clock, SEAssertEventBehindClock);
  return false;
}
void CheckStretch(int32_t sampleFrames) { SE_CHECK(sampleFrames > 0, SEAssertEmptyStretch); }
void CheckAdded(uint32_t time_stamp, uint32_t clock) {
  SE_CHECK(time_stamp >= clock, SEAssertEventInPast);
}
void CheckDue(uint32_t time_stamp, uint32_t clock) {
  SE_CHECK(time_stamp == clock, SEAssertEventNotDue);
}
void CheckPins(const SEPin *m_pins) { SE_CHECK(m_pins != 0, SEAssertNoPins); }
void ApplyMessage(SEModule_base *module, const SeEvent *e) {
  module->OnTimedMessage(e->time_stamp, e->int_value,
                         static_cast<int16_t>(static_cast<uint16_t>(e->int_value2)));
}
void MakeCall(const SEDeferredCall *call) { call->function(call->argument); }
// Events that fell behind the host's clock become due at its first frame;
// they all lie at the front, so the order stays sorted.
void BringUpToClock(SeEvent *events, uint32_t clock) {
  for (SeEvent *e = events; e && e->time_stamp < clock; e = e->next) {
    e->time_stamp = clock;
  }
}
#endif

// The pin record the frame passes to GetPinProperties: the 24 bytes a module
// fills plus the host's tail, which nothing here reads.
struct FramePinRecord {
  SEPinProperties properties;
  uint32_t host_tail[SE_SDK_REVISION == 1 ? 1 : 2];
};
static_assert(sizeof(FramePinRecord) == (SE_SDK_REVISION == 1 ? 28 : 32), "frame pin record");

// A virtual's bool may come back as any non-zero byte; the host sees 1 or 0.
int32_t Answer(bool answer) {
  volatile unsigned char byte = 0;
  memcpy(const_cast<unsigned char *>(&byte), &answer, 1);
  return byte != 0 ? 1 : 0;
}

int32_t SE_CDECL DispatcherEntry(SEHostRecord *record, int32_t opcode, int32_t index, int32_t value,
                                 void *ptr, float opt) {
  SEModule_base *module = static_cast<SEModule_base *>(record->module_object);
  if (opcode != DispatchClose) {
    return module->Dispatch(opcode, index, value, ptr, opt);
  }
  module->Dispatch(opcode, index, value, ptr, opt);
  delete module;
  return 1;
}

void SE_CDECL SubProcessEntry(SEHostRecord *record, int32_t buffer_offset, int32_t sampleFrames) {
  static_cast<SEModule_base *>(record->module_object)->SubProcess(buffer_offset, sampleFrames);
}

} // namespace

SEModule_base::SEModule_base(SEHostCallback callback)
    : m_host_callback(callback), m_sample_rate(44100.0f), m_block_size(1024), m_pins(0),
      m_pin_count(0), m_sample_clock(0), m_process_function(&SEModule_base::ProcessNothing),
      m_events(0), m_events_tail(0) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
  static_assert(offsetof(SEModule_base, m_sample_rate) - offsetof(SEModule_base, m_host_record) ==
                    108,
                "sample rate at record offset 108");
  static_assert(offsetof(SEModule_base, m_block_size) - offsetof(SEModule_base, m_host_record) ==
                    112,
                "block size at record offset 112");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  memset(&m_host_record, 0, sizeof m_host_record);
  m_host_record.magic = SE_HOST_RECORD_MAGIC;
  m_host_record.dispatcher = &DispatcherEntry;
  m_host_record.module_object = this;
  m_host_record.always_one = 1;
  m_host_record.sub_process = &SubProcessEntry;
}

SEModule_base::~SEModule_base() {
  FreePins();
  while (m_events) {
    SeEvent *e = m_events;
    m_events = e->next;
    ReleaseEvent(e);
  }
  m_events_tail = 0;
}

void SEModule_base::ReleaseEvent(SeEvent *e) {
  // A deferred call that never fell due still owns its record.
  if (e->event_type == EventDeferredCall) {
    delete reinterpret_cast<SEDeferredCall *>(e->ptr_value);
  }
  delete e;
}

void SEModule_base::OnPinUpdate(SEPin *) {}
void SEModule_base::Close() {}
#if SE_SDK_REVISION == 1
void SEModule_base::ReservedSlot(int32_t, int32_t) {}
void SEModule_base::OnTimedMessage(uint32_t, int32_t) {}
#else
void SEModule_base::ReservedSlot() {}
void SEModule_base::OnTimedMessage(uint32_t, int32_t, int16_t) {}
bool SEModule_base::GetModuleProperties(SEModuleProperties *) { return false; }
#endif
void SEModule_base::SetSampleRate(float sample_rate) { m_sample_rate = sample_rate; }
void SEModule_base::SetBlockSize(int32_t block_size) { m_block_size = block_size; }
float SEModule_base::SampleRate() const { return m_sample_rate; }
int32_t SEModule_base::BlockSize() const { return m_block_size; }
bool SEModule_base::GetPinProperties(int32_t, SEPinProperties *) { return false; }
bool SEModule_base::GetName(char *) { return false; }
bool SEModule_base::GetUniqueId(char *) { return false; }
void SEModule_base::ProcessNothing(int32_t, int32_t) {}

int32_t SEModule_base::CallHost(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                float opt) {
  if (!m_host_callback) {
    return 0;
  }
  return m_host_callback(&m_host_record, opcode, index, value, ptr, opt);
}

int32_t SEModule_base::Dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                float opt) {
  switch (opcode) {
  case DispatchOpen:
    Open();
    return 0;
  case DispatchClose:
    Close();
    return 0;
  case DispatchSetSampleRate:
    SetSampleRate(opt);
    return 0;
  case DispatchSetBlockSize:
    SetBlockSize(value);
    return 0;
  case DispatchGetUniqueId:
    return Answer(GetUniqueId(static_cast<char *>(ptr)));
  case DispatchGetName:
    return Answer(GetName(static_cast<char *>(ptr)));
  case DispatchGetPinProperties:
    return Answer(GetPinProperties(index, static_cast<SEPinProperties *>(ptr)));
  case DispatchAddEvent:
    AddEvent(static_cast<const SeEvent *>(ptr));
    return 0;
  case DispatchResume:
    Resume();
    return 0;
#if SE_SDK_REVISION == 2
  case DispatchGetModuleProperties:
    return Answer(GetModuleProperties(static_cast<SEModuleProperties *>(ptr)));
  case DispatchQueueEmpty:
    return m_events == 0 ? 1 : 0;
#endif
  default:
    return 0;
  }
}

void SEModule_base::Open() {
  m_sample_clock = static_cast<uint32_t>(CallHost(HostGetSampleClock));
  BuildPins();
}

void SEModule_base::FreePins() {
  delete[] m_pins;
  m_pins = 0;
  m_pin_count = 0;
}

void SEModule_base::BuildPins() {
  // A second Open without a Close rebuilds the pins from scratch.
  FreePins();

  FramePinRecord record;
  memset(&record, 0, sizeof record);
  int32_t declared = 0;
  while (declared < INT32_MAX && GetPinProperties(declared, &record.properties)) {
    ++declared;
  }

  int32_t count = declared;
  if (kHostAddsPins) {
    const int32_t host_count = CallHost(HostPinCount);
    // Extra pins copy the last declared one; with none declared there is nothing to copy.
    if (declared > 0 && host_count > declared) {
      count = host_count;
    }
  }

  // Pins that cannot be had are not built: first drop the host's extra pins,
  // then give up on the array; pin updates are then dropped.
  const int32_t max_count = static_cast<int32_t>((SIZE_MAX / 2) / sizeof(SEPin));
  SEPin *pins = count <= max_count ? new (std::nothrow) SEPin[count] : 0;
  if (!pins && count > declared) {
    count = declared;
    pins = new (std::nothrow) SEPin[count];
  }
  if (!pins) {
    return;
  }
  m_pins = pins;
  m_pin_count = count;

  for (int32_t i = 0; i < declared; ++i) {
    GetPinProperties(i, &record.properties);
    m_pins[i].Init(this, i, record.properties.datatype, record.properties.variable_address);
  }
  if (kHostAddsPins && declared > 0) {
    GetPinProperties(declared - 1, &record.properties);
    for (int32_t i = declared; i < count; ++i) {
      m_pins[i].Init(this, declared - 1, record.properties.datatype,
                     record.properties.variable_address);
    }
  }
}

SEPin *SEModule_base::GetPin(int32_t index) {
  CheckPins(m_pins);
  if (!m_pins) {
    return 0;
  }
  return &m_pins[index];
}

void SEModule_base::AddEvent(const SeEvent *p_event) {
  CheckAdded(p_event->time_stamp, SampleClock());
  QueueCopy(p_event);
}

bool SEModule_base::QueueCopy(const SeEvent *p_event) {
  SeEvent *copy = new (std::nothrow) SeEvent;
  if (!copy) {
    return false; // no memory: the event is dropped, the queue stays intact
  }
  copy->time_stamp = p_event->time_stamp;
  copy->event_type = p_event->event_type;
  copy->int_value = p_event->int_value;
  copy->int_value2 = p_event->int_value2;
  copy->ptr_value = p_event->ptr_value;
  copy->next = 0;

  if (!m_events) {
    m_events = copy;
    m_events_tail = copy;
    return true;
  }
  // Hosts post in time order: such an event goes straight to the end.
  if (copy->time_stamp >= m_events_tail->time_stamp) {
    m_events_tail->next = copy;
    m_events_tail = copy;
    return true;
  }
  // Earlier than the last event, so some queued event is later: the copy
  // never becomes the tail here.
  SeEvent **link = &m_events;
  while ((*link)->time_stamp <= copy->time_stamp) {
    link = &(*link)->next;
  }
  copy->next = *link;
  *link = copy;
  return true;
}

#if SE_SDK_REVISION == 1
void SEModule_base::PostDeferredCall(uint32_t time_stamp, SEModuleFunction function) {
  SEDeferredCall *call = new (std::nothrow) SEDeferredCall;
  if (!call) {
    return;
  }
  call->target = this;
  call->function = function;
  SeEvent e;
  e.time_stamp = time_stamp;
  e.event_type = EventDeferredCall;
  e.int_value = 0;
  e.int_value2 = 0;
  e.ptr_value = reinterpret_cast<intptr_t>(call);
  e.next = 0;
  // Without a queued copy the record would have no owner.
  if (!QueueCopy(&e)) {
    delete call;
  }
}
#endif

void SEModule_base::SubProcess(int32_t buffer_offset, int32_t sampleFrames) {
  if (!BlockHasFrames(sampleFrames)) {
    return; // nothing to render, nothing falls due
  }
  uint32_t current_sample_clock = m_sample_clock;
  const uint32_t end = current_sample_clock + static_cast<uint32_t>(sampleFrames);

  while (m_events) {
    SeEvent *next_event = m_events;
    int32_t delta;
    if (Overdue(next_event->time_stamp, current_sample_clock)) {
      delta = 0; // stamped in the past: due now
    } else if (next_event->time_stamp < end) {
      delta = static_cast<int32_t>(next_event->time_stamp - current_sample_clock);
    } else {
      delta = sampleFrames;
    }

    if (delta != 0) {
      (this->*m_process_function)(buffer_offset, delta);
      current_sample_clock += static_cast<uint32_t>(delta);
      m_sample_clock = current_sample_clock;
      sampleFrames -= delta;
      if (sampleFrames == 0) {
        return; // the event belongs to a later block
      }
      buffer_offset += delta;
      // Module code queued an event before this one while the stretch ran:
      // that one is the head now and is looked at first.
      if (m_events != next_event) {
        continue;
      }
    }

    m_events = next_event->next;
    if (!m_events) {
      m_events_tail = 0;
    }
    HandleEvent(next_event);
    delete next_event;
  }

  CheckStretch(sampleFrames);
  (this->*m_process_function)(buffer_offset, sampleFrames);
  m_sample_clock = end;
}

void SEModule_base::HandleEvent(SeEvent *e) {
  CheckDue(e->time_stamp, SampleClock());
  switch (e->event_type) {
  case EventPinUpdate: {
    CheckPins(m_pins);
    // Only pins that were built take updates; anything else is dropped.
    const uint32_t pin_index = static_cast<uint32_t>(e->ptr_value);
    if (m_pins && pin_index < static_cast<uint32_t>(m_pin_count)) {
      m_pins[pin_index].SetValue(e->int_value, e->int_value2);
    }
    break;
  }
  case EventMessage:
    ApplyMessage(this, e);
    break;
  case EventDeferredCall: {
    SEDeferredCall *call = reinterpret_cast<SEDeferredCall *>(e->ptr_value);
    if (call) {
      MakeCall(call);
      delete call;
      e->ptr_value = 0;
    }
    break;
  }
  default:
    break;
  }
}

void SEModule_base::Resume() {
  m_sample_clock = static_cast<uint32_t>(CallHost(HostGetSampleClock));
  BringUpToClock(m_events, m_sample_clock);
}
