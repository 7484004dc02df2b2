// A host for fuzzing: decodes an input into a sequence of host calls on one
// or two module instances and checks, call by call, that the module stays
// inside the buffers and records the host gave it, calls back only while it
// is being called, and keeps its output finite where it promises to.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "se_sdk/se_abi.h"

namespace fuzzhost {

// What the output promises for finite input.
enum class FiniteRule {
  kNone,         // nothing checked
  kFiniteInputs, // finite inputs ever since the instance was made: finite output
  kDelayLoop, // finite whatever the inputs, while Modulation stays at most +0.5 (see fuzz_host.cpp)
};

// Pins of the delay that its finite rule looks at; -1 where a module has none.
struct LoopPins {
  int32_t modulation;
};

struct InstanceView {
  bool opened;
  bool with_callback;
  int32_t declared_pins; // as the host read them through DispatchGetPinProperties
};

struct Target {
  const char *name;
  int revision;            // 1: the host may also make the calls that its frame mends
  SEMainFunction create;   // the library's `main`
  bool writes_whole_block; // once opened, every block writes every output frame
  FiniteRule finite_rule;
  LoopPins loop_pins;
  // Host answers to opcodes the frame does not define (the probe's), or null.
  int32_t (*extra_answer)(int32_t opcode, int32_t instance_answer_seed);
  // Whether a message value may be posted now, or null for any value.
  bool (*message_allowed)(const InstanceView &view, int32_t value);
  const int32_t *message_values; // values worth posting, besides random ones
  int32_t message_value_count;
};

// `main` of a module library, for a module class linked into the fuzzer.
template <class ModuleClass> SEHostRecord *SE_CDECL CreateInstance(SEHostCallback callback) {
  ModuleClass *module = new (std::nothrow) ModuleClass(callback);
  return module ? module->GetHostRecord() : 0;
}

// Runs one input; returns 0. A broken rule ends the process with a report.
int Run(const Target &target, const uint8_t *data, size_t size);

} // namespace fuzzhost
