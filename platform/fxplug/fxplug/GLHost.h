#pragma once

// The host's OpenGL: one share group of compatibility contexts, one context per render
// thread, in which the host's textures live. A render into a texture draws into a
// framebuffer over that texture, set up for pixel coordinates (origin at the bottom left),
// as a host's drawing context would be.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cgl/CGL.h"
#include "fxplug/Images.h"

namespace Fx {

class FxGLHost : public std::enable_shared_from_this<FxGLHost> {
public:
    // Throws std::runtime_error when no compatibility context can be made; its text says
    // that the host's textures need OpenGL through EGL and how EGL failed.
    static std::shared_ptr<FxGLHost> create();
    ~FxGLHost();
    FxGLHost(const FxGLHost &) = delete;
    FxGLHost &operator=(const FxGLHost &) = delete;

    // Makes the calling thread's context of the group current, made on first use; answers it.
    CGLContextObj makeCurrent();
    // Leaves the calling thread without a current context.
    static void clearCurrent();
    // True when the calling thread's current context belongs to the group.
    bool isCurrent() const;

    // The longest side a texture of the group may have, in pixels (the calling thread's
    // context of the group becomes current).
    std::uint32_t maxTextureSide();
    // A rectangle texture of the group holding an image of `info` (four channels of
    // info.depth bits, channels in memory R, G, B, A), filled from rows that start at
    // `pixels` and step by `rowBytes` (negative: the first row in memory is the top one).
    // Made in the calling thread's context of the group, which becomes current. An image
    // with a side beyond maxTextureSide() is refused with its size and the limit.
    std::shared_ptr<FxTexture> newTexture(const FxImageInfo &info, const void *pixels, std::ptrdiff_t rowBytes);
    // Fills a texture of the group, as newTexture made it, from rows as newTexture takes them;
    // the calling thread's context of the group becomes current.
    void upload(const FxTexture &texture, const void *pixels, std::ptrdiff_t rowBytes);
    // Reads a texture of the group into rows as newTexture takes them.
    void readTexture(const FxTexture &texture, void *pixels, std::ptrdiff_t rowBytes);

    // While a target lives, the calling thread's context draws into the texture, with a
    // viewport and projection in the texture's pixels.
    class Target {
    public:
        Target(FxGLHost &host, const FxTexture &texture);
        ~Target();
        Target(const Target &) = delete;
        Target &operator=(const Target &) = delete;

    private:
        unsigned framebuffer_ = 0;
    };

private:
    FxGLHost() = default;
    friend class FxTexture;
    // Deletes a texture name from any thread.
    void deleteTexture(unsigned name);

    // A render thread's context and the pixel-buffer object its transfers stage rows in,
    // kept from one transfer to the next.
    struct ThreadContext {
        CGLContextObj context = nullptr;
        unsigned pixelBuffer = 0;
        std::size_t pixelBufferBytes = 0;
    };
    ThreadContext &currentThread();
    // The calling thread's pixel-buffer object, bound to `binding` and holding at least `bytes`.
    void bindPixelBuffer(ThreadContext &thread, unsigned binding, std::size_t bytes);

    CGLPixelFormatObj format_ = nullptr;
    CGLContextObj root_ = nullptr; // shares with every thread's context; used only under mutex_
    mutable std::mutex mutex_;
    std::map<std::thread::id, ThreadContext> contexts_;
};

} // namespace Fx
