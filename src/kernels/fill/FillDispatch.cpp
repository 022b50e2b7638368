/*
 * Generates the fill dispatchers from the entry list in Fill.h, currently just fillRamp.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/fill/Fill.h"

VEK_DEFINE_ENTRY_DISPATCHERS(VEK_FILL_ENTRIES)
