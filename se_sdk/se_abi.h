// Binary interface between a module library and the host application.
//
// Every record here is shared with the host byte for byte: 32-bit little-endian
// words, 32-bit pointers. Sizes and offsets are pinned below; changing any of
// them breaks every host that loads the module.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(_M_IX86) && !defined(__i386__)
#error "The host interface is 32-bit x86 only: build with -m32 or for Win32."
#endif

// One calling convention on every function that crosses the host boundary:
// arguments on the stack right to left, the caller removes them.
#if defined(_MSC_VER) || defined(_WIN32)
#define SE_CDECL __cdecl
#elif defined(__GNUC__)
#define SE_CDECL __attribute__((cdecl))
#else
#define SE_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Magic word at offset 0 of every host record: bytes 4C 50 45 53 in memory.
#define SE_HOST_RECORD_MAGIC 0x5345504Cu

// The pins' signal scale: 1.0 on a pin stands for 10 volts.
#define SE_VOLTS_PER_UNIT 10.0

typedef struct SEHostRecord SEHostRecord;

// The host's callback. Owner: the host; valid for the instance's lifetime.
// record: the calling instance's host record; opt: modules always pass 0.0.
typedef int32_t(SE_CDECL *SEHostCallback)(SEHostRecord *record, int32_t opcode, int32_t index,
                                          int32_t value, void *ptr, float opt);

// Control entry: answers one dispatcher opcode for the instance behind record.
typedef int32_t(SE_CDECL *SEDispatcherFunction)(SEHostRecord *record, int32_t opcode, int32_t index,
                                                int32_t value, void *ptr, float opt);

// Audio entry: renders sampleFrames frames from index buffer_offset of every pin buffer.
typedef void(SE_CDECL *SESubProcessFunction)(SEHostRecord *record, int32_t buffer_offset,
                                             int32_t sampleFrames);

// The library's single export, `main`: creates one instance, returns its record or null.
typedef SEHostRecord *(SE_CDECL *SEMainFunction)(SEHostCallback callback);

// Record through which the host drives one instance. Owner: the module object
// that embeds it; valid from `main` until DispatchClose returns.
struct SEHostRecord {
  uint32_t magic;                   // SE_HOST_RECORD_MAGIC
  SEDispatcherFunction dispatcher;  // control entry of the frame
  uint32_t reserved0[6];            // zero; the host's
  void *module_object;              // the module object that contains this record
  uint32_t reserved1;               // zero; the host's
  int32_t always_one;               // the signed integer 1
  SESubProcessFunction sub_process; // audio entry of the frame
  uint32_t reserved2[15];           // zero; the host's
};

// Identity texts of a revision-2 module. Owner: the host; filled in place.
// The texts are static strings of the module library, valid while it is loaded.
typedef struct SEModuleProperties {
  const char *name;       // display name
  const char *unique_id;  // text that identifies the module type
  const char *about_text; // lines separated by single line feeds
} SEModuleProperties;

// One pin as the module describes it. Owner: the caller; filled in place. The
// caller's record is longer (28 bytes in revision 1, 32 in revision 2); only
// these 24 bytes are ever written. Texts are static strings of the library.
typedef struct SEPinProperties {
  void *variable_address;    // module member bound to the pin; its type follows datatype
  int32_t direction;         // SEPinDirection
  int32_t datatype;          // SEPinDatatype
  const char *name;          // the pin's name as the host shows it
  const char *default_value; // default written as text; left as the caller set it if none
  const char *extra;         // further text for the host; left as the caller set it if none
} SEPinProperties;

// A time-stamped event. The host's record is copied on DispatchAddEvent; the
// copies belong to the module's queue.
typedef struct SeEvent {
  uint32_t time_stamp;  // sample clock at which the event takes effect
  int32_t event_type;   // SeEventType
  int32_t int_value;    // first value: the new SEPinStatus of a pin update
  int32_t int_value2;   // second value: the new pin value (float bits for DataFloat)
  intptr_t ptr_value;   // pin index, or the address of an SEDeferredCall
  struct SeEvent *next; // queue link; ignored in the host's record
} SeEvent;

// Dispatcher opcodes (host -> module). Revision 1 answers 0 from 9 up.
typedef enum SEDispatchOp {
  DispatchOpen = 0,
  DispatchClose = 1,
  DispatchSetSampleRate = 2,
  DispatchSetBlockSize = 3,
  DispatchGetUniqueId = 4,
  DispatchGetName = 5,
  DispatchGetPinProperties = 6,
  DispatchAddEvent = 7,
  DispatchResume = 8,
  DispatchGetModuleProperties = 9,
  DispatchQueueEmpty = 10,
} SEDispatchOp;

