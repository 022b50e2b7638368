/*
 * Checks the flow upscale kernel bit for bit against a scalar formula computed in the test itself.
 * A coarse flow held as two separate planes is blended along columns, then between two rows,
 * scaled by a factor and written as four floats per output pixel. For every width and factor the
 * expected rows are built once, then each tested tier runs the same job into a fresh buffer. Row
 * padding and a sentinel fill show writes outside the pixels.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/common/Dispatch.h"
#include "kernels/dis/upscale/FlowUpscale.h"
#include "kernels/harness/TierScope.h"

namespace {

using Vek::Kernels::FlowUpscaleJob;
using Vek::Kernels::FlowUpscaleTap;

// NaNs match whatever their payload, since a tier may produce a different one. Other values are
// compared as bits, so 0.0f and -0.0f differ and a last-bit rounding difference fails.
bool sameSample(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The flow's upscale on every tier against its formula, over output widths with and
// without a partial group of four, row taps that repeat a coarse row, go back to one, or
// take the same row twice (an edge), planes stored bottom-up, and samples with infinities
// and NaN (whose differences must stay NaN, not be skipped).
TEST(FlowUpscaleKernel, EveryTierFollowsTheFormula) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    constexpr int cw = 9, ch = 6;
    std::vector<float> px(cw * ch), py(cw * ch);
    for (int i = 0; i < cw * ch; ++i) {
        px[std::size_t(i)] = float((i * 37) % 23) * 0.731f - 7.5f;
        py[std::size_t(i)] = float((i * 53) % 19) * -1.37f + 4.25f;
    }
    // Index 10 is row 1, column 1 of the x plane. At column 0 it is the far tap, so (inf - a) *
    // 0.125 + a stays infinite; at column 1 it is the near tap, and -inf + inf gives NaN.
    px[10] = inf;
    py[22] = nan;
    px[40] = -inf;
    const std::vector<FlowUpscaleTap> rowTaps = {{0, 0, 0.75f}, {0, 1, 0.25f}, {0, 1, 0.75f}, {1, 2, 0.25f},
                                                 {2, 1, 0.5f},  {4, 5, 0.125f}, {5, 5, 0.0f},  {1, 2, 0.625f},
                                                 {2, 3, 0.0f}};
    for (std::int64_t width : {1, 4, 7, 16, 18}) {
        for (float factor : {2.0f, 4.0f}) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", factor " << factor);
            std::vector<FlowUpscaleTap> columns;
            for (std::int64_t i = 0; i < width; ++i) {
                // Column taps also jump and wrap: i = 3 gives 3, i = 4 gives 5, i = 7 gives 8,
                // whose second tap stays at 8 because it is the last column, and i = 8 wraps to 1.
                const std::int64_t a = (i * 5 / 4) % cw;
                columns.push_back({a, a + 1 < cw ? a + 1 : a, float(i % 4) * 0.25f + 0.125f});
            }
            // Plane x top-down, plane y bottom-up.
            const FlowUpscaleJob job{px.data(), py.data() + (ch - 1) * cw, cw, -cw, columns.data(), width, factor};
            const auto sample = [&](bool y, std::int64_t r, std::int64_t c) {
                return y ? py[std::size_t((ch - 1 - r) * cw + c)] : px[std::size_t(r * cw + c)];
            };
            const std::int64_t rowFloats = 4 * width + 3; // rows padded: the kernel keeps to each row
            // Slots 2 and 3 of each pixel keep this zero, so the kernel has to write zeros there
            // and not leave them alone.
            std::vector<float> expected(rowTaps.size() * std::size_t(rowFloats), 0.0f);
            for (std::size_t k = 0; k < rowTaps.size(); ++k)
                for (std::int64_t i = 0; i < width; ++i)
                    for (int plane = 0; plane < 2; ++plane) {
                        const FlowUpscaleTap &c = columns[std::size_t(i)], &r = rowTaps[k];
                        const auto along = [&](std::int64_t row) {
                            const float a = sample(plane == 1, row, c.a), b = sample(plane == 1, row, c.b);
                            return (b - a) * c.frac + a;
                        };
                        const float top = along(r.a), bottom = along(r.b);
                        expected[k * std::size_t(rowFloats) + std::size_t(4 * i + plane)] =
                            ((bottom - top) * r.frac + top) * factor;
                    }
            for (Vek::Tier tier : Vek::Test::testedTiers()) {
                SCOPED_TRACE(Vek::tierName(tier));
                Vek::Test::TierScope scope(tier);
                // The sentinel differs from the expected zeros, which makes an unwritten slot
                // visible as well as a write into the three padding floats.
                std::vector<float> out(expected.size(), -123.0f);
                Vek::Kernels::flowUpscaleRows(job, rowTaps.data(), std::int64_t(rowTaps.size()),
                                              reinterpret_cast<std::uint8_t *>(out.data()),
                                              rowFloats * std::int64_t(sizeof(float)));
                // Without this check a tier that fell back to another one would still pass on
                // matching values.
                EXPECT_EQ(Vek::Kernels::lastTierRan(), int(tier));
                for (std::size_t k = 0; k < rowTaps.size(); ++k)
                    for (std::int64_t j = 0; j < rowFloats; ++j) {
                        const std::size_t at = k * std::size_t(rowFloats) + std::size_t(j);
                        const float want = j < 4 * width ? expected[at] : -123.0f; // padding untouched
                        ASSERT_TRUE(sameSample(out[at], want))
                            << "row " << k << " float " << j << ": " << out[at] << " != " << want;
                    }
            }
        }
    }
}

} // namespace
