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

// se_add_module's link requires this symbol: a library whose sources lack
// SE_MODULE_ENTRY fails to link with a message that names the macro. It is
// not exported (the export list holds `main` only).
#define SE_ENTRY_MARKER                                                                            \
  extern "C" void se_module_entry_missing__add_SE_MODULE_ENTRY() {}

// Creates one instance per call; null when it cannot be allocated.
#define SE_MODULE_ENTRY(ModuleClass)                                                               \
  SE_ENTRY_MARKER                                                                                  \
  SE_ENTRY_DECLARATION;                                                                            \
  extern "C" SEHostRecord *SE_CDECL se_module_main(SEHostCallback callback) {                      \
    ModuleClass *module = new (std::nothrow) ModuleClass(callback);                                \
    return module ? module->GetHostRecord() : 0;                                                   \
  }
