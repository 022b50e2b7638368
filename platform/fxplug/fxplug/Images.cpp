/*
 * Builds bitmaps over borrowed or owned memory and manages textures that may belong to a share
 * group. Owned bitmaps have their sizes checked for overflow before allocation. A grouped texture
 * keeps its FxGLHost alive and returns its name through it on destruction, while one without a
 * group makes no GL calls.
 */
#include "fxplug/Images.h"

#include <GL/gl.h>

#include <limits>
#include <stdexcept>

#include "fxplug/GLHost.h"

namespace Fx {

FxImage::~FxImage() = default;

std::shared_ptr<FxBitmap> FxBitmap::initWithInfo(const FxImageInfo &info, std::size_t rowBytes, void *data) {
    return std::make_shared<FxBitmap>(info, rowBytes, data);
}

std::shared_ptr<FxBitmap> FxBitmap::withStorage(const FxImageInfo &info, std::size_t rowBytes) {
    constexpr std::size_t maxSize = std::numeric_limits<std::size_t>::max();
    const std::size_t pixel = std::size_t(info.depth / 8) * 4;
    // A depth below 8 gives a pixel size of 0, which is refused before it can be a divisor.
    // Dividing the maximum avoids the overflow that multiplying first could cause.
    if (pixel == 0 || info.width > maxSize / pixel)
        throw std::length_error("FxBitmap: row too large");
    const std::size_t packed = std::size_t(info.width) * pixel;
    if (rowBytes == 0)
        rowBytes = packed;
    if (rowBytes < packed)
        throw std::length_error("FxBitmap: row bytes smaller than a row");
    if (info.height != 0 && rowBytes > maxSize / info.height)
        throw std::length_error("FxBitmap: image too large");
    // Made without data first, because data_ has to point into the bitmap's own storage_, which
    // exists only once the object does.
    auto bitmap = std::make_shared<FxBitmap>(info, rowBytes, nullptr);
    bitmap->storage_.assign(rowBytes * info.height, 0);
    bitmap->data_ = bitmap->storage_.empty() ? nullptr : bitmap->storage_.data();
    return bitmap;
}

bool FxBitmap::respondsToSelector(Selector selector) const {
    static const Selector rowBytesSel = sel("rowBytes");
    return selector == rowBytesSel || FxImage::respondsToSelector(selector);
}

// The coordinates start out covering the whole image: 640 x 480 gives left 0, right 640, bottom 0,
// top 480.
FxTexture::FxTexture(const FxImageInfo &info, std::uint32_t textureId, std::uint32_t target)
    : FxImage(info), textureId_(textureId), target_(target), right_(info.width), top_(info.height) {}

FxTexture::FxTexture(const FxImageInfo &info, std::uint32_t textureId, std::uint32_t target,
                     std::shared_ptr<FxGLHost> group)
    : FxTexture(info, textureId, target) {
    group_ = std::move(group);
}

FxTexture::~FxTexture() {
    // group_ is still held while this body runs, so the host outlives the deletion even when this
    // texture has the last reference to it.
    if (group_ && textureId_ != 0)
        group_->deleteTexture(textureId_);
}

void FxTexture::bind() {
    if (group_)
        glBindTexture(target_, textureId_);
}

void FxTexture::enable() {
    if (group_)
        glEnable(target_);
}

void FxTexture::disable() {
    if (group_)
        glDisable(target_);
}

void FxTexture::getTextureCoords(double *left, double *right, double *bottom, double *top) const {
    // Each pointer may be null when the caller does not want that edge.
    if (left)
        *left = left_;
    if (right)
        *right = right_;
    if (bottom)
        *bottom = bottom_;
    if (top)
        *top = top_;
}

void FxTexture::setTextureCoords(double left, double right, double bottom, double top) {
    left_ = left, right_ = right, bottom_ = bottom, top_ = top;
}

} // namespace Fx
