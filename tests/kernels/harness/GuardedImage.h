#pragma once

#include <cstdint>
#include <vector>

#include "core/FormatList.h"
#include "core/ImageRef.h"

namespace Vek::Test {

struct ImageLayout {
    IP::Rect bounds;
    int pixelBytes = 4;
    std::int64_t padding = 0;    // bytes after each row's pixels (not after the last row)
    bool negativeStride = false; // rows stored bottom row first
    int misalign = -1;           // base address mod 16; -1: the data ends (or starts) right at the guard
};

// An image whose memory is fenced by inaccessible pages: the page after its highest byte
// (positive stride) or before its lowest byte (negative stride) is the nearest one, so a
// read or write one byte past the image faults. Bytes between the fence and the data that a
// chosen misalignment leaves over are poisoned under AddressSanitizer.
class GuardedImage {
public:
    explicit GuardedImage(const ImageLayout &layout);
    ~GuardedImage();
    GuardedImage(const GuardedImage &) = delete;
    GuardedImage &operator=(const GuardedImage &) = delete;

    IP::ImageRef ref() const { return ref_; }
    const ImageLayout &layout() const { return layout_; }
    bool contains(std::int64_t x, std::int64_t y) const;
    std::uint8_t *pixel(std::int64_t x, std::int64_t y) const;

    // Every byte between the two fences, the image's pixels, its row padding and the slack.
    std::uint8_t *regionBegin() const { return regionBegin_; }
    std::size_t regionSize() const { return regionSize_; }
    std::vector<std::uint8_t> snapshot() const;
    void fill(std::uint8_t byte);

private:
    void poisonSlack(bool poison) const;
    friend class RegionAccess;

    ImageLayout layout_;
    IP::ImageRef ref_;
    std::uint8_t *mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::uint8_t *regionBegin_ = nullptr;
    std::size_t regionSize_ = 0;
    std::uint8_t *dataBegin_ = nullptr; // lowest byte of the pixels
    std::size_t dataSize_ = 0;
};

// Makes a guarded image's slack readable for its lifetime (for canary checks).
class RegionAccess {
public:
    explicit RegionAccess(const GuardedImage &image) : image_(image) { image_.poisonSlack(false); }
    ~RegionAccess() { image_.poisonSlack(true); }

private:
    const GuardedImage &image_;
};

} // namespace Vek::Test
