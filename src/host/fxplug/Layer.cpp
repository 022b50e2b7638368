/*
 * Gives the graph one view of an image, whether the host lent it or the layer allocated it.
 * Borrowed images are plain pointers that must outlive their use here; owned ones are bitmaps over
 * the layer's own memory, made by the allocate methods through createBitmap. Copying and clearing
 * convert from layer coordinates by subtracting imageX and imageY. pixelLayout decides which
 * channel order the pixels have, and both allocation and channelOrder depend on it.
 */
#include "host/fxplug/Layer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/Exception.h"
#include "host/fxplug/Host.h"

namespace Vek::Host::FxPlug {

using Vek::IP::Rect;

std::size_t bitmapRowBytes(std::uint64_t width, std::uint32_t depth) {
    // The margin of 64 leaves room for rounding up. Example: 100 pixels at 8 bits give 400 bytes,
    // already a multiple of 4, and a row of 448.
    constexpr std::uint64_t limit = std::numeric_limits<std::size_t>::max() - 64;
    if (depth != 0 && width > limit / depth)
        throw std::bad_alloc();
    std::uint64_t row = width * depth / 2;
    row &= ~std::uint64_t(3);
    row = (row + 63) & ~std::uint64_t(63);
    return std::size_t(row);
}

Layer::Layer(Host *h, Fx::FxImage *img, void *gl) : host(h), image(img), memory(h), glContext(gl) {
    // Image sizes are unsigned while Rect is signed, so larger ones are capped; no image gives an
    // empty rectangle.
    const std::int32_t w = img ? std::int32_t(std::min<std::uint32_t>(img->width(), INT32_MAX)) : 0;
    const std::int32_t ht = img ? std::int32_t(std::min<std::uint32_t>(img->height(), INT32_MAX)) : 0;
    dataRect = bounds = Rect{0, 0, w, ht};
}

Layer::~Layer() {
    releaseOwned();
    memory.free();
}

// Does nothing for a borrowed image. The bitmap is let go before the memory it was built over.
void Layer::releaseOwned() {
    if (owned && image) {
        retained_.reset();
        image = nullptr;
        owned = false;
        memory.free();
    }
}

void Layer::dropImage() {
    releaseOwned();
    image = nullptr;
    retained_.reset();
    owned = false;
    imageX = imageY = 0;
    origin = -1;
}

std::uint8_t *Layer::imageData() const {
    if (!image || image->imageType() != Fx::kFxImageType_Bitmap)
        return nullptr;
    return static_cast<Fx::FxBitmap *>(image)->dataPtr();
}

Rect Layer::imageRect() const {
    if (!image)
        return Rect{0, 0, 0, 0};
    const std::int64_t x1 = std::int64_t(imageX) + image->width();
    const std::int64_t y1 = std::int64_t(imageY) + image->height();
    return Rect{imageX, imageY, std::int32_t(std::min<std::int64_t>(x1, INT32_MAX)),
                std::int32_t(std::min<std::int64_t>(y1, INT32_MAX))};
}

std::int64_t Layer::rowBytes() const {
    if (!image)
        return 0;
    if (image->respondsToSelector(Fx::sel("rowBytes")))
        return std::int64_t(static_cast<Fx::FxBitmap *>(image)->rowBytes());
    return std::int64_t(image->bytes()) * image->width() * 4;
}

bool Layer::isBottomUp() const {
    // A negative origin means not set, and the image is asked; a set one wins over the image.
    if (origin < 0 && image)
        return image->origin() == Fx::kFxImageOrigin_BottomLeft;
    return origin == std::int32_t(Fx::kFxImageOrigin_BottomLeft);
}

void Layer::renderScale(float &x, float &y) const {
    if (host) {
        host->renderScale(x, y);
    } else {
        x = y = 1.0f;
    }
}

unsigned Layer::textureId() const {
    return isTextureImage() ? static_cast<Fx::FxTexture *>(image)->textureId() : 0;
}

unsigned Layer::textureTarget() const {
    return isTextureImage() ? static_cast<Fx::FxTexture *>(image)->target() : 0;
}

// Needs a GL context as well as a texture image: without one all results are zero, even though
// textureId() still gives the id.
bool Layer::texture(unsigned &id, float &left, float &right, float &bottom, float &top) const {
    if (!isTextureImage() || !glContext) {
        id = 0;
        left = right = bottom = top = 0;
        return false;
    }
    auto *t = static_cast<Fx::FxTexture *>(image);
    double l, r, b, tp;
    t->getTextureCoords(&l, &r, &b, &tp);
    id = t->textureId();
    left = float(l), right = float(r), bottom = float(b), top = float(tp);
    if (isBottomUp())
        std::swap(bottom, top);
    return true;
}

// The order of the tests matters. ARGB with format 2 is settled even for owned bitmaps, whose code
// is otherwise taken as it stands. For a borrowed image the recorded code can differ from the
// memory: RGBA at 8 bits counts as ARGB in any application but kAppOther, and ARGB at 32 bits may
// count as RGBA, as the host's capabilities say or, without them, the application.
std::uint32_t Layer::pixelLayout(const Fx::FxImageInfo &record, bool ownsImage) const {
    const std::uint32_t L = record.pixelLayout, D = record.depth;
    if (L == Fx::kFxPixelLayout_ARGB && record.format == 2)
        return Fx::kFxPixelLayout_RGBA;
    if (ownsImage)
        return L;
    const std::int32_t app = host ? host->appCode : HostApp::kAppOther;
    if (L == Fx::kFxPixelLayout_RGBA && D == 8)
        return app != HostApp::kAppOther ? Fx::kFxPixelLayout_ARGB : Fx::kFxPixelLayout_RGBA;
    if (L == Fx::kFxPixelLayout_ARGB && D == 32) {
        if (host && host->capabilities)
            return host->capabilities->formatsFloatRGBABitmapsAsARGB() ? Fx::kFxPixelLayout_RGBA
                                                                       : Fx::kFxPixelLayout_ARGB;
        return (app == HostApp::kAppFinalCutPro || app == HostApp::kAppFinalCutExpress) ? Fx::kFxPixelLayout_RGBA
                                                                                        : Fx::kFxPixelLayout_ARGB;
    }
    return L;
}

// The entries give the positions of red, green, blue and alpha: ARGB has red at 1 and alpha at 0.
// For another layout the answer is false and order is left untouched.
bool Layer::channelOrder(unsigned order[4]) const {
    const Fx::FxImageInfo record = image ? image->imageInfo() : Fx::FxImageInfo{};
    const std::uint32_t layout = pixelLayout(record, owned);
    if (layout == Fx::kFxPixelLayout_RGBA) {
        order[0] = 0, order[1] = 1, order[2] = 2, order[3] = 3;
        return true;
    }
    if (layout == Fx::kFxPixelLayout_ARGB) {
        order[0] = 1, order[1] = 2, order[2] = 3, order[3] = 0;
        return true;
    }
    return false;
}

void Layer::allocate(std::int64_t width, std::int64_t height, int depth) {
    allocateRect(Rect{0, 0, std::int32_t(std::clamp<std::int64_t>(width, INT32_MIN, INT32_MAX)),
                      std::int32_t(std::clamp<std::int64_t>(height, INT32_MIN, INT32_MAX))},
                 depth);
}

void Layer::allocateRect(const Rect &rect, int depth) {
    // An empty rectangle leaves no image at all, borrowed or owned: the layer must not
    // look valid over pixels it does not describe.
    dropImage();
    dataRect = bounds = rect;
    if (!rect.hasPixels())
        return;
    const Fx::FxImageInfo &tmpl = host ? host->imageInfo : Fx::FxImageInfo{};
    Fx::FxImageInfo probe = tmpl;
    std::uint32_t L = tmpl.pixelLayout;
    // The layout rule without the owner's step: new bitmaps look like the render's images.
    L = pixelLayout(probe, false);
    Fx::FxImageInfo record = tmpl;
    // Replaced only after the layout is chosen, so the layout follows the render's depth and not
    // the one asked for.
    record.depth = std::uint32_t(depth);
    record.format = 1;
    record.pixelLayout = L;
    createBitmap(rect, record);
}

void Layer::allocateLike(const Layer &other) {
    allocateLikeRect(other, other.dataRect);
}

void Layer::allocateLikeRect(const Layer &other, const Rect &rect) {
    // The record is read before dropImage, so a layer can be allocated like itself. The layout is
    // resolved while the record still has its old format, which the rule for format 2 needs.
    Fx::FxImageInfo record = other.image ? other.image->imageInfo() : Fx::FxImageInfo{};
    record.pixelLayout = other.pixelLayout(record, other.owned);
    // A working copy keeps the image's depth: the host's 16-bit samples are unsigned
    // integers that the graph keeps in their own format (a float copy of a 16-bit frame
    // would meet the frame itself in nodes that read both in one format).
    record.format = 1;
    dropImage();
    dataRect = bounds = rect;
    if (!rect.hasPixels())
        return;
    createBitmap(rect, record);
}

void Layer::createBitmap(const Rect &rect, Fx::FxImageInfo record) {
    if (record.depth != 8 && record.depth != 16 && record.depth != 32)
        throw Vek::Exception("Vek::Host::FxPlug::Layer::createBitmap", "unsupported bit depth");
    const std::uint64_t width = std::uint64_t(rect.width()), height = std::uint64_t(rect.height());
    if (width > UINT32_MAX || height > UINT32_MAX)
        throw std::bad_alloc();
    const std::size_t row = bitmapRowBytes(width, record.depth);
    if (height != 0 && row > std::numeric_limits<std::size_t>::max() / height)
        throw std::bad_alloc();
    memory.allocate(row * height);
    record.width = std::uint32_t(width);
    record.height = std::uint32_t(height);
    record.channelCount = 4;
    auto bitmap = Fx::FxBitmap::initWithInfo(record, row, memory.address);
    if (!bitmap)
        throw std::bad_alloc();
    // image is a raw pointer for both kinds; retained_ is what keeps an owned bitmap alive.
    retained_ = bitmap;
    image = bitmap.get();
    owned = true;
    origin = -1;
    // The bitmap keeps the rectangle's origin: its first pixel is the rectangle's corner.
    imageX = rect.x0;
    imageY = rect.y0;
}

// The new bitmap is built and filled apart and then exchanged, so an exception leaves this layer
// as it was; the old image and memory go with the temporary.
void Layer::setBounds(const Rect &rect) {
    if (rect == dataRect)
        return;
    Layer fresh(host);
    // A layer without an image takes the render's depth for its new bitmap.
    int d = depth();
    if (d == 0)
        d = host && host->imageInfo.depth ? int(host->imageInfo.depth) : 8;
    fresh.allocateRect(rect, d);
    fresh.copyOverlap(*this);
    std::swap(image, fresh.image);
    std::swap(retained_, fresh.retained_);
    std::swap(dataRect, fresh.dataRect);
    std::swap(bounds, fresh.bounds);
    std::swap(memory, fresh.memory);
    std::swap(glContext, fresh.glContext);
    std::swap(origin, fresh.origin);
    std::swap(owned, fresh.owned);
    std::swap(imageX, fresh.imageX);
    std::swap(imageY, fresh.imageY);
}

// Borrows the other layer's image, so that layer must outlive the view. It must also be a
// different layer, because dropImage runs before its fields are read.
void Layer::viewOf(const Layer &other, const Rect &rect) {
    dropImage();
    image = other.image;
    glContext = other.glContext;
    origin = other.origin;
    imageX = other.imageX;
    imageY = other.imageY;
    owned = false;
    const Rect &o = other.dataRect;
    const std::int32_t x0 = std::max(rect.x0, o.x0), y0 = std::max(rect.y0, o.y0);
    // The outer max keeps an area outside the other layer empty rather than negative: 120 to 150
    // against 0 to 100 gives 120 to 120.
    const std::int32_t x1 = std::max(x0, std::min(rect.x1, o.x1)), y1 = std::max(y0, std::min(rect.y1, o.y1));
    dataRect = Rect{x0, y0, x1, y1};
    bounds = other.bounds;
}

// Copies where both data rectangles meet, in shared layer coordinates. Bytes go over unchanged:
// only the pixel size is compared, not the channel order.
void Layer::copyOverlap(const Layer &source) {
    std::uint8_t *dst = imageData();
    const std::uint8_t *src = source.imageData();
    if (!dst || !src)
        return;
    const std::int32_t X0 = std::max(dataRect.x0, source.dataRect.x0), Y0 = std::max(dataRect.y0, source.dataRect.y0);
    const std::int32_t X1 = std::min(dataRect.x1, source.dataRect.x1), Y1 = std::min(dataRect.y1, source.dataRect.y1);
    if (Y1 <= Y0 || X1 <= X0)
        return;
    const std::int64_t pixel = std::int64_t(bytesPerChannel()) * 4;
    if (pixel != std::int64_t(source.bytesPerChannel()) * 4)
        throw Vek::Exception("Vek::Host::FxPlug::Layer::copyOverlap", "pixel sizes differ");
    const std::int64_t dRow = rowBytes(), sRow = source.rowBytes();
    const std::size_t bytes = std::size_t(pixel * (std::int64_t(X1) - X0));
    for (std::int64_t y = Y0; y < Y1; ++y) {
        // With the image's corner at x = -10, layer column 0 lies 10 pixels into the row; at 4
        // bytes a pixel that is byte 40.
        std::uint8_t *d = dst + (y - imageY) * dRow + (std::int64_t(X0) - imageX) * pixel;
        const std::uint8_t *s = src + (y - source.imageY) * sRow + (std::int64_t(X0) - source.imageX) * pixel;
        // memmove allows for a view and its source sharing one image.
        std::memmove(d, s, bytes);
    }
}

// Works on bitmaps only and within dataRect, so a view clears nothing outside its part. The whole
// pixel becomes zero, alpha included.
void Layer::clearRect(const Rect &rect) {
    std::uint8_t *dst = imageData();
    if (!dst)
        return;
    const std::int32_t X0 = std::max(dataRect.x0, rect.x0), Y0 = std::max(dataRect.y0, rect.y0);
    const std::int32_t X1 = std::min(dataRect.x1, rect.x1), Y1 = std::min(dataRect.y1, rect.y1);
    if (Y1 <= Y0 || X1 <= X0)
        return;
    const std::int64_t pixel = std::int64_t(bytesPerChannel()) * 4;
    const std::int64_t row = rowBytes();
    for (std::int64_t y = Y0; y < Y1; ++y)
        std::memset(dst + (y - imageY) * row + (std::int64_t(X0) - imageX) * pixel, 0,
                    std::size_t(pixel * (std::int64_t(X1) - X0)));
}

} // namespace Vek::Host::FxPlug
