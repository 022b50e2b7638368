/*
 * Expands only the entry list into dispatchers; the named routines get none here.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/motion/DetectMotion.h"

VEK_DEFINE_ENTRY_DISPATCHERS(VEK_MOTION_ENTRIES)
