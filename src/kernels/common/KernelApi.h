#pragma once

// The entries of every tier build, declared once per tier namespace. Tier sources include
// this to check their definitions against it; the dispatchers and the tests include it to
// call a given tier. A kernel family adds its declarations file to the list below.

#include <cstdint>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"

namespace Vek::Kernels {

#define VEK_KERNEL_API_NS avx512
#include "kernels/common/TierApi.inc"
#undef VEK_KERNEL_API_NS
#define VEK_KERNEL_API_NS avx2
#include "kernels/common/TierApi.inc"
#undef VEK_KERNEL_API_NS
#define VEK_KERNEL_API_NS sse41
#include "kernels/common/TierApi.inc"
#undef VEK_KERNEL_API_NS
#define VEK_KERNEL_API_NS sse2
#include "kernels/common/TierApi.inc"
#undef VEK_KERNEL_API_NS
#define VEK_KERNEL_API_NS portable
#include "kernels/common/TierApi.inc"
#undef VEK_KERNEL_API_NS

} // namespace Vek::Kernels
