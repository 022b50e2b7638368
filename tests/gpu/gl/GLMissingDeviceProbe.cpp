// Run by the missing-device tests in a process of its own, with the environment that takes
// the device away set before EGL loads: reports what the OpenGL driver's creation throws
// and what binding it to a GPU context records.

#include <cstdio>

#include "gpu/ContextCache.h"
#include "gpu/GpuTypes.h"
#include "gpu/gl/GLTestSupport.h"

int main() {
    using namespace Vek::Image::Plugin;
    Vek::Test::GlHeapHost host;
    const Driver &d = Vek::GPGPU::openGLDriver();
    void *c = nullptr;
    const std::string error =
        Vek::Test::thrownText([&] { c = d.createContext(&host, nullptr, nullptr, nullptr, 0, ""); });
    std::printf("error=%s\n", error.c_str());
    if (c != nullptr)
        d.destroyContext(&host, c);

    ContextCacheBase cache;
    cache.openGlDriver = &d;
    GpuRequester plugin;
    plugin.host = &host;
    plugin.noConfig = true;
    Vek::IP::GPGPUContext context;
    GpuBinding binding;
    createGpuContext(&cache, plugin, Vek::IP::Rect{0, 0, 16, 16}, context, &binding, -1, 1, true);
    std::printf("flags=%u disabled=%d driver=%d\n", unsigned(cache.failureFlags.load()), binding.disabled ? 1 : 0,
                binding.driver != nullptr ? 1 : 0);
    return 0;
}
