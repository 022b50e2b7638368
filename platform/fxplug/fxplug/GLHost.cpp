/*
 * Keeps a root OpenGL context and, on a thread's first call that needs one, makes that thread a
 * context sharing with it, so a texture made on one thread can be used on another. Pixel rows
 * travel between the caller's memory and a texture through the thread's own pixel buffer, put into
 * or taken out of OpenGL's bottom-up order. The mutex guards the context map and the root context,
 * while transfers and drawing run outside it. Uploads and draws end with glFinish, so their
 * results are complete before another context uses the texture. Textures made here hold a
 * reference to the host, which keeps its contexts alive for them.
 */
#include "fxplug/GLHost.h"

// Has to precede the GL headers: glext.h declares functions such as glGenBuffers only when this is
// defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace Fx {

namespace {

// How a channel is kept in the texture (internal) and in the caller's rows (type). Each pair below
// has equal widths, so a transfer does not change the sample size.
struct Sample {
    GLenum internal, type;
};

Sample sampleOf(std::uint32_t depth) {
    switch (depth) {
    case 8:
        return {GL_RGBA8, GL_UNSIGNED_BYTE};
    case 16:
        return {GL_RGBA16, GL_UNSIGNED_SHORT};
    case 32:
        return {GL_RGBA32F, GL_FLOAT};
    default:
        throw std::invalid_argument("FxGLHost: unsupported texture depth " + std::to_string(depth));
    }
}

// Row y counted from the bottom, as OpenGL counts them.
const std::uint8_t *rowOf(const void *pixels, std::ptrdiff_t rowBytes, std::uint32_t height, std::uint32_t y) {
    const auto *p = static_cast<const std::uint8_t *>(pixels);
    // With height 3 and rowBytes -16, y = 0 gives p + 32, the last row in memory, and y = 2 gives
    // p itself. With rowBytes 16, y = 0 is p. So pixels is the lowest address in both cases.
    return rowBytes >= 0 ? p + std::ptrdiff_t(y) * rowBytes : p + std::ptrdiff_t(height - 1 - y) * -rowBytes;
}

// What a failure to make the host's contexts tells the user.
std::runtime_error noHostContext(const std::string &why) {
    return std::runtime_error("no OpenGL host context: textures need OpenGL through EGL (Mesa's surfaceless "
                              "platform), and " +
                              why);
}

} // namespace

std::shared_ptr<FxGLHost> FxGLHost::create() {
    std::shared_ptr<FxGLHost> host(new FxGLHost());
    // No profile attribute: a compatibility context, as hosts draw with the fixed pipeline.
    const CGLPixelFormatAttribute attributes[] = {kCGLPFAColorSize, 32, kCGLPFAAlphaSize, 8, 0};
    int screens = 0;
    CGLError error = CGLChoosePixelFormat(attributes, &host->format_, &screens);
    // A throw from here on releases host, whose destructor destroys whatever was already made; the
    // null checks there allow for a half-built host.
    if (error != kCGLNoError)
        throw noHostContext(std::string("EGL did not start: ") + CGLErrorString(error));
    // Choosing can succeed and still match nothing, which shows as a null format rather than an
    // error code.
    if (host->format_ == nullptr)
        throw noHostContext("EGL offers no OpenGL compatibility context");
    error = CGLCreateContext(host->format_, nullptr, &host->root_);
    if (error != kCGLNoError)
        throw noHostContext(std::string("its context could not be made: ") + CGLErrorString(error));
    return host;
}

FxGLHost::~FxGLHost() {
    // The pixel-buffer objects go with the last context of the group.
    for (auto &[thread, context] : contexts_)
        CGLDestroyContext(context.context);
    if (root_)
        CGLDestroyContext(root_);
    if (format_)
        CGLDestroyPixelFormat(format_);
}

// The lock covers the lookup and the creation, since other threads may be inserting into the map
// and root_ is shared. The returned entry is used without the lock because a thread works on its
// own entry.
FxGLHost::ThreadContext &FxGLHost::currentThread() {
    ThreadContext *thread = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto &slot = contexts_[std::this_thread::get_id()];
        if (!slot.context) {
            const CGLError error = CGLCreateContext(format_, root_, &slot.context);
            if (error != kCGLNoError) {
                // operator[] has already inserted an empty entry. Removing it keeps contexts
                // without a handle out of the map.
                contexts_.erase(std::this_thread::get_id());
                throw std::runtime_error(std::string("no OpenGL host context: ") + CGLErrorString(error));
            }
        }
        // Entries of the map stay where they are while others are added.
        thread = &slot;
    }
    const CGLError error = CGLSetCurrentContext(thread->context);
    if (error != kCGLNoError)
        throw std::runtime_error(std::string("OpenGL host context not current: ") + CGLErrorString(error));
    return *thread;
}

