// The GPU half of the warp: its program.

#include "filters/motion/MotionPrograms.h"
#include "filters/motion/WarpFilter.h"

namespace Vek::IP {

ProgramSource WarpFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return motionProgram(ctx, "Warp");
}

} // namespace Vek::IP
