/*
 * Owning handles over the image and memory objects a Host creates. A constructor asks the host's
 * factory for the object, and a unique_ptr deletes it with the handle. Geometry accessors read
 * plain fields of the implementation, while operations go through virtual calls that may change
 * those fields. Values taken before an allocate, setRect, viewOf or release must therefore be read
 * again afterwards.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/Rect.h"
#include "graph/HostInterfaces.h"

namespace Vek::IP {

// Handle on one image. Owns its implementation and reads the geometry fields directly, so
// band code addresses pixels with plain arithmetic.
class Layer {
public:
    explicit Layer(Host &host);
    Layer(Host &host, const HostLayerBase *hostLayer);
    // Takes ownership. The pointer must not be null, because the accessors dereference it
    // unchecked.
    explicit Layer(std::unique_ptr<LayerImplement> impl);
    ~Layer();
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    LayerImplement &implement() { return *impl_; }
    const LayerImplement &implement() const { return *impl_; }

    std::uint8_t *data() const { return impl_->data; }
    // Writing through this reference changes the field alone: data() does not move with it, and
    // pixelAddress measures from the new corner. setRect goes through the implementation instead.
    Rect &dataRect() { return impl_->dataRect; }
    const Rect &dataRect() const { return impl_->dataRect; }
    Rect &bounds() { return impl_->bounds; }
    const Rect &bounds() const { return impl_->bounds; }
    std::int64_t rowBytes() const { return impl_->rowBytes; }
    std::int32_t pixelBytes() const { return impl_->pixelBytes; }
    std::int32_t bytesPerChannel() const { return impl_->bytesPerChannel; }
    std::int32_t bitDepth() const { return impl_->bitDepth; }
    std::int32_t channels() const { return impl_->channels; }
    std::int32_t whiteLevel() const { return impl_->whiteLevel; }
    bool isValid() const { return impl_->valid; }
    std::uintptr_t bufferWord() const { return impl_->bufferWord; }
    Host *host() const { return impl_->host; }

    std::int64_t width() const { return impl_->dataRect.width(); }
    std::int64_t height() const { return impl_->dataRect.height(); }

    // Coordinates are absolute, not relative to the data rectangle, and nothing checks that they
    // lie inside it. With the corner at (-2, -1), 400 row bytes and 4 pixel bytes, pixel (3, 1) is
    // 400 * 2 + 4 * 5 = 820 bytes past data(). Negative row bytes step backwards through memory as
    // y grows.
    std::uint8_t *pixelAddress(std::int64_t x, std::int64_t y) const {
        return impl_->data + impl_->rowBytes * (y - impl_->dataRect.y0) +
               std::int64_t(impl_->pixelBytes) * (x - impl_->dataRect.x0);
    }

    void beginAccess() { impl_->beginAccess(); }
    void endAccess() { impl_->endAccess(); }
    void allocate(const Rect &rect, int depth, int channels) { impl_->allocate(rect, depth, channels); }
    void allocateLike(const Layer &other, const Rect &rect) { impl_->allocateLike(*other.impl_, rect); }
    void setRect(const Rect &rect) { impl_->setRect(rect); }
    void viewOf(const Layer &other, const Rect &rect) { impl_->viewOf(*other.impl_, rect); }
    void release() { impl_->release(); }
    bool isBottomUp() const { return impl_->isBottomUp(); }
    bool isPremultiplied() const { return impl_->isPremultiplied(); }
    bool isDeep() const { return impl_->isDeep(); }
    bool isTexture() const { return impl_->isTexture(); }
    bool isDeviceBuffer() const { return impl_->isDeviceBuffer(); }
    unsigned textureId() const { return impl_->textureId(); }
    unsigned textureTarget() const { return impl_->textureTarget(); }
    bool texture(unsigned &id, float &left, float &right, float &bottom, float &top) const {
        return impl_->texture(id, left, right, bottom, top);
    }
    void clear(const Rect &rect) { impl_->clear(rect); }
    void clear() { impl_->clear(impl_->dataRect); }
    void copyOverlap(const Layer &other) { impl_->copyOverlap(*other.impl_); }
    bool channelOrder(unsigned order[4]) const { return impl_->channelOrder(order); }
    void renderScale(float &x, float &y) const { impl_->renderScale(x, y); }

    // Entry i of the channel order (memory position of red for i = 0); 0 when the layer
    // cannot tell its order.
    unsigned channelPosition(int i) const;

private:
    // Deleted through the virtual destructor of LayerImplement, so an implementation can release
    // its host image there.
    std::unique_ptr<LayerImplement> impl_;
};

// Handle on one block of host memory.
class Memory {
public:
    // The size is settled here; the handle offers no way to change it later.
    Memory(Host &host, std::size_t size);
    ~Memory();
    Memory(const Memory &) = delete;
    Memory &operator=(const Memory &) = delete;

    void *data() { return impl_->data(); }
    std::size_t size() const { return impl_->size(); }

private:
    std::unique_ptr<MemoryImplement> impl_;
};

} // namespace Vek::IP
