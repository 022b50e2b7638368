/*
 * Implements host layers, buffers, threading and cancellation in plain process memory. A TestImage
 * owns one aligned allocation that layers share through a shared_ptr, and owned_ tells a layer
 * that allocated its image from one that merely views it. Layers and buffers hold a raw pointer to
 * their TestHostBridge for default styles, injected failures and counters, so the bridge must stay
 * alive while they are in use. TestClip fills its source layers once, copies one into a fresh
 * layer on fetch, and overwrites that copy on release.
 */
#include "support/TestHost.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/Exception.h"
#include "core/SizeMath.h"

namespace Vek::Test {

using Vek::IP::checkedAdd;
using Vek::IP::checkedMul;
using Vek::IP::checkedSize;

TestImage::TestImage(const Rect &r, int d, const LayerStyle &s) : rect(r), depth(d), style(s) {
    bytesPerChannel = style.bytesPerChannel.value_or(d == 32 ? 4 : d == 16 ? 2 : 1);
    // Textures and empty rects keep null storage and origin and a zero rowBytes, so code that
    // touches pixels has to test for them first.
    if (style.texture || !rect.hasPixels())
        return;
    const std::int64_t pixelBytes = bytesPerChannel * 4;
    const std::int64_t row = checkedAdd(checkedMul(rect.width(), pixelBytes), style.rowPadding);
    const std::int64_t bytes = checkedMul(row, rect.height());
    // aligned_alloc wants a size that is a multiple of the alignment. A 7 by 4 image at 4 bytes
    // per pixel without padding needs 112 bytes and gets 128.
    size = checkedSize(checkedAdd(bytes, 63) & ~std::int64_t(63));
    storage = static_cast<std::uint8_t *>(std::aligned_alloc(64, size));
    if (!storage)
        throw std::bad_alloc();
    if (style.filled)
        std::memset(storage, style.fill, size);
    rowBytes = style.negativeStride ? -row : row;
    // With negative stride, origin is the start of the last stored row. For 4 rows of 28 bytes it
    // is storage + 84 with rowBytes -28, so the fourth row lands exactly on storage.
    origin = style.negativeStride ? storage + (rect.height() - 1) * row : storage;
}

TestImage::~TestImage() {
    std::free(storage);
}

void TestHostLayer::allocateRect(const Rect &rect, int depth) {
    allocateRect(rect, depth, bridge_->newLayerStyle);
}

void TestHostLayer::allocateRect(const Rect &rect, int depth, const LayerStyle &style) {
    if (bridge_->releaseBeforeAllocate) {
        releaseOwned();
        image_.reset();
        // The rects are emptied along with the image, so an allocation that throws below leaves an
        // empty layer and not bounds without pixels.
        dataRect = bounds = Rect{0, 0, 0, 0};
    }
    std::shared_ptr<TestImage> fresh;
    // An empty rect uses up no injected failure and adds nothing to imageAllocations; the layer
    // just takes the rect without an image.
    if (rect.hasPixels()) {
        if (bridge_->failAllocations.load() > 0) {
            --bridge_->failAllocations;
            throw std::bad_alloc();
        }
        fresh = std::make_shared<TestImage>(rect, depth, style);
    }
    // Only once the new image exists does the old one go: a failed allocation leaves the
    // layer as it was.
    releaseOwned();
    image_ = std::move(fresh);
    owned_ = image_ != nullptr;
    dataRect = bounds = rect;
    if (image_)
        ++bridge_->imageAllocations;
}

void TestHostLayer::allocateLikeRect(const TestHostLayer &other, const Rect &rect) {
    // The style is copied because other may be this very layer, whose image can be destroyed
    // before the new one is built from that style.
    const LayerStyle style = other.image_ ? other.image_->style : bridge_->newLayerStyle;
    allocateRect(rect, other.image_ ? other.image_->depth : 8, style);
}

// Builds the resized image in a temporary layer, so a throw leaves this layer unchanged even when
// the bridge releases before allocating. Pixels in both rects are carried over; newly exposed ones
// keep the style's initial fill.
void TestHostLayer::setBounds(const Rect &rect) {
    TestHostLayer fresh(bridge_);
    fresh.allocateRect(rect, depth(), image_ ? image_->style : bridge_->newLayerStyle);
    if (image_)
        fresh.copyOverlap(*this);
    releaseOwned();
    image_ = std::move(fresh.image_);
    owned_ = fresh.owned_;
    fresh.owned_ = false;
    dataRect = bounds = rect;
}

void TestHostLayer::viewOf(const TestHostLayer &other, const Rect &rect) {
    releaseOwned();
    image_ = other.image_;
    owned_ = false;
    Rect clip = Rect::intersect(other.dataRect, rect);
    // Disjoint rects can intersect to an inverted one: x0 20 with x1 10 becomes x1 20, a zero
    // width rather than a negative one.
    if (clip.x1 < clip.x0)
        clip.x1 = clip.x0;
    if (clip.y1 < clip.y0)
        clip.y1 = clip.y0;
    dataRect = clip;
    bounds = other.bounds;
}

// Drops only this layer's reference, so views of the same image keep its memory alive. A view is
// left as it is, and dataRect and bounds are not touched; callers set those themselves.
void TestHostLayer::releaseOwned() {
    if (owned_) {
        image_.reset();
        owned_ = false;
    }
}

void TestHostLayer::copyOverlap(const TestHostLayer &other) {
    if (!image_ || !other.image_ || image_->style.texture || other.image_->style.texture)
        return;
    if (image_->bytesPerChannel != other.image_->bytesPerChannel)
        throw Vek::Exception("TestHostLayer::copyOverlap", "pixel sizes differ");
    const Rect o = Rect::intersect(dataRect, other.dataRect);
    if (!o.hasPixels())
        return;
    const std::int64_t pb = image_->bytesPerChannel * 4;
    for (std::int64_t y = o.y0; y < o.y1; ++y) {
        // Offsets count from the image's rect, not dataRect, because a view's dataRect may be a
        // smaller window into the image. Signed rowBytes lets the two images differ in stride
        // direction.
        auto *d = image_->origin + (y - image_->rect.y0) * image_->rowBytes + (o.x0 - image_->rect.x0) * pb;
        auto *s = other.image_->origin + (y - other.image_->rect.y0) * other.image_->rowBytes +
                  (o.x0 - other.image_->rect.x0) * pb;
        // memmove, since a layer and its view share one image and then d equals s.
        std::memmove(d, s, o.width() * pb);
    }
}

void TestHostLayer::clearRect(const Rect &rect) {
    if (!image_ || image_->style.texture)
        return;
    // Clipping to dataRect confines a view to its own window, though the cleared bytes are shared
    // with each layer on that image.
    const Rect o = Rect::intersect(rect, dataRect);
    if (!o.hasPixels())
        return;
    const std::int64_t pb = image_->bytesPerChannel * 4;
    for (std::int64_t y = o.y0; y < o.y1; ++y)
        std::memset(image_->origin + (y - image_->rect.y0) * image_->rowBytes + (o.x0 - image_->rect.x0) * pb, 0,
                    o.width() * pb);
}

void TestHostLayer::renderScale(float &x, float &y) const {
    x = bridge_->renderScaleX();
    y = bridge_->renderScaleY();
}

int TestHostLayer::maxValue() const {
    if (image_ && image_->style.whiteLevel)
        return *image_->style.whiteLevel;
    return depth() == 8 ? 255 : 1;
}

bool TestHostLayer::channelOrder(unsigned order[4]) const {
    // On false the caller's order array is left unwritten.
    if (!image_ || !image_->style.order)
        return false;
    for (int i = 0; i < 4; ++i)
        order[i] = (*image_->style.order)[i];
    return true;
}

bool TestHostLayer::texture(unsigned &id, float &left, float &right, float &bottom, float &top) const {
    if (!isTextureImage() || !image_->style.textureCoordinates) {
        id = 0;
        left = right = bottom = top = 0;
        return false;
    }
    id = textureId();
    const Rect &r = image_->rect;
    const std::array<float, 4> c =
        image_->style.coordinates.value_or(std::array<float, 4>{0, float(r.x1 - r.x0), 0, float(r.y1 - r.y0)});
    left = c[0], right = c[1], bottom = c[2], top = c[3];
    // The swap also applies to explicit coordinates. By default a 7 by 4 bottom-up texture reports
    // bottom 4 and top 0.
    if (isBottomUp())
        std::swap(bottom, top);
    return true;
}

void TestHostBuffer::allocate(std::size_t size) {
    // The old block goes first, so a failed allocation leaves the buffer empty.
    free();
    // Keeps the rounding below from wrapping around to a tiny size.
    if (size > SIZE_MAX - 127)
        throw std::bad_alloc();
    const std::size_t rounded = (size + 63) & ~std::size_t(63);
    // A request for 0 bytes still gets a 64-byte block, so data() is non-null, while size_ records
    // the size asked for.
    data_ = std::aligned_alloc(64, rounded ? rounded : 64);
    if (!data_)
        throw std::bad_alloc();
    size_ = size;
    ++bridge_->bufferAllocations;
}

void TestHostBuffer::free() {
    std::free(data_);
    // Cleared because allocate and the destructor both call free, possibly on a buffer already
    // freed.
    data_ = nullptr;
    size_ = 0;
}

TestHostBridge::TestHostBridge(int cores) : pool_(cores), cores_(cores) {}

void TestHostBridge::runOnThreads(Vek::IP::ParallelFunction fn, void *data, int count) {
    pool_.run(fn, data, count ? count : threadCount());
}

void TestHostBridge::checkCancelled(std::uintptr_t context) {
    if (cancelled_.load())
        throw Vek::Interrupted();
}

void TestHostBridge::progress(std::uintptr_t context, std::int64_t done, std::int64_t total) {
    // Checked before recording, so a band that arrives after the cancel adds no report.
    if (cancelled_.load())
        throw Vek::Interrupted();
    if (context != 0)
        return;
    const std::int64_t k = ++progressCalls_;
    {
        std::lock_guard lock(reportMutex_);
        reports_.push_back({done, total});
    }
    // k counts from 1 and the triggering report is already stored: with cancelAt_ 3, three reports
    // are kept and the third call throws below. Zero turns this off.
    if (cancelAt_ > 0 && k >= cancelAt_)
        cancelled_.store(true);
    if (cancelled_.load())
        throw Vek::Interrupted();
}

std::vector<ProgressReport> TestHostBridge::reports() const {
    std::lock_guard lock(reportMutex_);
    return reports_;
}

std::shared_ptr<Vek::IP::Layer> TestHost::makeLayer(const Rect &rect, int depth, const LayerStyle &style) {
    // source dies on return, so the pixels last only as long as some layer still shares its image.
    TestHostLayer source(&bridge);
    source.allocateRect(rect, depth, style);
    return std::make_shared<Vek::IP::Layer>(host, &source);
}

// Starts with every frame unfetched, as null entries in frames_. A rect with pixels needs a
// non-texture style, because the fill writes through imageData.
TestClip::TestClip(TestHostBridge &bridge, std::size_t frames, const Rect &rect, int depth, const LayerStyle &style)
    : bridge_(&bridge), frames_(frames), fetches_(frames, 0), releases_(frames, 0) {
    for (std::size_t f = 0; f < frames; ++f) {
        auto layer = std::make_unique<TestHostLayer>(bridge_);
        layer->allocateRect(rect, depth, style);
        const std::int64_t pixelBytes = layer->bytesPerChannel() * 4;
        for (std::int64_t y = rect.y0; y < rect.y1; ++y) {
            std::uint8_t *row = layer->imageData() + (y - rect.y0) * layer->rowBytes();
            for (std::int64_t x = rect.x0; x < rect.x1; ++x)
                for (int b = 0; b < pixelBytes; ++b)
                    row[(x - rect.x0) * pixelBytes + b] = pattern(f, x, y, b);
        }
        sources_.push_back(std::move(layer));
    }
}

// Sums in unsigned arithmetic and keeps the low 8 bits, so negative coordinates wrap predictably.
// Frame 1, x 3, y 2, byte 1 gives 53 + 21 + 26 + 3 + 1 = 104.
std::uint8_t TestClip::pattern(std::size_t frame, std::int64_t x, std::int64_t y, int byte) {
    return static_cast<std::uint8_t>(frame * 53 + std::uint64_t(x) * 7 + std::uint64_t(y) * 13 + unsigned(byte) * 3 +
                                     1);
}

// Null unless the frame is currently held; the pointer is valid until that position is released.
const Vek::IP::HostLayerBase *TestClip::frame(std::size_t position) const {
    return frames_.at(position).get();
}

void TestClip::fetch(std::size_t position) {
    if (position >= frames_.size())
        throw std::out_of_range("TestClip::fetch: position outside the list");
    // A held frame returns before failPosition is looked at and is not counted again.
    if (frames_[position])
        return;
    if (failPosition && *failPosition == position)
        throw std::invalid_argument("Invalid layer");
    ++fetches_[position];
    const TestHostLayer &src = *sources_[position];
    auto fresh = std::make_unique<TestHostLayer>(bridge_);
    fresh->allocateLikeRect(src, src.dataRect);
    fresh->copyOverlap(src);
    // Stored last, so a throw while allocating leaves the position unheld, although the fetch has
    // been counted.
    frames_[position] = std::move(fresh);
}

void TestClip::release(std::size_t position) {
    if (!frames_.at(position))
        return;
    ++releases_[position];
    const auto &image = frames_[position]->image();
    // Works from storage and size rather than origin, which covers row padding and either stride
    // direction.
    if (image && image->storage)
        std::memset(image->storage, kReleasedByte, image->size);
    frames_[position].reset();
}

int TestClip::totalFetches() const {
    int n = 0;
    for (int f : fetches_)
        n += f;
    return n;
}

std::size_t TestClip::held() const {
    std::size_t n = 0;
    for (const auto &f : frames_)
        n += f ? 1 : 0;
    return n;
}

} // namespace Vek::Test
