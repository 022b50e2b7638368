/*
 * Expands the dispatcher macro over the warp entry list, whose single entry is warp.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/warp/Warp.h"

VEK_DEFINE_ENTRY_DISPATCHERS(VEK_WARP_ENTRIES)
