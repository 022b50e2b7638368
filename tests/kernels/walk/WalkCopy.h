#pragma once

#include <cstdint>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "kernels/common/Tiers.h"

// A test-only family on the shared walk: out = in, in the same format. It is the one
// family with integer output so far, so it carries the walk's head step (an output cursor
// that starts off a 16-byte boundary by 4, 8 or 12 bytes) and the integer stores.
namespace Vek::Kernels {

bool walkCopy(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
              Image::Progress &progress);

#define VEK_WALK_COPY_DECLS(tier)                                                                                      \
    namespace tier {                                                                                                   \
    bool walkCopyEntry(IP::FormatSuffix, const IP::ImageRef &, const IP::ImageRef &, const IP::Rect &,                 \
                       Image::Progress &);                                                                             \
    }
VEK_FOR_EACH_TIER(VEK_WALK_COPY_DECLS)
#undef VEK_WALK_COPY_DECLS

} // namespace Vek::Kernels
