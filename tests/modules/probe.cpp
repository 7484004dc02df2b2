// A module that reports every call the frame makes into it, so the tests can
// watch the frame through the real library's `main`.
#include <string.h>

#include "se_entry.h"
#include "tests/modules/probe_protocol.h"

namespace {

// Turns the hooks the frame calls into ProbeTrace reports sent through the host callback. Each
// report starts from Blank, which captures the clock and the pin variables at that moment, so a
// test can check state as it was during the hook. Messages carry commands that make the probe call
// back into the frame from inside a handler.
class Probe : public SEModule_base {
public:
  explicit Probe(SEHostCallback callback) : SEModule_base(callback) {
    m_in = 0;
    m_out = 0;
    m_int16[0] = 0;
    // A store wider than 16 bits into the Int16 pin would overwrite this guard, which tests see as
    // the upper half of int16_word.
    m_int16[1] = 0xBEEF;
    // Bytes 1 to 3 keep 0xAA as guards, so bool_word starts as 0xAAAAAA00 and a store wider than
    // one byte shows.
    memset(m_bool, 0xAA, sizeof m_bool);
    m_bool[0] = 0;
    m_via_host = 0;
    m_type2 = m_type3 = m_type7 = 0;
    m_float = 0.0f;
    m_add_in_process = false;
  }

  bool GetPinProperties(int32_t index, SEPinProperties *p) override {
    const int32_t declared = PinsDeclared();
    // A negative answer from the host lifts the upper limit, so the list never ends. The table
    // then repeats modulo nine: index 10 describes slot 1, the output.
    if (index < 0 || (declared >= 0 && index >= declared)) {
      return false;
    }
    static const char *const names[kProbePinCount] = {"In",    "Out",   "Int16", "Bool", "ViaHost",
                                                      "Type2", "Type3", "Type7", "Float"};
    static const int32_t types[kProbePinCount] = {
        DataAudio, DataAudio, DataInt16, DataBool, DataViaHost, 2, 3, 7, DataFloat};
    void *const variables[kProbePinCount] = {&m_in,    &m_out,   m_int16,  m_bool,  &m_via_host,
                                             &m_type2, &m_type3, &m_type7, &m_float};
    const int32_t slot = index % kProbePinCount;
    p->variable_address = variables[slot];
    p->direction = slot == kPinOut ? DirOutput : (slot == kPinFloat ? DirSetting : DirInput);
    p->datatype = types[slot];
    p->name = names[slot];
    if (slot == kPinFloat) {
      p->default_value = "0.5";
    }
    return true;
  }

#if SE_SDK_REVISION == 2
  bool GetModuleProperties(SEModuleProperties *p) override {
    p->name = "Probe";
    p->unique_id = "frame probe r2";
    p->about_text = "Reports what the frame does";
    return true;
  }
#else
  bool GetName(char *name) override {
    strcpy(name, "Probe");
    return true;
  }
  bool GetUniqueId(char *name) override {
    strcpy(name, "frame probe r1");
    return true;
  }
#endif

  void Open() override {
    // Set on each Open, so reopening returns to ProcessA even after a command chose ProcessB.
    SetProcessFunction(&Probe::ProcessA);
    SEModule_base::Open();
  }

  void OnPinUpdate(SEPin *pin) override {
    ProbeTrace t = Blank(kTracePinUpdate);
    // The element in the pin array can differ from the pin's own index: with eleven pins built,
    // element 10 still reports index 8.
    t.position = static_cast<int32_t>(pin - m_pins);
    t.pin_index = pin->GetPinIndex();
    t.status = pin->GetStatus();
    t.datatype = pin->GetDatatype();
    // With fewer than three pins built there is no Int16 pin to ask, and -1 marks that.
    t.int16_status = m_pin_count > kPinInt16 ? GetPin(kPinInt16)->GetStatus() : -1;
    Send(t);
  }

#if SE_SDK_REVISION == 2
  void OnTimedMessage(uint32_t time_stamp, int32_t value, int16_t value2) override {
    Message(time_stamp, value, value2);
  }
#else
  void OnTimedMessage(uint32_t time_stamp, int32_t value) override {
    Message(time_stamp, value, 0);
  }
#endif

  void ProcessA(int32_t buffer_offset, int32_t frames) { Render(0, buffer_offset, frames); }
  void ProcessB(int32_t buffer_offset, int32_t frames) { Render(1, buffer_offset, frames); }
  void Deferred() {
    ProbeTrace t = Blank(kTraceDeferred);
    Send(t);
  }

private:
  static void DeferredThunk(void *probe) { static_cast<Probe *>(probe)->Deferred(); }

  // Asks the host on each call. An answer of 0, which is also what a missing callback gives,
  // stands for the full table.
  int32_t PinsDeclared() {
    const int32_t answer = CallHost(kProbePinsDeclared);
    return answer == 0 ? kProbePinCount : answer;
  }

