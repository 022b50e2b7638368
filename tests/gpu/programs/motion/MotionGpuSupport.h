#pragma once

// A GPU context on the machine's OpenCL (PoCL) for the motion kernels' tests, with images or
// with buffers only, and the few driver steps the tests need: device memory over a layer's
// pixels in the layout the context's pixel conversion gives, one-channel planes, runs and
// read-backs.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/GpuTypes.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/Layer.h"
#include "graph/LayerFormat.h"

namespace Vek::Test {

class PlaneGpuHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

class ClContext {
public:
    explicit ClContext(bool images) : ctx(std::make_shared<Vek::IP::GPGPUContext>()) {
        ctx->host = &gpuHost;
        ctx->driver = &Vek::GPGPU::openCLDriver();
        ctx->conversionAllowed = true;
        ctx->driverContext = ctx->driver->createContext(&gpuHost, nullptr, nullptr, nullptr, 0,
                                                        images ? "config=test" : "config=test image=0");
    }
    ~ClContext() {
        for (void *m : memory_)
            d().freeMemory(&gpuHost, dc(), m);
    }

    const Driver &d() const { return *ctx->driver; }
    void *dc() const { return ctx->driverContext; }

    // The layer's pixel format with its 16-bit samples as integers of its white level.
    static Vek::IP::PixelFormat formatOf(const Vek::IP::Layer &layer) {
        Vek::IP::PixelFormat f = Vek::IP::pixelFormatOf(layer);
        if (layer.bitDepth() == 16) {
            f.type = layer.whiteLevel() < 32768 ? 3 : 2;
            f.max = layer.whiteLevel();
        }
        return f;
    }

    // Device memory reading the layer's pixels (the layer must outlive it).
    void *memoryOf(Vek::IP::Layer &layer) {
        const Vek::IP::PixelFormat f = ctx->layerFormat(formatOf(layer));
        return keep(d().createHostMemory(&gpuHost, dc(), layer.dataRect(), f, layer.data(), layer.rowBytes()));
    }
    // A one-channel plane of the sample type, or a four-float image.
    void *plane(const Vek::IP::Rect &rect, int type) {
        Vek::IP::PixelFormat f;
        f.channels = 1;
        f.type = type;
        return keep(d().createSharedMemory(&gpuHost, dc(), rect, f, nullptr, Vek::GPGPU::SourceKind::ClBuffer,
                                           Vek::GPGPU::AccessMode::ReadWrite));
    }
    void *floatImage(const Vek::IP::Rect &rect) {
        Vek::IP::PixelFormat f;
        f.type = 5;
        return keep(d().createImage(&gpuHost, dc(), rect, f, Vek::GPGPU::AccessMode::ReadWrite));
    }

    // The samples of a memory object row by row (channels per pixel), once the device is
    // done; the object then lives on the host.
    template <class T> std::vector<T> read(void *memory, int channels = 1) {
        d().upload(&gpuHost, dc(), memory, Vek::GPGPU::UseCode::BackToHost);
        const auto *m = static_cast<const Vek::GPGPU::DriverMemoryHead *>(memory);
        const std::int64_t w = m->rect.width() * channels, h = m->rect.height();
        std::vector<T> out(std::size_t(w * h));
        for (std::int64_t y = 0; y < h; ++y)
            std::memcpy(&out[std::size_t(y * w)], static_cast<const std::uint8_t *>(m->pixels) + y * m->rowBytes,
                        std::size_t(w) * sizeof(T));
        return out;
    }

    PlaneGpuHost gpuHost;
    std::shared_ptr<Vek::IP::GPGPUContext> ctx;

private:
    void *keep(void *m) {
        memory_.push_back(m);
        return m;
    }
    std::vector<void *> memory_;
};

} // namespace Vek::Test
