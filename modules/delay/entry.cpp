// The library's export `main`: one DelayModule per call.
#include "se_entry.h"

#include "DelayModule.h"

SE_MODULE_ENTRY(DelayModule)
