// Included ahead of the probe test module's source: its entry becomes a plain
// factory, since the fuzzer's executable has a `main` of its own.
#pragma once

#include "fuzz_host.h"
#include "se_entry.h"

SEHostRecord *SE_CDECL CreateProbe(SEHostCallback callback);

#undef SE_MODULE_ENTRY
#define SE_MODULE_ENTRY(ModuleClass)                                                               \
  SEHostRecord *SE_CDECL CreateProbe(SEHostCallback callback) {                                    \
    return fuzzhost::CreateInstance<ModuleClass>(callback);                                        \
  }
