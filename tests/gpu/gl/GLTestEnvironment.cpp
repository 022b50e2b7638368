// Every OpenGL test binary links this file: Mesa's shader cache is off, so that no test
// reads or writes the user's cache folder, and the platform's compatibility context that
// stands for a host's own context.

#include <cstdlib>

#include "gpu/gl/GLTestSupport.h"

namespace {
struct Environment {
    Environment() { setenv("MESA_SHADER_CACHE_DISABLE", "true", 1); }
};
const Environment environment;
} // namespace

namespace Vek::Test {

HostGlContext::HostGlContext() {
    previous = CGLGetCurrentContext();
    const CGLPixelFormatAttribute attributes[] = {kCGLPFAColorSize, 32,  kCGLPFAWindow, kCGLPFADrawableWidth,
                                                  kDrawableSide,    kCGLPFADrawableHeight, kDrawableSide, 0};
    CGLPixelFormatObj format = nullptr;
    int screens = 0;
    if (CGLChoosePixelFormat(attributes, &format, &screens) != kCGLNoError || format == nullptr)
        std::abort();
    const CGLError error = CGLCreateContext(format, nullptr, &context);
    CGLDestroyPixelFormat(format);
    if (error != kCGLNoError || CGLSetCurrentContext(context) != kCGLNoError)
        std::abort();
}

HostGlContext::~HostGlContext() {
    CGLSetCurrentContext(previous);
    CGLDestroyContext(context);
}

} // namespace Vek::Test

// EGL, Mesa's drivers and their LLVM keep process-lifetime allocations they never free.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libEGL_mesa\nleak:swrast_dri\nleak:libLLVM\n";
}