CGLContextObj FxGLHost::makeCurrent() {
    return currentThread().context;
}

void FxGLHost::clearCurrent() {
    CGLSetCurrentContext(nullptr);
}

// Compares with the context recorded for this thread, so the root context or a foreign one answers
// false. Takes mutex_, so a caller must not hold it.
bool FxGLHost::isCurrent() const {
    const CGLContextObj current = CGLGetCurrentContext();
    if (!current)
        return false;
    std::lock_guard lock(mutex_);
    auto it = contexts_.find(std::this_thread::get_id());
    return it != contexts_.end() && it->second.context == current;
}

// The buffer only grows: after a transfer of 40,000 bytes, one of 10,000 reuses the same storage.
// One buffer serves both directions, as its name can be bound for packing or unpacking.
void FxGLHost::bindPixelBuffer(ThreadContext &thread, unsigned binding, std::size_t bytes) {
    if (thread.pixelBuffer == 0)
        glGenBuffers(1, &thread.pixelBuffer);
    glBindBuffer(binding, thread.pixelBuffer);
    if (thread.pixelBufferBytes < bytes) {
        glBufferData(binding, GLsizeiptr(bytes), nullptr, GL_STREAM_DRAW);
        thread.pixelBufferBytes = bytes;
    }
}

std::uint32_t FxGLHost::maxTextureSide() {
    makeCurrent();
    GLint side = 0;
    glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE, &side);
    // A failed query leaves 0, with which newTexture refuses an image that has a nonzero side.
    return side > 0 ? std::uint32_t(side) : 0;
}

std::shared_ptr<FxTexture> FxGLHost::newTexture(const FxImageInfo &info, const void *pixels, std::ptrdiff_t rowBytes) {
    const Sample sample = sampleOf(info.depth);
    // Also makes the thread's context current, which the GL calls below rely on.
    const std::uint32_t side = maxTextureSide();
    const std::string size = std::to_string(info.width) + " x " + std::to_string(info.height) + " pixels";
    if (info.width > side || info.height > side)
        throw std::runtime_error("FxGLHost: an image of " + size +
                                 " does not fit a texture, whose sides OpenGL allows at most " + std::to_string(side) +
                                 " pixels long");
    GLuint name = 0;
    glGenTextures(1, &name);
    // From here the texture object owns the name, so a throw further down deletes it through the
    // destructor. shared_from_this works because create hands the host out in a shared_ptr.
    auto texture = std::make_shared<FxTexture>(info, name, GL_TEXTURE_RECTANGLE, shared_from_this());
    glBindTexture(GL_TEXTURE_RECTANGLE, name);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The null pointer reserves storage without filling it. This holds while no unpack buffer is
    // bound, which is why upload unbinds its own before it returns.
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GLint(sample.internal), GLsizei(info.width), GLsizei(info.height), 0, GL_RGBA,
                 sample.type, nullptr);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        throw std::runtime_error("FxGLHost: a texture of " + size + " could not be made (OpenGL error " +
                                 std::to_string(error) + ")");
    if (pixels)
        upload(*texture, pixels, rowBytes);
    else
        glFinish(); // another thread's context of the group may use the texture next
    return texture;
}

