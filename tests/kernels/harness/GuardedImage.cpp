/*
 * Places an image between two inaccessible pages so that a stray access faults. Rows running down
 * in memory end at the upper fence, and those with a negative stride start at the lower one. The
 * slack left by alignment and page rounding is poisoned under AddressSanitizer.
 */
#include "kernels/harness/GuardedImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace Vek::Test {

namespace {
std::size_t pageSize() {
    return std::size_t(sysconf(_SC_PAGESIZE));
}
std::size_t roundUp(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}
} // namespace

GuardedImage::GuardedImage(const ImageLayout &layout) : layout_(layout) {
    const IP::Rect &b = layout.bounds;
    const std::int64_t width = b.x1 > b.x0 ? std::int64_t(b.x1) - b.x0 : 0;
    const std::int64_t height = b.y1 > b.y0 ? std::int64_t(b.y1) - b.y0 : 0;
    const std::int64_t rowBytes = width * layout.pixelBytes;
    const std::int64_t stride = rowBytes + layout.padding;
    // The last row carries no padding: 5x2 pixels of 4 bytes with padding 12 take 32 + 20 = 52
    // bytes.
    dataSize_ = (width && height) ? std::size_t((height - 1) * stride + rowBytes) : 0;

    const std::size_t page = pageSize();
    // The extra 16 bytes leave room for the alignment slack, at most 15, and give an empty image a
    // page too.
    const std::size_t region = roundUp(dataSize_ + 16, page);
    mappingSize_ = region + 2 * page;
    void *m = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    mapping_ = static_cast<std::uint8_t *>(m);
    mprotect(mapping_, page, PROT_NONE);
    mprotect(mapping_ + page + region, page, PROT_NONE);
    std::uint8_t *low = mapping_ + page;
    std::uint8_t *high = low + region;

    const std::size_t lastRowOffset = height > 0 ? std::size_t((height - 1) * stride) : 0;
    if (!layout.negativeStride) {
        // Data ends at the upper fence, less the slack a chosen misalignment needs.
        std::size_t slack = 0;
        // For 52 bytes and misalign 5 the slack is 7: the data starts 59 bytes below the page
        // boundary, which is 5 modulo 16.
        if (layout.misalign >= 0)
            slack = std::size_t((16 - (dataSize_ + layout.misalign) % 16) % 16);
        dataBegin_ = high - slack - dataSize_;
        ref_.base = dataBegin_;
        ref_.rowStride = stride;
    } else {
        // Here misalign applies to the base, the last row in memory. Adding 16 * 64 keeps the
        // difference from going negative.
        std::size_t slack = 0;
        if (layout.misalign >= 0)
            slack = std::size_t((layout.misalign + 16 * 64 - lastRowOffset % 16) % 16);
        dataBegin_ = low + slack;
        ref_.base = dataBegin_ + lastRowOffset;
        ref_.rowStride = -stride;
    }
    ref_.bounds = b;
    regionBegin_ = low;
    regionSize_ = region;
    poisonSlack(true);
}

GuardedImage::~GuardedImage() {
    // Unpoison before unmapping, or a later mapping at these addresses would inherit the poison.
    poisonSlack(false);
    munmap(mapping_, mappingSize_);
}

void GuardedImage::poisonSlack(bool poison) const {
#if defined(__SANITIZE_ADDRESS__)
    std::uint8_t *end = regionBegin_ + regionSize_;
    if (poison) {
        // Padding between rows stays accessible.
        ASAN_POISON_MEMORY_REGION(regionBegin_, std::size_t(dataBegin_ - regionBegin_));
        ASAN_POISON_MEMORY_REGION(dataBegin_ + dataSize_, std::size_t(end - (dataBegin_ + dataSize_)));
    } else {
        ASAN_UNPOISON_MEMORY_REGION(regionBegin_, regionSize_);
    }
#else
    (void)poison;
#endif
}

bool GuardedImage::contains(std::int64_t x, std::int64_t y) const {
    const IP::Rect &b = layout_.bounds;
    return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1;
}

// Does no bounds check.
std::uint8_t *GuardedImage::pixel(std::int64_t x, std::int64_t y) const {
    return ref_.base + (y - layout_.bounds.y0) * ref_.rowStride + (x - layout_.bounds.x0) * layout_.pixelBytes;
}

// Includes slack and padding, so stray writes there show up.
std::vector<std::uint8_t> GuardedImage::snapshot() const {
    RegionAccess access(*this);
    return std::vector<std::uint8_t>(regionBegin_, regionBegin_ + regionSize_);
}

void GuardedImage::fill(std::uint8_t byte) {
    RegionAccess access(*this);
    std::memset(regionBegin_, byte, regionSize_);
}

} // namespace Vek::Test
