#pragma once

// What the OpenGL driver's tests share: a counting heap host, a driver context made for the
// test and put in use on the calling thread, and small pixel-format helpers.

#include <cstdint>
#include <string>
#include <vector>

#include "cgl/CGL.h"
#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "gpu/GpuHost.h"
#include "gpu/gl/OpenGLDriver.h"

namespace Vek::Test {

class GlHeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override {
        ++live;
        return new std::vector<std::uint8_t>(bytes);
    }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override {
        --live;
        delete static_cast<std::vector<std::uint8_t> *>(block);
    }
    int live = 0;
};

// A driver context of the given kind, in use from construction to destruction.
struct GlTestContext {
    explicit GlTestContext(const char *options = "", int kind = 0, const void *device = nullptr)
        : c(d.createContext(&host, nullptr, nullptr, device, kind, options)) {
        if (c != nullptr)
            d.beginUse(&host, c);
    }
    ~GlTestContext() {
        if (c == nullptr)
            return;
        d.flush(&host, c);
        d.destroyContext(&host, c);
    }
    GlTestContext(const GlTestContext &) = delete;
    GlTestContext &operator=(const GlTestContext &) = delete;

    const Driver &d = Vek::GPGPU::openGLDriver();
    GlHeapHost host;
    void *c;
};

// A compatibility-profile context of the platform layer with a square offscreen drawable,
// current on this thread until the record dies: the host's own context of the legacy paths.
struct HostGlContext {
    static constexpr int kDrawableSide = 64;
    HostGlContext();
    ~HostGlContext();
    HostGlContext(const HostGlContext &) = delete;
    HostGlContext &operator=(const HostGlContext &) = delete;
    CGLContextObj context = nullptr;
    CGLContextObj previous = nullptr;
};

inline Vek::IP::PixelFormat glFormat(int channels, int type, int order = 27, int max = 0) {
    Vek::IP::PixelFormat f;
    f.channels = channels;
    f.type = type;
    f.order = std::uint8_t(order);
    f.flags = 0;
    f.max = max;
    return f;
}

// A program started with this process's environment and `variables` added: what it printed
// on its standard output and its wait status, or why it could not be run.
struct ChildRun {
    std::string output;
    int status = 0;
    std::string failure; // "pipe failed" or "spawn failed"; empty when it ran
};
ChildRun runWithVariables(const std::string &path, const std::vector<std::string> &arguments,
                          const std::vector<std::string> &variables);

// The text of the exception the call throws, empty when it throws none.
template <class F> std::string thrownText(F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

} // namespace Vek::Test
