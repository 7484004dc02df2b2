// The library's export `main`: one Tremolo per call.
#include "se_entry.h"

#include "Tremolo.h"

SE_MODULE_ENTRY(Tremolo)
