/*
 * Defines the dispatchers for temporal subtract and unmultiply from their kernel list.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/temporal_subtract/TemporalSubtract.h"

VEK_DEFINE_DISPATCHERS(VEK_TEMPORAL_SUBTRACT_KERNELS)
