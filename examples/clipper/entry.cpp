// The library's export `main`: one Clipper per call.
#include "se_entry.h"

#include "Clipper.h"

SE_MODULE_ENTRY(Clipper)
