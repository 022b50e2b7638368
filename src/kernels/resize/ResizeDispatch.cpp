/*
 * Defines the callable resizeRows dispatcher from the header's entry list.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/resize/Resize.h"

VEK_DEFINE_ENTRY_DISPATCHERS(VEK_RESIZE_ENTRIES)
