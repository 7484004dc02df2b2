// What the probe test module reports to the host, through the callback
// opcode kProbeTrace with ptr pointing at a ProbeTrace valid during the call.
#pragma once

#include <stdint.h>

enum ProbeHostOp {
  kProbeTrace = 1000,        // ptr: ProbeTrace*
  kProbePinsDeclared = 1001, // answer: pins to declare (0: the full table, negative: never end)
};

enum ProbeTraceKind {
  kTraceProcess = 1,
  kTracePinUpdate = 2,
  kTraceMessage = 3,
  kTraceDeferred = 4,
  kTraceHelpers = 5,
};

// Commands, sent as the value of an EventMessage.
enum ProbeCommand {
  kCommandUseProcessB = 1,
  kCommandUseProcessA = 2,
  kCommandAddMessageNow = 3,      // queues a message (value 0) at the current clock
  kCommandDeferredCall = 4,       // a deferred call kDeferredDelay samples on
  kCommandGetPin = 5,             // GetPin(0)
  kCommandAddEventInPast = 6,     // AddEvent stamped one sample before the clock
  kCommandPinHelpers = 7,         // revision 1: SendStatusAlt, QueryPin, CurrentSample
  kCommandSendStatus = 8,         // pin 1 reports StatusStreaming
  kCommandHandleLateEvent = 9,    // HandleEvent on an event stamped after the clock
  kCommandAddEventInProcess = 10, // the next stretch queues a message at its first frame
};

enum ProbePin {
  kPinIn = 0,      // DataAudio input
  kPinOut = 1,     // DataAudio output
  kPinInt16 = 2,   // DataInt16
  kPinBool = 3,    // DataBool
  kPinViaHost = 4, // DataViaHost
  kPinType2 = 5,
  kPinType3 = 6,
  kPinType7 = 7,
  kPinFloat = 8, // DataFloat setting, the last declared pin
  kProbePinCount = 9,
};

const uint32_t kDeferredDelay = 5;

struct ProbeTrace {
  int32_t kind;
  int32_t function;      // process: 0 for A, 1 for B
  int32_t buffer_offset; // process
  int32_t frames;        // process
  uint32_t clock;        // SampleClock() at the call
  int32_t position;      // pin update: element of the pin array
  int32_t pin_index;     // pin update: GetPinIndex()
  int32_t status;        // pin update: GetStatus() during OnPinUpdate
  int32_t datatype;      // pin update: GetDatatype()
  uint32_t int16_word;   // the DataInt16 variable and the 16 guard bits above it
  uint32_t bool_word;    // the DataBool byte and the 24 guard bits above it
  int32_t float_bits;    // the DataFloat variable
  uint32_t message_time; // message: time stamp
  int32_t value;         // message: value; helpers: SendStatusAlt answer
  int32_t value2;        // message: value2 (revision 2); helpers: QueryPin
  float sample;          // helpers: CurrentSample
  intptr_t pointer;      // GetPin(0) result
  int32_t int16_status;  // pin update: status of the DataInt16 pin at that moment
};
