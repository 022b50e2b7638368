#include "TextureCache.h"

#include <algorithm>
#include <utility>

namespace Vek::App {

namespace {

// Textures kept for reuse at most: in the middle of a clip each render lets one frame go and
// takes one, and hands back its output; a few more cover renders running at once.
constexpr std::size_t kSpares = 4;

// The colour info the plug-in asks its host to process in ("DesiredProcessingColorInfo" of
// its properties), which every picture handed over is in.
constexpr std::uint32_t kProcessingColorInfo = 2;

template <class T, class U> bool sameOwner(const std::weak_ptr<T> &a, const std::shared_ptr<U> &b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

Fx::FxImageInfo imageInfoOf(const Picture &picture) {
    Fx::FxImageInfo info;
    info.width = std::uint32_t(picture.width);
    info.height = std::uint32_t(picture.height);
    info.depth = std::uint32_t(bitDepth(picture.depth));
    info.channelCount = 4;
    // Described as a memory bitmap's pixels, also when a texture is filled from them.
    info.format = Fx::kFxImageType_Bitmap;
    info.colorInfo = kProcessingColorInfo;
    info.pixelLayout = Fx::kFxPixelLayout_RGBA;
    info.premultiplied = true;
    info.pixelAspect = 1.0;
    return info;
}

TextureCache::TextureCache(std::shared_ptr<Fx::FxGLHost> gl) : gl_(std::move(gl)) {}

TextureCache::~TextureCache() = default;

void TextureCache::keep(std::shared_ptr<Fx::FxTexture> texture) {
    // Only a texture nobody else holds can be filled anew.
    if (texture && texture.use_count() == 1 && spares_.size() < kSpares)
        spares_.push_back(std::move(texture));
}

void TextureCache::sweep() {
    // A frame the program let go is out of the window for good: a frame that comes back is
    // decoded anew, as another picture.
    for (auto it = frames_.begin(); it != frames_.end();) {
        if ((*it)->picture.expired() && (*it)->texture) {
            keep(std::move((*it)->texture));
            it = frames_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = lent_.begin(); it != lent_.end();) {
        if (it->use_count() == 1) {
            keep(std::move(*it));
            it = lent_.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<Fx::FxTexture> TextureCache::spare(const Fx::FxImageInfo &info) {
    for (auto it = spares_.begin(); it != spares_.end(); ++it)
        if ((*it)->imageInfo() == info) {
            auto texture = std::move(*it);
            spares_.erase(it);
            return texture;
        }
    return nullptr;
}

std::shared_ptr<Fx::FxTexture> TextureCache::filled(std::shared_ptr<Fx::FxTexture> texture, const Picture &picture) {
    // Picture rows run top-down; texture rows bottom-up.
    if (!texture)
        return gl_->newTexture(imageInfoOf(picture), picture.pixels.data(), -std::ptrdiff_t(picture.rowBytes));
    gl_->upload(*texture, picture.pixels.data(), -std::ptrdiff_t(picture.rowBytes));
    return texture;
}

std::shared_ptr<Fx::FxTexture> TextureCache::frame(const std::shared_ptr<const Picture> &picture) {
    std::unique_lock lock(mutex_);
    for (;;) {
        sweep();
        auto it = std::find_if(frames_.begin(), frames_.end(),
                               [&](const std::shared_ptr<Frame> &f) { return sameOwner(f->picture, picture); });
        if (it == frames_.end())
            break;
        if ((*it)->texture)
            return (*it)->texture;
        // Another render fills it; when that fails, the entry goes and this one tries.
        filled_.wait(lock);
    }
    auto entry = std::make_shared<Frame>(Frame{picture, nullptr});
    frames_.push_back(entry);
    auto texture = spare(imageInfoOf(*picture));
    // Filling takes a whole frame's transfer: renders asking for other frames go on meanwhile.
    lock.unlock();
    try {
        texture = filled(std::move(texture), *picture);
    } catch (...) {
        lock.lock();
        frames_.erase(std::find(frames_.begin(), frames_.end(), entry));
        filled_.notify_all();
        throw;
    }
    lock.lock();
    entry->texture = texture;
    filled_.notify_all();
    return texture;
}

std::shared_ptr<Fx::FxTexture> TextureCache::texture(const Picture &picture) {
    std::unique_lock lock(mutex_);
    sweep();
    // Only a frame still alive can be at the picture's address.
    for (const auto &f : frames_)
        if (f->texture)
            if (auto held = f->picture.lock(); held.get() == &picture)
                return f->texture;
    auto texture = spare(imageInfoOf(picture));
    lock.unlock();
    texture = filled(std::move(texture), picture);
    lock.lock();
    lent_.push_back(texture);
    return texture;
}

std::shared_ptr<Fx::FxTexture> TextureCache::output(const Picture &like) {
    const Fx::FxImageInfo info = imageInfoOf(like);
    std::unique_lock lock(mutex_);
    sweep();
    auto texture = spare(info);
    if (!texture) {
        lock.unlock();
        texture = gl_->newTexture(info, nullptr, 0);
        lock.lock();
    }
    lent_.push_back(texture);
    return texture;
}

void TextureCache::read(const Fx::FxTexture &texture, Picture &picture) {
    gl_->readTexture(texture, picture.pixels.data(), -std::ptrdiff_t(picture.rowBytes));
}

std::size_t TextureCache::frames() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

} // namespace Vek::App
