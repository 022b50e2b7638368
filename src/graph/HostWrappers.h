#pragma once

#include <memory>
#include <new>

#include "core/Exception.h"
#include "core/SizeMath.h"
#include "graph/HostInterfaces.h"

namespace Vek::IP {

// Adapters from the graph's host interfaces to a host bridge. They are templates over the
// bridge so that the plug-in's bridge and the tests' in-process host share them.
//
// A bridge type B provides:
//   using LayerType  (derived from HostLayerBase), using BufferType;
//   RenderStats* renderStats(); void runOnThreads(ParallelFunction, void*, int);
//   int threadCount(); void setThreadCount(int); int coreCount();
//   void checkCancelled(uintptr_t); void progress(uintptr_t, int64_t, int64_t).
// A host layer type L provides:
//   L(B*); Rect dataRect, bounds;
//   allocateRect(Rect, depth); allocateLikeRect(const L&, Rect); setBounds(Rect);
//   viewOf(const L&, Rect); releaseOwned(); copyOverlap(const L&); clearRect(Rect);
//   bool hasImage(); bool isTextureImage(); uint8_t* imageData() (pixel at imageRect's
//   corner); Rect imageRect(); int depth(); int bytesPerChannel(); int64_t rowBytes();
//   renderScale(float&, float&); isBottomUp(); isPremultiplied(); maxValue();
//   channelOrder(unsigned[4]); textureId(); textureTarget(); texture(5 outputs).
// A buffer type F provides: F(B*); allocate(size); free(); data(); size().

template <class Bridge> class LayerWrapper final : public LayerImplement {
public:
    using HostLayer = typename Bridge::LayerType;

    LayerWrapper(Host *owner, Bridge *bridge, const HostLayer *viewed = nullptr) : layer_(bridge) {
        host = owner;
        if (viewed)
            layer_.viewOf(*viewed, viewed->dataRect);
        refresh();
    }

    ~LayerWrapper() override { layer_.releaseOwned(); }

    HostLayer &hostLayer() { return layer_; }
    const HostLayer &hostLayer() const { return layer_; }

    void beginAccess() override {}
    void endAccess() override {}
    void allocate(std::int64_t width, std::int64_t height, int depth) override {
        allocate(Rect{0, 0, checkedInt32(width), checkedInt32(height)}, depth, 4);
    }
    void allocate(const Rect &rect, int depth, int) override {
        change([&] { layer_.allocateRect(rect, depth); });
    }
    void allocateLike(const LayerImplement &other) override { allocateLike(other, other.bounds); }
    void allocateLike(const LayerImplement &other, const Rect &rect) override {
        const LayerWrapper &source = peer(other);
        change([&] { layer_.allocateLikeRect(source.layer_, rect); });
    }
    void setRect(const Rect &rect) override {
        change([&] { layer_.setBounds(rect); });
    }
    void viewOf(const LayerImplement &other, const Rect &rect) override {
        const LayerWrapper &source = peer(other);
        change([&] { layer_.viewOf(source.layer_, rect); });
    }
    void release() override {
        change([&] { layer_.releaseOwned(); });
    }
    void renderScale(float &x, float &y) const override { layer_.renderScale(x, y); }
    bool isBottomUp() const override { return layer_.isBottomUp(); }
    bool isPremultiplied() const override { return layer_.isPremultiplied(); }
    bool isDeep() const override { return bitDepth > 8; }
    bool isTexture() const override { return layer_.hasImage() && layer_.isTextureImage(); }
    bool isDeviceBuffer() const override { return false; }
    unsigned textureId() const override { return layer_.textureId(); }
    unsigned textureTarget() const override { return layer_.textureTarget(); }
    bool texture(unsigned &id, float &left, float &right, float &bottom, float &top) const override {
        return layer_.texture(id, left, right, bottom, top);
    }
    void clear(const Rect &rect) override { layer_.clearRect(rect); }
    void clear() override { clear(dataRect); }
    void copyOverlap(const LayerImplement &other) override { layer_.copyOverlap(peer(other).layer_); }
    bool channelOrder(unsigned order[4]) const override { return layer_.channelOrder(order); }

private:
    static const LayerWrapper &peer(const LayerImplement &other) {
        auto *p = dynamic_cast<const LayerWrapper *>(&other);
        if (!p)
            throw Exception("LayerWrapper", "layer of another host");
        return *p;
    }

    // Runs an operation that changes the host layer and reads the geometry back, also when
    // it fails: a host may have released the old image before the new one failed, and a
    // wrapper that still described the old image would hand kernels freed memory. When
    // the host layer's state cannot be described either, the layer ends invalid.
    template <class Change> void change(Change op) {
        try {
            op();
        } catch (...) {
            try {
                refresh();
            } catch (...) {
                invalidate();
            }
            throw;
        }
        refresh();
    }

    void invalidate() {
        data = nullptr;
        valid = false;
        rowBytes = pixelBytes = bytesPerChannel = bitDepth = whiteLevel = 0;
    }

    // Reads the geometry back from the host layer. Pixels are addressed relative to the
    // image's own origin: a data rectangle need not start at (0, 0), and margins give it
    // negative corners. Geometry that could send a kernel outside the image is refused.
    void refresh() {
        dataRect = layer_.dataRect;
        bounds = layer_.bounds;
        bufferWord = 0;
        channels = 4;
        invalidate();
        if (!layer_.hasImage())
            return;
        bytesPerChannel = layer_.bytesPerChannel();
        bitDepth = layer_.depth();
        pixelBytes = bytesPerChannel * 4;
        rowBytes = layer_.rowBytes();
        whiteLevel = layer_.maxValue();
        if (layer_.isTextureImage()) {
            valid = true;
            return;
        }
        std::uint8_t *base = layer_.imageData();
        if (dataRect.hasPixels()) {
            const Rect image = layer_.imageRect();
            if (!base)
                throw Exception("LayerWrapper", "image without pixel data");
            if (bytesPerChannel != 1 && bytesPerChannel != 2 && bytesPerChannel != 4)
                throw Exception("LayerWrapper", "unsupported bytes per channel");
            // Kernels are chosen by the depth and step by the pixel size: a 32-bit depth
            // over one byte per channel would run float code over 4-byte pixels.
            if (bitDepth != 8 * bytesPerChannel)
                throw Exception("LayerWrapper", "bit depth does not match the bytes per channel");
            const std::int64_t rowMin = checkedMul(image.width(), pixelBytes);
            if (rowBytes == 0 || (rowBytes < 0 ? -rowBytes : rowBytes) < rowMin)
                throw Exception("LayerWrapper", "row bytes smaller than a row of pixels");
            if (!image.contains(dataRect))
                throw Exception("LayerWrapper", "data rectangle outside the image");
            data = base + (std::int64_t(dataRect.y0) - image.y0) * rowBytes +
                   (std::int64_t(dataRect.x0) - image.x0) * pixelBytes;
        } else {
            data = base;
        }
        valid = data != nullptr;
    }

    HostLayer layer_;
};

template <class Bridge> class MemoryWrapper final : public MemoryImplement {
public:
    explicit MemoryWrapper(Bridge *bridge) : buffer_(bridge) {}
    void *data() override { return buffer_.data(); }
    std::size_t size() const override { return buffer_.size(); }
    void free() override { buffer_.free(); }
    void allocate(std::size_t size) override { buffer_.allocate(size); }

private:
    typename Bridge::BufferType buffer_;
};

// The layer and memory factories both wrappers share.
template <class Bridge> class HostWrapperBase : public Host {
public:
    explicit HostWrapperBase(Bridge *bridge) : bridge_(bridge) {}
    Bridge *bridge() const { return bridge_; }

    LayerImplement *newLayer() override { return new LayerWrapper<Bridge>(this, bridge_); }
    LayerImplement *newLayerFrom(const HostLayerBase *hostLayer) override {
        if (!hostLayer)
            return newLayer();
        auto *layer = dynamic_cast<const typename Bridge::LayerType *>(hostLayer);
        if (!layer)
            throw Exception("HostWrapper", "layer of another host");
        return new LayerWrapper<Bridge>(this, bridge_, layer);
    }
    MemoryImplement *newMemory() override { return new MemoryWrapper<Bridge>(bridge_); }

protected:
    Bridge *bridge_;
};

// The host as rendering sees it.
template <class Bridge> class HostWrapper final : public HostWrapperBase<Bridge> {
public:
    using HostWrapperBase<Bridge>::HostWrapperBase;
    RenderStats *renderStats() override { return this->bridge_->renderStats(); }
    void runParallel(ParallelFunction fn, void *data, int threads) override {
        this->bridge_->runOnThreads(fn, data, threads);
    }
    int threadCount() override { return this->bridge_->threadCount(); }
    void setThreadCount(int count) override { this->bridge_->setThreadCount(count); }
    int coreCount() override { return this->bridge_->coreCount(); }
    void checkCancel(std::uintptr_t context) override { this->bridge_->checkCancelled(context); }
    void progress(std::uintptr_t context, std::int64_t done, std::int64_t total) override {
        this->bridge_->progress(context, done, total);
    }
};

// The host as planning passes see it: layers and memory, but nothing may render.
template <class Bridge> class ConstHostWrapper final : public HostWrapperBase<Bridge> {
public:
    using HostWrapperBase<Bridge>::HostWrapperBase;
    RenderStats *renderStats() override { throw Exception("ConstHostWrapper", "unimplemented"); }
    void runParallel(ParallelFunction, void *, int) override {}
    int threadCount() override { return 0; }
    void setThreadCount(int) override {}
    int coreCount() override { return 0; }
    void checkCancel(std::uintptr_t) override {}
    void progress(std::uintptr_t, std::int64_t, std::int64_t) override {}
};

} // namespace Vek::IP