// Callback opcodes (module -> host).
typedef enum SEHostOp {
  HostPinStatus = 0,
  HostPinQuery = 1,
  HostApplyPinValue = 2,
  HostGetSampleClock = 3,
  HostPinStatusAlt = 4, // revision 1's second status report (SEPin::SendStatusAlt), as op 0
  HostPinBlockStart = 8,
  HostRequestSleep = 10,
  HostPinCount = 14,
} SEHostOp;

typedef enum SEPinDirection {
  DirInput = 0,
  DirOutput = 1,
  DirSetting = 3,
} SEPinDirection;

typedef enum SEPinDatatype {
  DataInt16 = 0,
  DataViaHost = 1,
  DataBool = 4,
  DataAudio = 5,
  DataFloat = 6,
} SEPinDatatype;

typedef enum SEPinStatus {
  StatusSteady = 0,
  StatusChangedOnce = 1,
  StatusStreaming = 2,
} SEPinStatus;

typedef enum SeEventType {
  EventPinUpdate = 0,
  EventMessage = 2,
  EventDeferredCall = 3,
} SeEventType;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define SE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

SE_STATIC_ASSERT(sizeof(void *) == 4, "32-bit pointers");
SE_STATIC_ASSERT(sizeof(float) == 4, "32-bit float");

SE_STATIC_ASSERT(sizeof(SEHostRecord) == 108, "SEHostRecord size");
SE_STATIC_ASSERT(offsetof(SEHostRecord, magic) == 0, "SEHostRecord.magic");
SE_STATIC_ASSERT(offsetof(SEHostRecord, dispatcher) == 4, "SEHostRecord.dispatcher");
SE_STATIC_ASSERT(offsetof(SEHostRecord, reserved0) == 8, "SEHostRecord.reserved0");
SE_STATIC_ASSERT(offsetof(SEHostRecord, module_object) == 32, "SEHostRecord.module_object");
SE_STATIC_ASSERT(offsetof(SEHostRecord, reserved1) == 36, "SEHostRecord.reserved1");
SE_STATIC_ASSERT(offsetof(SEHostRecord, always_one) == 40, "SEHostRecord.always_one");
SE_STATIC_ASSERT(offsetof(SEHostRecord, sub_process) == 44, "SEHostRecord.sub_process");
SE_STATIC_ASSERT(offsetof(SEHostRecord, reserved2) == 48, "SEHostRecord.reserved2");

SE_STATIC_ASSERT(sizeof(SEModuleProperties) == 12, "SEModuleProperties size");
SE_STATIC_ASSERT(offsetof(SEModuleProperties, name) == 0, "SEModuleProperties.name");
SE_STATIC_ASSERT(offsetof(SEModuleProperties, unique_id) == 4, "SEModuleProperties.unique_id");
SE_STATIC_ASSERT(offsetof(SEModuleProperties, about_text) == 8, "SEModuleProperties.about_text");

SE_STATIC_ASSERT(sizeof(SEPinProperties) == 24, "SEPinProperties size");
SE_STATIC_ASSERT(offsetof(SEPinProperties, variable_address) == 0, "SEPinProperties.variable");
SE_STATIC_ASSERT(offsetof(SEPinProperties, direction) == 4, "SEPinProperties.direction");
SE_STATIC_ASSERT(offsetof(SEPinProperties, datatype) == 8, "SEPinProperties.datatype");
SE_STATIC_ASSERT(offsetof(SEPinProperties, name) == 12, "SEPinProperties.name");
SE_STATIC_ASSERT(offsetof(SEPinProperties, default_value) == 16, "SEPinProperties.default");
SE_STATIC_ASSERT(offsetof(SEPinProperties, extra) == 20, "SEPinProperties.extra");

SE_STATIC_ASSERT(sizeof(SeEvent) == 24, "SeEvent size");
SE_STATIC_ASSERT(offsetof(SeEvent, time_stamp) == 0, "SeEvent.time_stamp");
SE_STATIC_ASSERT(offsetof(SeEvent, event_type) == 4, "SeEvent.event_type");
SE_STATIC_ASSERT(offsetof(SeEvent, int_value) == 8, "SeEvent.int_value");
SE_STATIC_ASSERT(offsetof(SeEvent, int_value2) == 12, "SeEvent.int_value2");
SE_STATIC_ASSERT(offsetof(SeEvent, ptr_value) == 16, "SeEvent.ptr_value");
SE_STATIC_ASSERT(offsetof(SeEvent, next) == 20, "SeEvent.next");
