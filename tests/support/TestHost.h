#pragma once

// An in-process host for the graph's tests: 64-byte aligned layers in any of the fifteen
// formats (bottom-up and negative row strides included), host memory blocks, a persistent
// worker pool whose bands really run at once, a cancel flag and a progress recorder that
// can cancel at the k-th report.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Rect.h"
#include "graph/HostFrameList.h"
#include "graph/HostInterfaces.h"
#include "graph/HostWrappers.h"
#include "graph/Layer.h"
#include "threads/WorkerPool.h"

namespace Vek::Test {

using Vek::IP::Rect;

class TestHostBridge;

// How a new image is laid out in memory.
struct LayerStyle {
    std::optional<int> whiteLevel; // none: 255 at 8 bits, else 1, as a real host says
    std::optional<std::array<unsigned, 4>> order = std::array<unsigned, 4>{0, 1, 2, 3}; // none: cannot tell
    bool bottomUp = false;       // the image's origin is its bottom-left corner
    bool negativeStride = false; // rows are stored last row first
    int rowPadding = 0;          // extra bytes after each row
    bool premultiplied = true;
    bool texture = false;           // a GPU texture image: no pixel memory
    bool textureCoordinates = true; // the texture has coordinates in the host's drawing
    // and these (left, right, bottom, top); none: it fills a drawing of its own size
    std::optional<std::array<float, 4>> coordinates;
    unsigned textureName = 7; // the texture's OpenGL name and target
    unsigned textureTarget = 0x0DE1;
    std::uint8_t fill = 0;              // the byte every pixel of a new image starts as
    bool filled = true;                 // false: a new image holds what the allocator handed over
    std::optional<int> bytesPerChannel; // none: as the depth says (a host may claim otherwise)
};

struct TestImage {
    Rect rect;
    int depth = 8;
    int bytesPerChannel = 1;
    std::int64_t rowBytes = 0;
    LayerStyle style;
    std::uint8_t *storage = nullptr; // the allocation
    std::uint8_t *origin = nullptr;  // pixel (rect.x0, rect.y0)
    std::size_t size = 0;            // bytes at storage

    TestImage(const Rect &rect, int depth, const LayerStyle &style);
    ~TestImage();
    TestImage(const TestImage &) = delete;
    TestImage &operator=(const TestImage &) = delete;
};

class TestHostLayer : public Vek::IP::HostLayerBase {
public:
    explicit TestHostLayer(TestHostBridge *bridge) : bridge_(bridge) {}

    Rect dataRect{0, 0, 0, 0};
    Rect bounds{0, 0, 0, 0};

    void allocateRect(const Rect &rect, int depth);
    void allocateRect(const Rect &rect, int depth, const LayerStyle &style);
    void allocateLikeRect(const TestHostLayer &other, const Rect &rect);
    void setBounds(const Rect &rect);
    void viewOf(const TestHostLayer &other, const Rect &rect);
    void releaseOwned();
    void copyOverlap(const TestHostLayer &other);
    void clearRect(const Rect &rect);

    bool hasImage() const { return image_ != nullptr; }
    // Whether a frame a render is handed is a test layer that holds pixels: what a frame
    // render context over test layers takes as a usable frame.
    static bool holdsPixels(const Vek::IP::HostLayerBase *layer) {
        const auto *t = dynamic_cast<const TestHostLayer *>(layer);
        return t && t->hasImage() && t->imageData() != nullptr;
    }
    bool isTextureImage() const { return image_ && image_->style.texture; }
    std::uint8_t *imageData() const { return image_ ? image_->origin : nullptr; }
    Rect imageRect() const { return image_ ? image_->rect : Rect{0, 0, 0, 0}; }
    int depth() const { return image_ ? image_->depth : 0; }
    int bytesPerChannel() const { return image_ ? image_->bytesPerChannel : 0; }
    std::int64_t rowBytes() const { return image_ ? image_->rowBytes : 0; }
    void renderScale(float &x, float &y) const;
    bool isBottomUp() const { return image_ && image_->style.bottomUp; }
    bool isPremultiplied() const { return image_ && image_->style.premultiplied; }
    int maxValue() const;
    bool channelOrder(unsigned order[4]) const;
    unsigned textureId() const { return isTextureImage() ? image_->style.textureName : 0; }
    unsigned textureTarget() const { return isTextureImage() ? image_->style.textureTarget : 0; }
    bool texture(unsigned &id, float &left, float &right, float &bottom, float &top) const;

    const std::shared_ptr<TestImage> &image() const { return image_; }
    bool owns() const { return owned_; }

private:
    TestHostBridge *bridge_;
    std::shared_ptr<TestImage> image_;
    bool owned_ = false;
};

class TestHostBuffer {
public:
    explicit TestHostBuffer(TestHostBridge *bridge) : bridge_(bridge) {}
    ~TestHostBuffer() { free(); }
    TestHostBuffer(const TestHostBuffer &) = delete;
    TestHostBuffer &operator=(const TestHostBuffer &) = delete;

