// The module frame: base class, pins and event queue of every module.
//
// One source serves both revisions of the frame. SE_SDK_REVISION selects the
// revision a module library is built on: 1 (identity texts copied into host
// buffers, no checks) or 2 (module-properties record, extra pins from the
// host, assertions on the order of time).
#pragma once

#include "se_abi.h"

#if !defined(SE_SDK_REVISION) || (SE_SDK_REVISION != 1 && SE_SDK_REVISION != 2)
#error "Define SE_SDK_REVISION as 1 or 2."
#endif

class SEModule_base;

// Renders sampleFrames frames from index buffer_offset of the block's buffers.
typedef void (SEModule_base::*SEProcessFunction)(int32_t buffer_offset, int32_t sampleFrames);

#if SE_SDK_REVISION == 1
// A member function of the module, called without arguments by a deferred call.
typedef void (SEModule_base::*SEModuleFunction)();

// A call made when its EventDeferredCall falls due. Created with new by whoever
// queues it; deleted by the frame once the call is made or the event released.
struct SEDeferredCall {
  SEModule_base *target;     // the module the call is made on
  SEModuleFunction function; // member function of target
};
static_assert(offsetof(SEDeferredCall, target) == 0, "SEDeferredCall.target");
static_assert(offsetof(SEDeferredCall, function) == 4, "SEDeferredCall.function");
static_assert(sizeof(SEDeferredCall) == 4 + sizeof(SEModuleFunction), "SEDeferredCall size");
#else
// A call made when its EventDeferredCall falls due. Created with new by whoever
// queues it; deleted by the frame once the call is made or the event released.
struct SEDeferredCall {
  void *argument;                   // handed to function
  void (*function)(void *argument); // the call to make
};
static_assert(offsetof(SEDeferredCall, argument) == 0, "SEDeferredCall.argument");
static_assert(offsetof(SEDeferredCall, function) == 4, "SEDeferredCall.function");
static_assert(sizeof(SEDeferredCall) == 8, "SEDeferredCall size");
#endif

// One pin of a module. Owned by the module's pin array; the variable it writes
// belongs to the module.
class SEPin {
public:
  // Sets nothing: the frame calls Init on every element of the pin array.
  SEPin() {}
  virtual ~SEPin() {}

  void Init(SEModule_base *module, int32_t pin_index, int32_t datatype, void *variable);

  // Applies a pin update: stores status and value, then tells the module.
  void SetValue(int32_t status, int32_t value);

  // Reports status to the host from sample_clock on; the pin's own status stays.
  int32_t SendStatus(uint32_t sample_clock, int32_t status);

#if SE_SDK_REVISION == 1
  int32_t SendStatusAlt(uint32_t sample_clock, int32_t status);
  bool QueryPin();
  // The sample of this audio pin at the module's current sample clock.
  float CurrentSample();
#endif

  int32_t GetStatus() const { return m_status; }
  int32_t GetDatatype() const { return m_datatype; }
  SEModule_base *GetModule() const { return m_module; }
  int32_t GetPinIndex() const { return m_pin_index; }

private:
  void *m_variable;
  SEModule_base *m_module;
  int32_t m_pin_index;
  int32_t m_status;
  int32_t m_datatype;
};

class SEModule_base {
public:
  explicit SEModule_base(SEHostCallback callback);

  // Virtual operations: each revision's table, whole, in slot order.
#if SE_SDK_REVISION == 1
  /*  0 */ virtual void OnPinUpdate(SEPin *pin);
  /*  1 */ virtual ~SEModule_base();
  /*  2 */ virtual void SubProcess(int32_t buffer_offset, int32_t sampleFrames);
  /*  3 */ virtual int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                    float opt);
  /*  4 */ virtual void Open();
  /*  5 */ virtual void Close();
  /*  6 */ virtual void ReservedSlot(int32_t, int32_t);
  /*  7 */ virtual void SetSampleRate(float sample_rate);
  /*  8 */ virtual void SetBlockSize(int32_t block_size);
  /*  9 */ virtual float SampleRate() const;
  /* 10 */ virtual int32_t BlockSize() const;
  /* 11 */ virtual void HandleEvent(SeEvent *e);
  /* 12 */ virtual bool GetPinProperties(int32_t index, SEPinProperties *properties);
  /* 13 */ virtual bool GetName(char *name);
  /* 14 */ virtual bool GetUniqueId(char *name);
  /* 15 */ virtual void Resume();
  /* 16 */ virtual void OnTimedMessage(uint32_t time_stamp, int32_t value);
#else
  /*  0 */ virtual void OnPinUpdate(SEPin *pin);
  /*  1 */ virtual ~SEModule_base();
  /*  2 */ virtual void SubProcess(int32_t buffer_offset, int32_t sampleFrames);
  /*  3 */ virtual int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                    float opt);
  /*  4 */ virtual void Open();
  /*  5 */ virtual void Close();
  /*  6 */ virtual void ReservedSlot();
  /*  7 */ virtual void SetSampleRate(float sample_rate);
  /*  8 */ virtual void SetBlockSize(int32_t block_size);
  /*  9 */ virtual float SampleRate() const;
  /* 10 */ virtual int32_t BlockSize() const;
  /* 11 */ virtual void HandleEvent(SeEvent *e);
  /* 12 */ virtual bool GetModuleProperties(SEModuleProperties *properties);
  /* 13 */ virtual bool GetPinProperties(int32_t index, SEPinProperties *properties);
  /* 14 */ virtual bool GetName(char *name);
  /* 15 */ virtual bool GetUniqueId(char *name);
  /* 16 */ virtual void Resume();
  /* 17 */ virtual void OnTimedMessage(uint32_t time_stamp, int32_t value, int16_t value2);
#endif

  SEHostRecord *GetHostRecord() { return &m_host_record; }
  int32_t CallHost(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = 0,
                   float opt = 0.0f);

  SEPin *GetPin(int32_t index);
  // Queues a copy of *p_event behind every queued event of the same or an
  // earlier time. The caller keeps its record.
  void AddEvent(const SeEvent *p_event);
  uint32_t SampleClock() const { return m_sample_clock; }
#if SE_SDK_REVISION == 1
  void SetSampleClock(uint32_t clock) { m_sample_clock = clock; }
  // Queues a call of function on this module at time_stamp.
  void PostDeferredCall(uint32_t time_stamp, SEModuleFunction function);
#endif

  void SetProcessFunction(SEProcessFunction process) { m_process_function = process; }
  template <class Module> void SetProcessFunction(void (Module::*process)(int32_t, int32_t)) {
    m_process_function = static_cast<SEProcessFunction>(process);
  }

protected:
  SEHostCallback m_host_callback;
  SEHostRecord m_host_record;
  float m_sample_rate;  // at record offset 108
  int32_t m_block_size; // at record offset 112
  SEPin *m_pins;
  int32_t m_pin_count; // elements of m_pins; pin updates past it are dropped
  uint32_t m_sample_clock;
  SEProcessFunction m_process_function;
  SeEvent *m_events;      // head of the time-ordered queue
  SeEvent *m_events_tail; // its last event, so in-order events append at once

private:
  void ProcessNothing(int32_t buffer_offset, int32_t sampleFrames);
  bool QueueCopy(const SeEvent *p_event);
  void BuildPins();
  void FreePins();
  static void ReleaseEvent(SeEvent *e);

  SEModule_base(const SEModule_base &);
  SEModule_base &operator=(const SEModule_base &);
};
