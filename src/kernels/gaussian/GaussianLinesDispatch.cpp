/*
 * Generates the Gaussian line filters' dispatcher definitions from the header's entry list.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/gaussian/GaussianLines.h"

VEK_DEFINE_ENTRY_DISPATCHERS(VEK_GAUSSIAN_ENTRIES)