    void allocate(std::size_t size);
    void free();
    void *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    TestHostBridge *bridge_;
    void *data_ = nullptr;
    std::size_t size_ = 0;
};

// One progress report that reached the host (band context 0 only).
struct ProgressReport {
    std::int64_t done;
    std::int64_t total;
};

class TestHostBridge {
public:
    using LayerType = TestHostLayer;
    using BufferType = TestHostBuffer;

    explicit TestHostBridge(int cores = 8);

    Vek::IP::RenderStats *renderStats() { return &stats_; }
    void runOnThreads(Vek::IP::ParallelFunction fn, void *data, int count);
    int threadCount() const { return threadOverride_ ? threadOverride_ : cores_; }
    void setThreadCount(int count) { threadOverride_ = count; }
    int coreCount() const { return cores_; }
    void checkCancelled(std::uintptr_t context);
    void progress(std::uintptr_t context, std::int64_t done, std::int64_t total);

    // Test controls.
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }
    void cancelAtReport(std::int64_t k) { cancelAt_ = k; }
    std::vector<ProgressReport> reports() const;
    std::int64_t progressCalls() const { return progressCalls_.load(); }
    void setRenderScale(float x, float y) { scaleX_ = x, scaleY_ = y; }
    float renderScaleX() const { return scaleX_; }
    float renderScaleY() const { return scaleY_; }
    LayerStyle newLayerStyle; // layout of images the graph allocates
    // The next n image allocations throw std::bad_alloc.
    std::atomic<int> failAllocations{0};
    // Frees a layer's old image before allocating the new one, as some hosts do (by default
    // the new image is made first, so a failed allocation leaves the old one in place).
    bool releaseBeforeAllocate = false;
    std::atomic<std::int64_t> imageAllocations{0};
    std::atomic<std::int64_t> bufferAllocations{0};

private:
    Vek::IP::RenderStats stats_;
    Vek::Platform::WorkerPool pool_;
    int cores_;
    int threadOverride_ = 0;
    std::atomic<bool> cancelled_{false};
    std::atomic<std::int64_t> progressCalls_{0};
    std::int64_t cancelAt_ = 0;
    mutable std::mutex reportMutex_;
    std::vector<ProgressReport> reports_;
    float scaleX_ = 1.0f, scaleY_ = 1.0f;
};

// The bridge and the graph's view of it, together.
struct TestHost {
    explicit TestHost(int cores = 8) : bridge(cores), host(&bridge), planning(&bridge) {}

    // A layer that views a fresh image of the given depth and layout over rect.
    std::shared_ptr<Vek::IP::Layer> makeLayer(const Rect &rect, int depth, const LayerStyle &style = {});

    TestHostBridge bridge;
    Vek::IP::HostWrapper<TestHostBridge> host;
    Vek::IP::ConstHostWrapper<TestHostBridge> planning;
};

// An in-memory clip behind the host-frame list: frame i has pixels of its own (every byte
// a function of frame, row, column and channel). A fetch makes a fresh host image and
// copies the frame in, as a host delivers a new frame. A release overwrites every byte of
// the frame's image with kReleasedByte before letting it go: a view the graph still holds
// keeps the memory alive, so without the poison a read after release would see the frame
// intact. Counts every fetch and release per frame.
class TestClip final : public Vek::IP::HostFrameList {
public:
    TestClip(TestHostBridge &bridge, std::size_t frames, const Rect &rect, int depth = 8, const LayerStyle &style = {});

    std::size_t size() const override { return sources_.size(); }
    static constexpr std::uint8_t kReleasedByte = 0xA5;

    const Vek::IP::HostLayerBase *frame(std::size_t position) const override;
    void fetch(std::size_t position) override;
    void release(std::size_t position) override;

    // The clip's own copy of frame i (never released; usable as a stand-by layer).
    const TestHostLayer &source(std::size_t i) const { return *sources_.at(i); }
    // The value of one byte of frame i.
    static std::uint8_t pattern(std::size_t frame, std::int64_t x, std::int64_t y, int byte);
    int fetches(std::size_t i) const { return fetches_.at(i); }
    int releases(std::size_t i) const { return releases_.at(i); }
    int totalFetches() const;
    std::size_t held() const; // frames fetched and not released
    // Makes every later fetch of that position fail as a host does for an unresolvable
    // image parameter (std::invalid_argument "Invalid layer").
    std::optional<std::size_t> failPosition;

private:
    TestHostBridge *bridge_;
    std::vector<std::unique_ptr<TestHostLayer>> sources_;
    std::vector<std::unique_ptr<TestHostLayer>> frames_;
    std::vector<int> fetches_;
    std::vector<int> releases_;
};

} // namespace Vek::Test
