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
// allocations they never free; so does the dynamic loader (its scope list, and the
// per-thread error texts that only thread-local storage points to).
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libEGL_mesa\nleak:swrast_dri\nleak:libLLVM\nleak:libOpenCL.so\nleak:libpocl\nleak:libclang\n"
           "leak:add_to_global_resize\nleak:_dlerror_run\nleak:_dl_exception_create\n";
}

// The leak checker's thread walk at exit reads the dynamic thread-local blocks of every
// thread, and after Mesa's drivers have loaded and unloaded, one of those entries points
// at unmapped memory: the checker crashes after every test has passed. Not scanning
// thread-local storage avoids that walk.
extern "C" const char *__lsan_default_options() {
    return "use_tls=0";
}
