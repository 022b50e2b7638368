/*
 * Defines the dispatchers for the entries listed in FlowUpscale.h.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/dis/upscale/FlowUpscale.h"

VEK_DEFINE_ENTRY_DISPATCHERS(VEK_FLOW_UPSCALE_ENTRIES)
