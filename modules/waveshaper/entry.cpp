// The library's export `main`: one Module per call.
#include "se_entry.h"

#include "Module.h"

SE_MODULE_ENTRY(Module)
