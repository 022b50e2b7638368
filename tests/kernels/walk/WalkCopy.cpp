#include "kernels/walk/WalkCopy.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {
struct CopyOp {
    Planar operator()(const Planar &in) const { return in; }
};
} // namespace

bool walkCopyEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
                   Image::Progress &progress, std::uint64_t *) {
    const IP::ImageRef *const inputs[] = {&in};
    switch (format) {
#define VEK_WALK_COPY_CASE(suffix, kind, red, white)                                                                   \
    case FormatSuffix::suffix:                                                                                         \
        return walkBand<FormatSuffix::suffix, FormatSuffix::suffix>(CopyOp{}, out, inputs, band, progress);
        VEK_FOR_EACH_PIXEL_FORMAT(VEK_WALK_COPY_CASE)
#undef VEK_WALK_COPY_CASE
    }
    return false;
}

} // namespace Vek::Kernels::VEK_TIER_NS
