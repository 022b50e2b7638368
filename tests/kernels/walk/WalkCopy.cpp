/*
 * Copies a band by running the shared walk with an operation that returns its input. tierEntry
 * turns the runtime format into F, used for both input and output.
 */
#include "kernels/walk/WalkCopy.h"

#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {
struct CopyOp {
    Planar operator()(const Planar &in) const { return in; }
};
} // namespace

bool walkCopyEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
                   Image::Progress &progress) {
    const IP::ImageRef *const inputs[] = {&in};
    return tierEntry(format, [&]<FormatSuffix F>() { return walkBand<F, F>(CopyOp{}, out, inputs, band, progress); });
}

} // namespace Vek::Kernels::VEK_TIER_NS
