#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "effect/FrameRequest.h"
#include "fxplug/Images.h"
#include "graph/HostFrameList.h"
#include "host/fxplug/HostBuffer.h"
#include "host/fxplug/Layer.h"

namespace Vek::Host::Param {
class Parameters;
}

namespace Vek::Host::FxPlug {

class Host;

// A neighbour frame fetched as a bitmap (directly, or read back from a texture).
struct BitmapFrame {
    explicit BitmapFrame(Host *host) : host(host), memory(host) {}
    bool fetch(std::uint32_t parameterId, double time);
    void reset();

    Host *host;
    std::shared_ptr<Fx::FxBitmap> image;
    HostBuffer memory;
    bool ok = true;
};

// A neighbour frame fetched as a texture.
struct TextureFrame {
    explicit TextureFrame(Host *host) : host(host) {}
    bool fetch(std::uint32_t parameterId, double time);
    void reset();

    Host *host;
    std::shared_ptr<Fx::FxTexture> texture;
    bool ok = true;
};

// The neighbour frames of one render, fetched from the host when first needed.
class HostFrameList final : public Vek::IP::HostFrameList {
public:
    HostFrameList(Host *host, std::size_t count, Layer *outputLayer);
    ~HostFrameList() override;

    // The store the fetches resolve image parameters through.
    void bindParameters(Vek::Host::Param::Parameters *parameters) { parameters_ = parameters; }

    std::size_t size() const override { return layers_.size(); }
    const Vek::IP::HostLayerBase *frame(std::size_t position) const override;
    void fetch(std::size_t position) override;
    void release(std::size_t position) override;

    void fetch(Host *host, Vek::Host::Param::Parameters &parameters, std::size_t index);
    // The host parameter id of input n: 0 for the effect's own input.
    static std::uint32_t inputParameterId(Vek::Host::Param::Parameters &parameters, std::uint64_t n);

    // The layers by position, null until fetched (what the effect's render receives).
    Layer **layerArray() { return rawLayers_.data(); }
    bool textureMode() const { return textureMode_; }
    const BitmapFrame *bitmapFrame(std::size_t i) const { return i < bitmaps_.size() ? bitmaps_[i].get() : nullptr; }
    const TextureFrame *textureFrame(std::size_t i) const {
        return i < textures_.size() ? textures_[i].get() : nullptr;
    }

    std::vector<FrameRequest> requests;

private:
    bool wantsTextures() const;
    void check(std::size_t position) const;

    Host *host_;
    Layer *output_;
    Vek::Host::Param::Parameters *parameters_ = nullptr;
    bool textureMode_;
    std::vector<std::unique_ptr<BitmapFrame>> bitmaps_;
    std::vector<std::unique_ptr<TextureFrame>> textures_;
    std::vector<std::unique_ptr<Layer>> layers_;
    std::vector<Layer *> rawLayers_;
};

} // namespace Vek::Host::FxPlug
