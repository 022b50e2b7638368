/*
 * Fetches the frames of other times or clips that a render asks for, one position at a time.
 * Callers fill requests and bind a parameter store; fetch then resolves a request to a parameter
 * id and a time, gets a texture or a bitmap from the host and puts a Layer over it. Where the host
 * has no usable bitmaps of other times, a bitmap frame is read back from a texture. Layers only
 * borrow the images, so release and the destructor drop a layer before the frame under it.
 */
#include "host/fxplug/HostFrameList.h"

#include <limits>
#include <new>
#include <stdexcept>

#include "effect/Parameters.h"
#include "host/fxplug/Host.h"
#include "host/fxplug/Parameters.h"

namespace Vek::Host::FxPlug {

namespace P = Vek::Host::Param;

namespace {

// A frame of another time into `frame`: a clip parameter's (parameterId not 0) through the
// parameter retrieval API, the input's own through the temporal image API. Whatever the
// host handed over is dropped unless the call succeeded with a frame.
template <class Frame, class FromParameter, class FromInput>
bool fetchFrame(Host *host, std::uint32_t parameterId, Frame &frame, FromParameter fromParameter, FromInput fromInput) {
    bool answer = false;
    if (parameterId != 0) {
        auto *api = Fx::apiFor<Fx::FxParameterRetrievalAPI>(host->apiManager);
        if (api)
            answer = fromParameter(*api);
    } else {
        auto *api = Fx::apiFor<Fx::FxTemporalImageAPI>(host->apiManager);
        if (api)
            answer = fromInput(*api);
    }
    const bool ok = answer && frame;
    if (!ok)
        frame.reset();
    return ok;
}

} // namespace

bool TextureFrame::fetch(std::uint32_t parameterId, double time) {
    texture.reset();
    ok = fetchFrame(
        host, parameterId, texture,
        [&](Fx::FxParameterRetrievalAPI &api) {
            return api.getTexture(&texture, nullptr, nullptr, host->renderInfo, parameterId, time);
        },
        [&](Fx::FxTemporalImageAPI &api) { return api.getInputTexture(&texture, host->renderInfo, time); });
    return ok;
}

void TextureFrame::reset() {
    texture.reset();
    ok = true;
}

namespace {

// The memory layout of a read-back frame: that of the render's own bitmaps, so that the
// frame meets the input in one pixel format.
std::uint32_t memoryLayout(Host *host, const Fx::FxImageInfo &frame) {
    const Layer probe(host);
    const Fx::FxImageInfo render = host->currentInput && host->currentInput->imageType() == Fx::kFxImageType_Bitmap
                                       ? host->currentInput->imageInfo()
                                       : host->imageInfo;
    const std::uint32_t wanted = probe.pixelLayout(render, false);
    if (wanted != Fx::kFxPixelLayout_RGBA && wanted != Fx::kFxPixelLayout_ARGB)
        return frame.depth == 32 ? Fx::kFxPixelLayout_RGBA : Fx::kFxPixelLayout_ARGB;
    return wanted;
}

// The layout code for the frame's record under which the layout rule reports `wanted`.
std::uint32_t recordLayout(Host *host, const Fx::FxImageInfo &frame, std::uint32_t wanted) {
    const Layer probe(host);
    // Runs the layout rule backwards by trial: first the wanted code, then the one that differs in
    // the bit of value 2. At 8 bits and format 1, ARGB passes the rule unchanged, so the first try
    // returns it.
    for (const std::uint32_t L : {wanted, wanted ^ 2u}) {
        Fx::FxImageInfo r = frame;
        r.pixelLayout = L;
        if (probe.pixelLayout(r, false) == wanted)
            return L;
    }
    return wanted;
}

} // namespace

bool BitmapFrame::fetch(std::uint32_t parameterId, double time) {
    image.reset();
    if (host->supportsTemporalBitmaps() && host->temporalBitmapsUsable) {
        ok = fetchFrame(
            host, parameterId, image,
            [&](Fx::FxParameterRetrievalAPI &api) {
                return api.getBitmap(&image, nullptr, nullptr, host->renderInfo, parameterId, time);
            },
            [&](Fx::FxTemporalImageAPI &api) { return api.getInputBitmap(&image, host->renderInfo, time); });
        return ok;
    }
    // A host without bitmaps of other times hands out textures: the frame is read back
    // from one.
    TextureFrame texture(host);
    ok = false;
    if (!texture.fetch(parameterId, time))
        return ok;
    Fx::FxImageInfo record = texture.texture->imageInfo();
    // Must precede recordLayout: for format 2 the rule turns ARGB into RGBA, so the trial would be
    // made for a format this bitmap does not have.
    record.format = 1;
    // A 16-bit texture is read back at 32 bits per channel, and the row size follows: 100 pixels
    // need 1600 bytes, not the 832 of a 16-bit row.
    if (record.depth == 16)
        record.depth = 32;
    const std::uint32_t layout = memoryLayout(host, record);
    record.pixelLayout = recordLayout(host, record, layout);
    if (record.depth != 8 && record.depth != 32) {
        host->noteUnreadableTextureFrame();
        return ok;
    }
    const std::size_t row = bitmapRowBytes(record.width, record.depth);
    if (record.height != 0 && row > std::numeric_limits<std::size_t>::max() / record.height)
        throw std::bad_alloc();
    memory.allocate(row * record.height);
    // The bitmap is laid over memory, so the buffer has to outlive it; the failure path below and
    // reset() drop the image first for that reason.
    image = Fx::FxBitmap::initWithInfo(record, row, memory.address);
    if (!image)
        return ok;
    // Takes the true memory order, since the record's code may be another one that the rule merely
    // maps to it.
    ok = host->readTextureIntoBitmap(*texture.texture, *image, layout);
    if (!ok) {
        image.reset();
        memory.free();
        host->noteUnreadableTextureFrame();
    }
    return ok;
}

void BitmapFrame::reset() {
    image.reset();
    memory.free();
    ok = false;
}

// textureMode_ is computed from host_ and output_, which works because the class declares both
// before it. The null-host entries are placeholders that fetch replaces.
HostFrameList::HostFrameList(Host *host, std::size_t count, Layer *outputLayer)
    : host_(host), output_(outputLayer), textureMode_(wantsTextures()) {
    if (textureMode_) {
        textures_.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            textures_.push_back(std::make_unique<TextureFrame>(nullptr));
    } else {
        bitmaps_.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            bitmaps_.push_back(std::make_unique<BitmapFrame>(nullptr));
    }
    layers_.resize(count);
    // The array keeps this length for the list's life, so the pointer from layerArray() stays
    // valid while fetch and release change its entries.
    rawLayers_.assign(count, nullptr);
}

HostFrameList::~HostFrameList() {
    requests.clear();
    layers_.clear();
    textures_.clear();
    bitmaps_.clear();
}

bool HostFrameList::wantsTextures() const {
    return host_ && host_->usesHostTextures() && output_ && output_->image &&
           output_->image->imageType() == Fx::kFxImageType_Texture;
}

void HostFrameList::check(std::size_t position) const {
    if (position >= layers_.size())
        throw std::out_of_range("HostFrameList: frame position outside the list");
}

const Vek::IP::HostLayerBase *HostFrameList::frame(std::size_t position) const {
    check(position);
    return layers_[position].get();
}

void HostFrameList::fetch(std::size_t position) {
    if (!parameters_)
        throw std::logic_error("HostFrameList: no parameter store bound");
    fetch(host_, *parameters_, position);
}

// Does nothing when the position already has a layer. A host that delivers no frame still yields a
// layer, one without an image, so the failure is not retried until release clears the position. An
// exception on the way leaves the position unfetched.
void HostFrameList::fetch(Host *host, P::Parameters &parameters, std::size_t index) {
    check(index);
    if (layers_[index])
        return;
    if (index >= requests.size())
        throw std::out_of_range("HostFrameList: frame position without a request");
    const std::uint32_t id = inputParameterId(parameters, requests[index].input);
    const double time = host->renderInfo.time + requests[index].offset;
    std::unique_ptr<Layer> layer;
    if (wantsTextures()) {
        // The kind is asked anew on each fetch and may differ from textureMode_, so the list
        // needed here may be the one the constructor left empty.
        if (textures_.size() < layers_.size())
            textures_.resize(layers_.size());
        textures_[index] = std::make_unique<TextureFrame>(host);
        textures_[index]->fetch(id, time);
        // Fetched textures carry no context of their own.
        layer = std::make_unique<Layer>(host, textures_[index]->texture.get(), nullptr);
    } else {
        if (bitmaps_.size() < layers_.size())
            bitmaps_.resize(layers_.size());
        bitmaps_[index] = std::make_unique<BitmapFrame>(host);
        bitmaps_[index]->fetch(id, time);
        layer = std::make_unique<Layer>(host, bitmaps_[index]->image.get(), nullptr);
    }
    rawLayers_[index] = layer.get();
    layers_[index] = std::move(layer);
}

// The layer goes first because it points to the frame's image. The position can be fetched again
// afterwards.
void HostFrameList::release(std::size_t position) {
    check(position);
    rawLayers_[position] = nullptr;
    layers_[position].reset();
    if (position < bitmaps_.size() && bitmaps_[position])
        bitmaps_[position]->reset();
    if (position < textures_.size() && textures_[position])
        textures_[position]->reset();
}

// Counts image parameters only, starting from 1. With records slider, image, slider, image, input
// 2 stops at index 3 and gives hostId(3), or 4 for a store that is not the host's own. The added
// one keeps 0 free for the effect's own input; a number beyond the last image parameter throws.
std::uint32_t HostFrameList::inputParameterId(P::Parameters &parameters, std::uint64_t n) {
    if (n == 0)
        return 0;
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < parameters.records.size(); ++i) {
        if (parameters.records[i].type != P::kImageReference)
            continue;
        if (++k == n) {
            if (auto *host = dynamic_cast<Parameters *>(&parameters))
                return host->hostId(int(i));
            return std::uint32_t(i + 1);
        }
    }
    throw std::invalid_argument("Invalid layer");
}

} // namespace Vek::Host::FxPlug
