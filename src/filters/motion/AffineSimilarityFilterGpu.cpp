// The GPU halves of the affine-similarity stages: their programs.

#include "filters/motion/AffineSimilarityFilter.h"
#include "filters/motion/MotionPrograms.h"

namespace Vek::IP {

ProgramSource AffineSimilarityFinalFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return motionProgram(ctx, "AffineSimilarity");
}

ProgramSource AffineSimilarityExpFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return motionProgram(ctx, inputs.size() == 1 ? "AffineSimilarityExp" : "AffineSimilarityExp3");
}

} // namespace Vek::IP
