// The library's single export. A module source invokes SE_MODULE_ENTRY once
// with its module class; the function is exported as `main`, under that
// undecorated name (a symbol alias on ELF, a module-definition file on Windows).
#pragma once

#include <new>

#include "SEModule_base.h"

#if defined(_WIN32)
#define SE_ENTRY_DECLARATION                                                                       \
  extern "C" SEHostRecord *SE_CDECL se_module_main(SEHostCallback callback)
#else
#define SE_ENTRY_DECLARATION                                                                       \
  extern "C" __attribute__((visibility("default"))) SEHostRecord *SE_CDECL se_module_main(         \
      SEHostCallback callback) __asm__("main")
#endif

// Creates one instance per call; null when it cannot be allocated.
#define SE_MODULE_ENTRY(ModuleClass)                                                               \
  SE_ENTRY_DECLARATION;                                                                            \
  extern "C" SEHostRecord *SE_CDECL se_module_main(SEHostCallback callback) {                      \
    ModuleClass *module = new (std::nothrow) ModuleClass(callback);                                \
    return module ? module->GetHostRecord() : 0;                                                   \
  }
