#pragma once

// Host images: the image-info and render-information records and the image classes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fxplug/Runtime.h"

namespace Fx {

// The nine-field record an image answers to imageInfo and that a bitmap is made from.
struct FxImageInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;        // bits per channel: 8, 16 or 32
    std::uint32_t channelCount = 0; // 4 for every image a host hands out
    std::uint32_t format = 0;       // 1 for plain memory bitmaps; a host may report 2
    std::uint32_t colorInfo = 0;
    std::uint32_t pixelLayout = 0; // see the layout codes below
    bool premultiplied = false;
    double pixelAspect = 0;

    friend bool operator==(const FxImageInfo &, const FxImageInfo &) = default;
};

enum : std::uint32_t {
    kFxPixelLayout_RGBA = 0, // channels in memory R, G, B, A
    kFxPixelLayout_ARGB = 2, // channels in memory A, R, G, B
};

enum : std::uint32_t {
    kFxImageType_Bitmap = 1,
    kFxImageType_Texture = 2,
};

enum : std::uint32_t {
    kFxImageOrigin_BottomLeft = 0,
    kFxImageOrigin_TopLeft = 1,
};

// What the host tells the plug-in about one render.
struct FxRenderInfo {
    double time = 0; // the frame time
    std::uint32_t qualityLevel = 0;
    std::uint32_t fieldOrder = 0;
    double scaleX = 1.0; // render scale
    double scaleY = 1.0;
    void *glContext = nullptr;
    std::uint32_t deviceWord = 0; // the host's GPU device; 0 when there is none
};

// A host image. Every image has four channels of `depth` bits.
class FxImage : public NSObject {
public:
    explicit FxImage(const FxImageInfo &info) : info_(info) {}
    ~FxImage() override;

    virtual std::uint32_t imageType() const = 0;
    const FxImageInfo &imageInfo() const { return info_; }
    std::uint32_t width() const { return info_.width; }
    std::uint32_t height() const { return info_.height; }
    std::uint32_t depth() const { return info_.depth; }
    // Bytes per channel.
    std::uint32_t bytes() const { return info_.depth / 8; }
    std::uint32_t origin() const { return origin_; }
    void setOrigin(std::uint32_t origin) { origin_ = origin; }
    bool isPremultiplied() const { return info_.premultiplied; }
    void setPremultiplied(bool premultiplied) { info_.premultiplied = premultiplied; }

protected:
    FxImageInfo info_;
    std::uint32_t origin_ = kFxImageOrigin_BottomLeft;
};

// Pixels in memory. A bitmap made with initWithInfo borrows the memory it is given; one
// made with withStorage owns a zero-filled block.
class FxBitmap final : public FxImage {
public:
    static std::shared_ptr<FxBitmap> initWithInfo(const FxImageInfo &info, std::size_t rowBytes, void *data);
    // A bitmap over memory of its own, rows padded to rowBytes (0: tightly packed).
    // Throws std::length_error when the size does not fit.
    static std::shared_ptr<FxBitmap> withStorage(const FxImageInfo &info, std::size_t rowBytes = 0);

    FxBitmap(const FxImageInfo &info, std::size_t rowBytes, void *data)
        : FxImage(info), rowBytes_(rowBytes), data_(static_cast<std::uint8_t *>(data)) {}

    std::uint32_t imageType() const override { return kFxImageType_Bitmap; }
    bool respondsToSelector(Selector selector) const override;
    std::size_t rowBytes() const { return rowBytes_; }
    std::uint8_t *dataPtr() const { return data_; }

private:
    std::size_t rowBytes_;
    std::uint8_t *data_;
    std::vector<std::uint8_t> storage_;
};

class FxGLHost;

// A texture of the host's OpenGL contexts: a rectangle texture of the host's share group
// (FxGLHost), whose coordinates run in pixels from the bottom-left corner. A texture made
// without a group carries a name and coordinates only; binding it does nothing.
class FxTexture final : public FxImage {
public:
    FxTexture(const FxImageInfo &info, std::uint32_t textureId, std::uint32_t target = 0x84F5);
    // Owns the name, which goes back to the group with the texture.
    FxTexture(const FxImageInfo &info, std::uint32_t textureId, std::uint32_t target, std::shared_ptr<FxGLHost> group);
    ~FxTexture() override;

    std::uint32_t imageType() const override { return kFxImageType_Texture; }
    std::uint32_t textureId() const { return textureId_; }
    std::uint32_t target() const { return target_; }
    void getTextureCoords(double *left, double *right, double *bottom, double *top) const;
    void setTextureCoords(double left, double right, double bottom, double top);
    // In the calling thread's current context.
    void bind();
    void enable();
    void disable();
    FxGLHost *group() const { return group_.get(); }

private:
    std::shared_ptr<FxGLHost> group_;
    std::uint32_t textureId_;
    std::uint32_t target_;
    double left_ = 0, right_, bottom_ = 0, top_;
};

} // namespace Fx
