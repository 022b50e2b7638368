#pragma once

#include <cstdint>
#include <optional>

#include "core/FormatList.h"
#include "core/SampleType.h"

namespace Vek::IP {

// What the samples of an image are and how they are laid out.
//   type: a SampleType code: 0 u8, 1 s8, 2 u16, 3 s16 (white below 32768), 4 half float, 5 float.
//   order: four 2-bit source indices, o0*64 + o1*16 + o2*4 + o3; 27 is the identity.
//   flags: bit 1 (value 2) = rows stored bottom row first.
//   max: white level for types 2 and 3, else 0.
struct PixelFormat {
    std::int64_t channels = 4;
    float scale = 1.0f;
    std::int32_t type = 0;
    std::uint8_t order = 27;
    std::uint32_t flags = 2;
    std::int32_t max = 0;

    static constexpr std::uint32_t kBottomUp = 2;

    // Bytes per channel of a sample type index (1, 1, 2, 2, 2, 4); 0 for any other index.
    static constexpr int sampleBytes(std::int32_t type) {
        constexpr int sizes[] = {1, 1, 2, 2, 2, 4};
        return type >= 0 && type < 6 ? sizes[type] : 0;
    }
    void copy(const PixelFormat &from) { *this = from; }

    friend bool operator==(const PixelFormat &, const PixelFormat &) = default;
};

// The three values a per-format operation switches on.
struct LayerFormatKey {
    int bitDepth = 0;
    int whiteLevel = 0;
    int redPosition = 0;
};

// Which of the fifteen instances runs for a key; none for a depth other than 8, 16 or 32.
std::optional<FormatSuffix> selectFormat(const LayerFormatKey &key);

} // namespace Vek::IP
