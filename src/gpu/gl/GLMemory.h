#pragma once

// The OpenGL driver's memory objects: host pixels, textures with their framebuffer objects,
// renderbuffers, pixel buffers, drawables of a context and mesh targets. A memory object
// changes kind as it is used: host pixels become a texture when a program reads them, a
// texture becomes host pixels when read back.

#include "gpu/gl/GLDriverContext.h"

namespace Vek::GL {

struct Texture {
    GLenum target = GL_TEXTURE_2D;
    GLenum format = GL_RGBA;
    GLenum type = GL_UNSIGNED_BYTE;
    GLenum internalFormat = GL_RGBA8;
    bool owned = false;
    GLuint name = 0;
    std::uint64_t width = 0, height = 0;
    bool valid = false;
    bool swizzled = false;
};

struct Framebuffer {
    GLuint name = 0;
    bool valid = false;
};

struct Renderbuffer {
    bool owned = false;
    GLuint name = 0;
    bool valid = false;
};

// Two halves of width x height RGBA float pixels: positions, then texture coordinates; each
// pixel carries two vertices.
struct Mesh {
    GLuint vertices = 0, indices = 0;
    bool valid = false;
    std::uint64_t floatsPerRow = 0, rows = 0;
};

namespace RenderFlag {
enum : int { Plain = 0, Target = 1, Pooled = 2 };
}

struct GLMemory : Vek::GPGPU::DriverMemoryHead {
    std::int32_t renderFlag = RenderFlag::Pooled;
    std::int32_t half = 0;
    Texture texture;
    Framebuffer framebuffer;
    Renderbuffer renderbuffer;
    struct {
        bool owned = false;
        GLuint name = 0;
        bool valid = false;
    } buffer;
    ContextSlot slot;
    ContextRecord drawable;
    Mesh mesh;
    std::array<double, 4> quad{0, 0, 0, 0}; // destination quad; unset while empty
    bool clearOnFirstUse = true;

    bool quadSet() const { return quad[0] != quad[2] && quad[1] != quad[3]; }
};

inline GLMemory *memoryOf(void *m) {
    return static_cast<GLMemory *>(static_cast<Vek::GPGPU::DriverMemoryHead *>(m));
}

// Formats.
void textureFormat(const GLDriverContext &c, const Vek::IP::PixelFormat &f, GLenum &format, GLenum &type);
GLenum internalFormat(GLenum type, GLenum format);
int depthKind(const Vek::IP::PixelFormat &f);
double valueScale(const Vek::IP::PixelFormat &f);
// The order's channels are transferred by GL as they lie.
bool nativeOrder(const GLDriverContext &c, const Vek::IP::PixelFormat &f);
std::array<int, 4> channelMapping(std::uint8_t order);

// Textures and the transfer buffer.
void describeTexture(GLDriverContext &c, GLMemory &m, bool renderTarget);
void allocateStorage(GLMemory &m);
void uploadTexture(GLDriverContext &c, GLMemory &m, const void *pixels, std::int64_t width, std::int64_t height,
                   std::int64_t rowBytes, double scale, GLenum format, GLenum type);
void readTexture(GLDriverContext &c, GLMemory &m, void *pixels, std::int64_t rowBytes, double scale, GLenum format,
                 GLenum type);
void setSwizzle(GLMemory &m, const std::array<int, 4> &mapping);
// Moves a read-back of bytes from the bound pack buffer (or reads directly).
void stagedRead(GLDriverContext &c, void *destination, std::uint64_t bytes, void (*read)(void *at, void *data),
                void *data);
void setPackAlignment(std::int64_t rowBytes, GLenum name);

// Framebuffer objects.
void framebufferOverTexture(GLDriverContext &c, GLMemory &m);
void framebufferOverRenderbuffer(GLDriverContext &c, GLMemory &m);
void releaseFramebuffer(GLDriverContext &c, Framebuffer &f);
const char *framebufferStatusName(GLenum status, bool coreCalls);

// Memory slots of the driver table.
void *createImage(Vek::GPGPU::Host *host, void *context, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format,
                  int access);
void *createHostMemory(Vek::GPGPU::Host *host, void *context, const Vek::IP::Rect &rect,
                       const Vek::IP::PixelFormat &format, void *pixels, std::int64_t rowBytes);
void *createSharedMemory(Vek::GPGPU::Host *host, void *context, const Vek::IP::Rect &rect,
                         const Vek::IP::PixelFormat &format, void *source, int sourceKind, int access);
void *createRenderTarget(Vek::GPGPU::Host *host, void *context, const Vek::IP::Rect &rect,
                         const Vek::IP::PixelFormat &format);
void freeMemory(Vek::GPGPU::Host *host, void *context, void *memory);
void beginMemoryUse(Vek::GPGPU::Host *host, void *context, void *memory);
void endMemoryUse(Vek::GPGPU::Host *host, void *context, void *memory);
int memoryInfo(Vek::GPGPU::Host *host, void *context, void *memory, int selector, void *out);
void memoryFlag(Vek::GPGPU::Host *host, void *context, void *memory, int selector, std::int32_t value, void *arg);
void renderTargetSetUp(GLDriverContext &c, GLMemory &m);
// Deletes the GL parts of an object (not its host block).
void releaseParts(GLDriverContext &c, GLMemory &m);

} // namespace Vek::GL
