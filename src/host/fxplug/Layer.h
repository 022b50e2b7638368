#pragma once

#include <cstdint>
#include <memory>

#include "core/Rect.h"
#include "fxplug/Images.h"
#include "graph/HostInterfaces.h"
#include "host/fxplug/HostBuffer.h"

namespace Vek::Host::FxPlug {

class Host;

// A layer over one host image (a bitmap or a texture), or over a bitmap it made itself
// over host memory. Coordinates: the image's pixel (0, 0) sits at `imageOrigin` of the
// layer's coordinate system; for a host image that is (0, 0), for a bitmap the layer made
// over a rectangle it is the rectangle's corner, so that the graph's coordinates (margins
// with negative corners included) address the right pixels.
class Layer : public Vek::IP::HostLayerBase {
public:
    explicit Layer(Host *host) : Layer(host, nullptr, nullptr) {}
    Layer(Host *host, Fx::FxImage *image, void *glContext);
    ~Layer() override;
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    void allocate(std::int64_t width, std::int64_t height, int depth);
    void allocateRect(const Vek::IP::Rect &rect, int depth);
    void allocateLike(const Layer &other);
    void allocateLikeRect(const Layer &other, const Vek::IP::Rect &rect);
    void setBounds(const Vek::IP::Rect &rect);
    void viewOf(const Layer &other, const Vek::IP::Rect &rect);
    void copyOverlap(const Layer &source);
    void clearRect(const Vek::IP::Rect &rect);
    void releaseOwned();

    // Queries.
    bool hasImage() const { return image != nullptr; }
    bool isTextureImage() const { return image && image->imageType() == Fx::kFxImageType_Texture; }
    // The address of the image's pixel (0, 0); null for a texture or without an image.
    std::uint8_t *imageData() const;
    // The image's pixels in layer coordinates.
    Vek::IP::Rect imageRect() const;
    int depth() const { return image ? int(image->depth()) : 0; }
    int bytesPerChannel() const { return image ? int(image->bytes()) : 0; }
    std::int64_t rowBytes() const;
    int maxValue() const { return depth() == 8 ? 255 : 1; }
    bool isBottomUp() const;
    bool isPremultiplied() const { return image && image->isPremultiplied(); }
    void renderScale(float &x, float &y) const;
    unsigned textureId() const;
    unsigned textureTarget() const;
    bool texture(unsigned &id, float &left, float &right, float &bottom, float &top) const;
    bool channelOrder(unsigned order[4]) const;
    std::uint32_t pixelLayout(const Fx::FxImageInfo &record, bool ownsImage) const;

    Host *host;
    Fx::FxImage *image = nullptr;
    Vek::IP::Rect dataRect{0, 0, 0, 0};
    Vek::IP::Rect bounds{0, 0, 0, 0};
    HostBuffer memory;
    void *glContext = nullptr;
    mutable std::int32_t origin = -1;
    bool owned = false;
    std::int32_t imageX = 0, imageY = 0; // layer coordinates of the image's pixel (0, 0)

private:
    void createBitmap(const Vek::IP::Rect &rect, Fx::FxImageInfo record);
    void dropImage();
    std::shared_ptr<Fx::FxImage> retained_; // held while owned
};

// Row bytes of a bitmap the plug-in makes: width x depth / 2 bytes (four channels of
// depth bits), rounded down to a multiple of 4 and up to a multiple of 64. Throws
// std::bad_alloc when the row cannot be represented.
std::size_t bitmapRowBytes(std::uint64_t width, std::uint32_t depth);

} // namespace Vek::Host::FxPlug
