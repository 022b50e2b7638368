/*
 * Expands the kernel list into its dispatchers, so new rows need no edit here.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/highpass/HighPass.h"

VEK_DEFINE_DISPATCHERS(VEK_HIGH_PASS_KERNELS)