  ProbeTrace Blank(int32_t kind) {
    ProbeTrace t;
    memset(&t, 0, sizeof t);
    t.kind = kind;
    t.clock = SampleClock();
    memcpy(&t.int16_word, m_int16, sizeof t.int16_word);
    memcpy(&t.bool_word, m_bool, sizeof t.bool_word);
    memcpy(&t.float_bits, &m_float, sizeof t.float_bits);
    return t;
  }

  // Passes the address of the caller's local, so the host has to copy the trace before it returns.
  void Send(ProbeTrace &t) { CallHost(kProbeTrace, 0, 0, &t); }

  void Render(int32_t function, int32_t buffer_offset, int32_t frames) {
    ProbeTrace t = Blank(kTraceProcess);
    t.function = function;
    t.buffer_offset = buffer_offset;
    t.frames = frames;
    // Sent before the buffer is written, so the trace holds the state on entry to the stretch.
    Send(t);
    // The output stays null until the host attaches buffers, and tests do process without them.
    if (m_out) {
      for (int32_t k = 0; k < frames; ++k) {
        m_out[buffer_offset + k] = function == 0 ? 1.0f : 2.0f;
      }
    }
    if (m_add_in_process) {
      // Cleared before queueing, so one command yields one message rather than one per stretch.
      m_add_in_process = false;
      QueueMessage(SampleClock(), 0);
    }
  }

  void QueueMessage(uint32_t time, int32_t value) {
    SeEvent e;
    memset(&e, 0, sizeof e);
    e.time_stamp = time;
    e.event_type = EventMessage;
    e.int_value = value;
    AddEvent(&e);
  }

  void Message(uint32_t time_stamp, int32_t value, int32_t value2) {
    ProbeTrace t = Blank(kTraceMessage);
    t.message_time = time_stamp;
    t.value = value;
    t.value2 = value2;
    // Goes out before the command runs, so the message trace precedes any trace the command
    // causes.
    Send(t);
    switch (value) {
    case kCommandUseProcessB:
      SetProcessFunction(&Probe::ProcessB);
      break;
    case kCommandUseProcessA:
      SetProcessFunction(&Probe::ProcessA);
      break;
    case kCommandAddMessageNow:
      QueueMessage(SampleClock(), 0);
      break;
    case kCommandDeferredCall:
#if SE_SDK_REVISION == 1
      // The cast turns a Probe member pointer into the base class type; it may only be called on a
      // Probe, as it is here.
      PostDeferredCall(SampleClock() + kDeferredDelay,
                       static_cast<SEModuleFunction>(&Probe::Deferred));
#else
    {
      // Allocated on the heap because it must outlive this handler: the event falls due
      // kDeferredDelay, that is 5, samples later. If allocation fails, no event is added.
      SEDeferredCall *call = new (std::nothrow) SEDeferredCall;
      if (call) {
        call->argument = this;
        call->function = &Probe::DeferredThunk;
        SeEvent e;
        memset(&e, 0, sizeof e);
        e.time_stamp = SampleClock() + kDeferredDelay;
        e.event_type = EventDeferredCall;
        e.ptr_value = reinterpret_cast<intptr_t>(call);
        AddEvent(&e);
      }
    }
#endif
      break;
    case kCommandGetPin: {
      ProbeTrace r = Blank(kTraceHelpers);
      r.pointer = reinterpret_cast<intptr_t>(GetPin(0));
      Send(r);
      break;
    }
    case kCommandAddEventInPast:
      // The stamp is unsigned, so at clock 0 it would wrap to 0xFFFFFFFF and lie far ahead; the
      // command needs a later clock to mean the past.
      QueueMessage(SampleClock() - 1, 0);
      break;
#if SE_SDK_REVISION == 1
    case kCommandPinHelpers: {
      ProbeTrace r = Blank(kTraceHelpers);
      r.value = GetPin(kPinOut)->SendStatusAlt(SampleClock(), StatusStreaming);
      r.value2 = GetPin(kPinOut)->QueryPin() ? 1 : 0;
      r.sample = GetPin(kPinIn)->CurrentSample();
      Send(r);
      break;
    }
#endif
    case kCommandSendStatus:
      GetPin(kPinOut)->SendStatus(SampleClock(), StatusStreaming);
      break;
    case kCommandHandleLateEvent: {
      SeEvent e;
      memset(&e, 0, sizeof e);
      e.time_stamp = SampleClock() + 1;
      e.event_type = 6;
      // Handed straight to the handler, bypassing the queue, with a stamp one sample ahead of the
      // clock.
      HandleEvent(&e);
      break;
    }
    case kCommandAddEventInProcess:
      // Only sets a flag; Render queues the message, so AddEvent is then called from within the
      // process function.
      m_add_in_process = true;
      break;
    default:
      break;
    }
  }

  float *m_in;
  float *m_out;
  uint16_t m_int16[2]; // variable, then guard
  uint8_t m_bool[4];   // variable, then guards
  int32_t m_via_host;
  int32_t m_type2;
  int32_t m_type3;
  int32_t m_type7;
  float m_float;
  bool m_add_in_process;
};

} // namespace

SE_MODULE_ENTRY(Probe)
