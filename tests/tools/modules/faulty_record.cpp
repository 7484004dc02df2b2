// Modules whose record or pin table a host must not trust, one per value of
// FAULT: a record without the magic word, one without dispatcher, one
// without sub-process entry, an audio output pin without variable, and one
// that crashes in its first block.
#include <signal.h>
#include <stdlib.h>

#include "se_entry.h"

#define FAULT_MAGIC 1
#define FAULT_DISPATCHER 2
#define FAULT_SUB_PROCESS 3
#define FAULT_OUTPUT_VARIABLE 4
#define FAULT_CRASH 5

namespace {

class Copy : public SEModule_base {
public:
  explicit Copy(SEHostCallback callback) : SEModule_base(callback), m_in(0), m_out(0) {}

  bool GetPinProperties(int32_t index, SEPinProperties *p) override {
    if (index < 0 || index > 1) {
      return false;
    }
    p->variable_address = index == 0 ? &m_in : &m_out;
#if FAULT == FAULT_OUTPUT_VARIABLE
    if (index == 1) {
      p->variable_address = 0;
    }
#endif
    p->direction = index == 0 ? DirInput : DirOutput;
    p->datatype = DataAudio;
    p->name = index == 0 ? "In" : "Out";
    p->default_value = "0";
    return true;
  }

  void Open() override {
    SetProcessFunction(&Copy::Process);
    SEModule_base::Open();
  }

  void Process(int32_t buffer_offset, int32_t frames) {
#if FAULT == FAULT_CRASH
    raise(SIGSEGV); // as a stray pointer would, without undefined behaviour
#endif
    for (int32_t k = 0; k < frames; ++k) {
      m_out[buffer_offset + k] = m_in[buffer_offset + k];
    }
  }

private:
  float *m_in;
  float *m_out;
};

#if FAULT == FAULT_MAGIC
int32_t SE_CDECL NeverCalled(SEHostRecord *, int32_t, int32_t, int32_t, void *, float) {
  abort(); // a host that checks the magic word never gets here
}
#endif

} // namespace

// The entry is written out by hand, so the marker that SE_MODULE_ENTRY
// would define is defined here.
SE_ENTRY_MARKER
SE_ENTRY_DECLARATION;
extern "C" SEHostRecord *SE_CDECL se_module_main(SEHostCallback callback) {
#if FAULT == FAULT_MAGIC || FAULT == FAULT_DISPATCHER
  // A static record: nothing to free, as no host may call through it.
  (void)callback;
  static SEHostRecord record;
  record.magic = SE_HOST_RECORD_MAGIC;
  record.dispatcher = 0;
#if FAULT == FAULT_MAGIC
  record.magic = 0x12345678u;
  record.dispatcher = NeverCalled;
#endif
  return &record;
#else
  Copy *module = new (std::nothrow) Copy(callback);
  if (!module) {
    return 0;
  }
  SEHostRecord *record = module->GetHostRecord();
#if FAULT == FAULT_SUB_PROCESS
  record->sub_process = 0;
#endif
  return record;
#endif
}