void FxGLHost::upload(const FxTexture &texture, const void *pixels, std::ptrdiff_t rowBytes) {
    const Sample sample = sampleOf(texture.depth());
    ThreadContext &thread = currentThread();
    // For 100 x 50 pixels at depth 16 a row is 100 * 4 * 2 = 800 bytes and the whole transfer
    // 40,000. Padding in the caller's rows is left out of the buffer.
    const std::size_t row = std::size_t(texture.width()) * 4 * (texture.depth() / 8);
    const std::size_t bytes = row * texture.height();
    // Rows go into the thread's pixel buffer bottom-up, as OpenGL counts them, and into the
    // texture in one transfer from there.
    bindPixelBuffer(thread, GL_PIXEL_UNPACK_BUFFER, bytes);
    // Invalidating drops the old contents, so the driver need not preserve them or wait for a
    // transfer still reading them.
    auto *staging = static_cast<std::uint8_t *>(glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, GLsizeiptr(bytes),
                                                                 GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
    if (staging) {
        for (std::uint32_t y = 0; y < texture.height(); ++y)
            std::memcpy(staging + std::size_t(y) * row, rowOf(pixels, rowBytes, texture.height(), y), row);
        glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
        // Drawing code on this context may have set its own pixel-store values, so they are saved
        // and put back. Alignment 1 matches the packed rows: with alignment 8, a row of 3 pixels
        // at depth 8 would be read as 16 bytes instead of 12.
        glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
        glBindTexture(texture.target(), texture.textureId());
        // With an unpack buffer bound, the null pointer means offset 0 in that buffer.
        glTexSubImage2D(texture.target(), 0, 0, 0, GLsizei(texture.width()), GLsizei(texture.height()), GL_RGBA,
                        sample.type, nullptr);
        glBindTexture(texture.target(), 0);
        glPopClientAttrib();
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // Another thread's context of the group may use the texture next.
    glFinish();
    // Checked after the unbinding, so a failed mapping does not leave the buffer bound in the
    // thread's context.
    if (!staging || glGetError() != GL_NO_ERROR)
        throw std::runtime_error("FxGLHost: the texture could not be filled");
}

void FxGLHost::readTexture(const FxTexture &texture, void *pixels, std::ptrdiff_t rowBytes) {
    const Sample sample = sampleOf(texture.depth());
    ThreadContext &thread = currentThread();
    const std::size_t row = std::size_t(texture.width()) * 4 * (texture.depth() / 8);
    const std::size_t bytes = row * texture.height();
    // The whole texture into the thread's pixel buffer in one transfer, then its rows out in
    // the caller's order.
    bindPixelBuffer(thread, GL_PIXEL_PACK_BUFFER, bytes);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glBindTexture(texture.target(), texture.textureId());
    // The null pointer is offset 0 in the bound pack buffer. Mapping the buffer below waits until
    // this transfer has finished.
    glGetTexImage(texture.target(), 0, GL_RGBA, sample.type, nullptr);
    glBindTexture(texture.target(), 0);
    glPopClientAttrib();
    const auto *staging = static_cast<const std::uint8_t *>(
        glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(bytes), GL_MAP_READ_BIT));
    if (staging) {
        // rowOf takes and returns const pointers because upload shares it; here the memory is the
        // caller's to write.
        for (std::uint32_t y = 0; y < texture.height(); ++y)
            std::memcpy(const_cast<std::uint8_t *>(rowOf(pixels, rowBytes, texture.height(), y)),
                        staging + std::size_t(y) * row, row);
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (!staging || glGetError() != GL_NO_ERROR)
        throw std::runtime_error("FxGLHost: the texture could not be read");
}

// Reached from the texture's destructor, on whichever thread drops the last reference. isCurrent
// releases mutex_ before it is locked below, as the mutex is not recursive.
void FxGLHost::deleteTexture(unsigned name) {
    if (isCurrent()) {
        glDeleteTextures(1, &name);
        return;
    }
    // A thread without a context of the group deletes through the group's first context,
    // which no thread holds outside this lock.
    std::lock_guard lock(mutex_);
    const CGLContextObj previous = CGLGetCurrentContext();
    if (CGLSetCurrentContext(root_) != kCGLNoError)
        return;
    glDeleteTextures(1, &name);
    // Submits the deletion before the root context is given up. The thread then gets back its
    // previous context, or none if it had none.
    glFlush();
    CGLSetCurrentContext(previous);
}

// Replaces the thread's viewport, projection and modelview, and the destructor does not put them
// back. Projection and viewport both span w by h, so one unit is one pixel: in a texture 200 wide,
// x = 50 lands 50 pixels from the left edge.
FxGLHost::Target::Target(FxGLHost &host, const FxTexture &texture) {
    host.makeCurrent();
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture.target(), texture.textureId(), 0);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    const auto w = GLsizei(texture.width()), h = GLsizei(texture.height());
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, w, 0, h, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // A constructor that throws gets no destructor call, so the framebuffer is removed here.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer_);
        throw std::runtime_error("FxGLHost: cannot draw into the texture");
    }
}

// Framebuffers are not shared within a group, so a target must end on the thread that made it,
// with the same context current. The texture stays attached until the drawing has finished.
FxGLHost::Target::~Target() {
    glFinish();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
}

} // namespace Fx
