#pragma once

// The host's textures in texture mode, kept as a host's frame cache keeps them. A decoded
// frame becomes one texture the first time a render asks for it and stays that texture for
// every later render that takes it, as a neighbour or as its input, for as long as the
// program holds the frame; once the program lets the frame go (the window of decoded frames
// moved past it) its texture is freed, or kept for the next frame of its size. Output
// textures go round the same way, so that in the middle of a clip a render makes no new
// texture and uploads only the frame new to its window.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Picture.h"
#include "fxplug/GLHost.h"
#include "fxplug/Images.h"

namespace Vek::App {

// How the host hands a picture over: four channels in memory R, G, B, A, premultiplied,
// at the picture's depth.
Fx::FxImageInfo imageInfoOf(const Picture &picture);

class TextureCache {
public:
    explicit TextureCache(std::shared_ptr<Fx::FxGLHost> gl);
    ~TextureCache();
    TextureCache(const TextureCache &) = delete;
    TextureCache &operator=(const TextureCache &) = delete;

    // The frame's texture, made and filled in the calling thread's context of the group on
    // the first request; renders asking for a frame that another is filling wait for it.
    // The cache does not keep the frame alive, and a frame's pixels must not change while
    // the program holds it.
    std::shared_ptr<Fx::FxTexture> frame(const std::shared_ptr<const Picture> &picture);
    // The texture of a picture handed over by reference: the frame's own when the cache holds
    // it, else one filled for this use only.
    std::shared_ptr<Fx::FxTexture> texture(const Picture &picture);
    // A texture for a render's output of the picture's size and depth, which no other render
    // holds; its pixels are whatever an earlier render left.
    std::shared_ptr<Fx::FxTexture> output(const Picture &like);
    // Reads a texture into the picture, rows top-down.
    void read(const Fx::FxTexture &texture, Picture &picture);

    // Frames held as textures.
    std::size_t frames() const;

private:
    struct Frame {
        // Weak, so that the frame goes back to the program's pool as soon as the program lets
        // it go; the control block stays while the entry does, so no later frame is taken
        // for this one even when its picture comes back at the same address.
        std::weak_ptr<const Picture> picture;
        std::shared_ptr<Fx::FxTexture> texture; // null while a render fills it
    };
    // Lets frames go that the program let go, and takes back textures no render holds.
    void sweep();
    void keep(std::shared_ptr<Fx::FxTexture> texture);
    // A texture for an image of `info`: a spare one when the cache has one (under the lock),
    // else a new one of the group.
    std::shared_ptr<Fx::FxTexture> spare(const Fx::FxImageInfo &info);
    std::shared_ptr<Fx::FxTexture> filled(std::shared_ptr<Fx::FxTexture> texture, const Picture &picture);

    std::shared_ptr<Fx::FxGLHost> gl_;
    mutable std::mutex mutex_;
    std::condition_variable filled_;
    std::vector<std::shared_ptr<Frame>> frames_;
    std::vector<std::shared_ptr<Fx::FxTexture>> lent_; // inputs and outputs lent to renders
    std::vector<std::shared_ptr<Fx::FxTexture>> spares_;
};

} // namespace Vek::App
