/*
 * Expands the entry list into the dispatchers that choose a tier.
 */
#include "kernels/affine/AffineSimilarity.h"
#include "kernels/common/Dispatch.h"

VEK_DEFINE_ENTRY_DISPATCHERS(VEK_AFFINE_SIMILARITY_ENTRIES)
