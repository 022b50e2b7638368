#pragma once

// The OpenGL driver's context record and the GL helpers every part of the driver shares.
// The driver draws fragment programs into rectangle textures through framebuffer objects.
// Its own contexts are four contexts of one share group, one per colour depth; GL calls go
// to the calling thread's current context, which every driver operation sets first.

#include <GL/glew.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cgl/CGL.h"
#include "gpu/Driver.h"
#include "gpu/GpuHost.h"
#include "gpu/ReleasedMemoryPool.h"

namespace Vek::GL {

namespace SL {
class Program;
}

// A context and the screen it renders on.
struct ContextRecord {
    CGLContextObj context = nullptr;
    std::int32_t screen = 0;
};

// One context of the driver (or, for a render target, one adopted from the driver).
struct ContextSlot {
    CGLContextObj context = nullptr;
    std::int32_t screen = 0;
    bool owned = false;
    std::uint64_t width = 0, height = 0;

    // Leaves no context current first when this one is, then destroys an owned context.
    void release();
};

// The pixel-buffer object through which host pixels pass.
struct TransferBuffer {
    GLuint name = 0;
    bool valid = false;
    bool streaming = false; // the processor has non-temporal stores

    void create(std::uint64_t bytes);
    void destroy() noexcept;
};

// What a context offers, read once from its version and extension list.
struct Capabilities {
    int version = 0; // major * 10 + minor
    bool programmable = false;
    bool framebuffers = false;
    bool coreFramebufferCalls = false;
    bool framebufferBlit = false;
    bool sync = false;
    bool halfFloat = false;
    bool bgra = false;
    bool abgr = false;
    bool redGreen = false;
    bool swizzle = false;
    bool bufferObjects = false;
    bool pixelBufferObjects = false;
    bool rectangleTextures = false;
    bool timerQuery = false;
    bool arbTimerQuery = false;
    bool clEvent = false;
    bool vertexProgram3 = false;
};

// One built-in program: its table, host and program (none after a failed build).
struct BuiltIn {
    const Driver *driver = nullptr;
    Vek::GPGPU::Host *host = nullptr;
    SL::Program *program = nullptr;
};

struct GLDriverContext {
    GLDriverContext();
    ~GLDriverContext();
    GLDriverContext(const GLDriverContext &) = delete;
    GLDriverContext &operator=(const GLDriverContext &) = delete;

    // Slots by depth kind: 0 8-bit, 1 16-bit integer, 2 half float, 3 float.
    std::array<ContextSlot, 4> slots;
    TransferBuffer transfer;
    Vek::GPGPU::ReleasedMemoryPool pool;
    std::string vendor, renderer, extensions, version;
    std::int32_t maxWidth = 0, maxHeight = 0;
    GLenum bufferUsage = GL_STREAM_COPY;
    std::int32_t rowAlignment = 1;
    std::int32_t vendorClass = 0;
    float gpuTime = 0;
    bool timing = false;
    std::map<std::string, BuiltIn> builtIns;
    ContextRecord remembered;
    ContextRecord working;
    ContextRecord hostContext;
    Capabilities caps;

    // The whole-word test over the extension list.
    bool hasExtension(const char *name) const;
};

// Throws "GL error" with the GLU text of a pending error.
void checkError();
// Reads and drops every pending error.
void clearErrors() noexcept;
// Makes the context (or none) current on this thread; flushes the one it leaves.
void makeCurrent(CGLContextObj context);
void makeWorkingCurrent(GLDriverContext &c);
// Waits until the GPU has done everything queued.
void finish(GLDriverContext &c);

// The process-wide GLEW set-up: the number of times it ran (at most once).
int glewInitialisations();

// The driver's slots 0 and 1 and the numbered queries and controls.
void *createContext(Vek::GPGPU::Host *host, const void *device, int kind, const char *options);
void destroyContext(Vek::GPGPU::Host *host, void *context);
int query(Vek::GPGPU::Host *host, void *context, int number, void *arg);
void control(Vek::GPGPU::Host *host, void *context, int number, std::int32_t value, void *arg);
// Whether linear filtering of a two-texel texture of that sample type gives the mean.
int filterTest(GLDriverContext &c, int number);

inline GLDriverContext &record(void *context) {
    return *static_cast<GLDriverContext *>(context);
}

} // namespace Vek::GL
