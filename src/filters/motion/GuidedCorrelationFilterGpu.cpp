// The GPU half of the product node: its program, by the form the input count gives.

#include "filters/motion/GuidedCorrelationFilter.h"
#include "filters/motion/MotionPrograms.h"

namespace Vek::IP {

ProgramSource GuidedCorrelationFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return motionProgram(ctx, inputs.size() == 2 ? "GuidedCorrelation2" : "GuidedCorrelation");
}

} // namespace Vek::IP
