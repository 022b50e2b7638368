// The neighbourhood walk beyond the sweep's small bands: a band several tiles wide whose
// input starts and ends inside it, against the direct window reference on every tier, and a
// cancel from the progress sink that must leave at once and free the walk's scratch memory.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/Exception.h"
#include "kernels/KernelFamilies.h"
#include "kernels/common/Dispatch.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/ProgressRecorder.h"
#include "kernels/harness/TierScope.h"
#include "kernels/neighbourhood/BoxMean.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;
using IP::Rect;

TEST(NeighbourhoodWalk, BoxMeanAcrossTilesMatchesTheDirectReference) {
    // 600 columns: three tiles, the last one partial; the input covers a window inside the band.
    const Rect band{-7, 3, 593, 12};
    const Rect inputBounds{band.x0 + 3, band.y0 + 2, band.x1 - 5, band.y1 - 1};
    const KernelFamily &family = boxMean5Family();
    for (FormatSuffix format : {FormatSuffix::F32R1, FormatSuffix::U8R0, FormatSuffix::U16W65535R0,
                                FormatSuffix::S16W16384R2}) {
        const int pixelBytes = refFormat(format).pixelBytes;
        GuardedImage in(ImageLayout{inputBounds, pixelBytes, 0, true});
        fillRandom(in, format, 99);
        InputView view{{&in}, {format}};
        for (Tier tier : testedTiers()) {
            GuardedImage out(ImageLayout{band, pixelBytes});
            out.fill(0x5A);
            Image::Progress progress;
            {
                TierScope scope(tier);
                Kernels::boxMean5(format, out.ref(), in.ref(), band, progress);
                EXPECT_EQ(Kernels::lastTierRan(), int(tier));
            }
            int failures = 0;
            std::vector<std::uint8_t> expected(static_cast<std::size_t>(pixelBytes));
            for (std::int64_t y = band.y0; y < band.y1 && failures < 5; ++y)
                for (std::int64_t x = band.x0; x < band.x1 && failures < 5; ++x) {
                    family.referencePixel(view, x, y, {}, tierFuses(tier), format, expected.data());
                    const std::uint8_t *got = out.pixel(x, y);
                    bool same = std::memcmp(expected.data(), got, expected.size()) == 0;
                    if (!same && refFormat(format).kind == RefFormat::Float) {
                        same = true;
                        for (int c = 0; c < 4; ++c) {
                            float e, g;
                            std::memcpy(&e, expected.data() + 4 * c, 4);
                            std::memcpy(&g, got + 4 * c, 4);
                            same = same && sameFloat(e, g);
                        }
                    }
                    if (!same) {
                        ++failures;
                        ADD_FAILURE() << IP::formatSuffixName(format) << " on " << tierName(tier) << " at (" << x
                                      << ", " << y << ")";
                    }
                }
        }
    }
}

TEST(NeighbourhoodWalk, CancelLeavesAtOnce) {
    const Rect band{0, 0, 300, 70};
    GuardedImage in(ImageLayout{band, 16});
    fillRandom(in, FormatSuffix::F32R0, 5);
    for (Tier tier : testedTiers()) {
        GuardedImage out(ImageLayout{band, 16});
        ProgressRecorder progress(2);
        TierScope scope(tier);
        EXPECT_THROW(Kernels::boxMean5(FormatSuffix::F32R0, out.ref(), in.ref(), band, progress), Interrupted);
        ASSERT_EQ(progress.calls.size(), 2u);
        // Two tiles of 70 rows: reports after rows 0 and 32 of the first tile, of 140 in all.
        EXPECT_EQ(progress.calls[0], std::make_pair(std::int64_t(0), std::int64_t(140)));
        EXPECT_EQ(progress.calls[1], std::make_pair(std::int64_t(32), std::int64_t(140)));
    }
}

} // namespace
} // namespace Vek::Test
