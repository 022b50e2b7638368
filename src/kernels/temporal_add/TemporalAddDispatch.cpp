/*
 * Defines the callable temporalAdd1 and temporalAdd2 dispatchers from the kernel list.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/temporal_add/TemporalAdd.h"

VEK_DEFINE_DISPATCHERS(VEK_TEMPORAL_ADD_KERNELS)
