// Every OpenGL test binary links this file: Mesa's shader cache is off and PoCL's kernel
// cache and the user's settings and cache folders point at one private temporary folder, so
// that no test reads or writes the user's files; and the platform's compatibility context
// that stands for a host's own context.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpu/gl/GLTestSupport.h"

namespace {
struct Environment {
    Environment() {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        root = (std::filesystem::temp_directory_path() / "quellix-opengl-XXXXXX").string();
        if (mkdtemp(root.data()) == nullptr)
            std::abort();
        for (const char *sub : {"pocl", "config", "cache"})
            std::filesystem::create_directory(std::filesystem::path(root) / sub);
        setenv("POCL_CACHE_DIR", (root + "/pocl").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    }
    ~Environment() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root;
};
const Environment environment;
} // namespace

namespace Vek::Test {

HostGlContext::HostGlContext() {
    previous = CGLGetCurrentContext();
    const CGLPixelFormatAttribute attributes[] = {
        kCGLPFAColorSize, 32, kCGLPFAWindow, kCGLPFADrawableWidth, kDrawableSide, kCGLPFADrawableHeight,
        kDrawableSide,    0};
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

// EGL, Mesa's drivers, the OpenCL loader, PoCL and their LLVM keep process-lifetime
// allocations they never free.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libEGL_mesa\nleak:swrast_dri\nleak:libLLVM\nleak:libOpenCL.so\nleak:libpocl\nleak:libclang\n";
}
