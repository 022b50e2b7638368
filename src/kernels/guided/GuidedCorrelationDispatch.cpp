/*
 * Generates the guided correlation kernels' dispatcher definitions from the header's kernel list.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/guided/GuidedCorrelation.h"

VEK_DEFINE_DISPATCHERS(VEK_GUIDED_CORRELATION_KERNELS)
