/*
 * Tests the three stages of the patch flow: structure tensor, inverse search and densification.
 * The tensor is compared with sums taken directly from the gradients, the search with a known
 * shift, and the densification with averages worked out by hand; one test also requires
 * bit-identical planes from every tier. Level holds the planes the stages share: its grey images
 * must be filled before prepare() derives the padded image, gradients and tensor, the search then
 * needs those, and the densification reads the patch flows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/CpuFeatures.h"
#include "kernels/common/Dispatch.h"
#include "kernels/dis/DISPatch.h"
#include "kernels/harness/TierScope.h"

namespace {

using namespace Vek::Kernels;
using Vek::Tier;
using Vek::Test::testedTiers;
using Vek::Test::TierScope;

// A plane owned by a vector, exactly as large as its samples (so the sanitizers see a read
// one past its end).
template <class T> struct Owned {
    // Must be declared before p, whose initializer takes v.data(). Moving an Owned keeps the
    // buffer and so the pointer in p, which lets a vector of them grow; a copy's p would still
    // point into the original's buffer, and resizing v could leave p dangling.
    std::vector<T> v;
    DisPlane<T> p;
    Owned(int w, int h, T fill = T()) : v(std::size_t(w) * std::size_t(h), fill), p{v.data(), w} {}
};

// Counts the 8x8 patches that fit at step s; w and h must be at least 8. For 29 columns and s = 4
// that is 21 / 4 + 1 = 6 patches, the last on columns 20 to 27, so column 28 is in none.
DisLevelGeometry geometry(int w, int h, int s) {
    return DisLevelGeometry{w, h, s, (w - 8) / s + 1, (h - 8) / s + 1};
}

// Whether two float planes hold the same bits.
bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
    // Unlike ==, memcmp tells 0.0 from -0.0 and accepts equal NaNs. The size test comes first so
    // that it never reads past the shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Every tier against the sums in double precision.
TEST(DISPatch, StructureTensorIsThePatchSums) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-1020, 1020);
    for (int s : {1, 3, 4}) {
        SCOPED_TRACE(s);
        const DisLevelGeometry g = geometry(29, 21, s);
        Owned<std::int16_t> gx(g.w, g.h), gy(g.w, g.h);
        // The division limits gradients to -63..63. A sum of 64 squares is then at most 254016,
        // well below 2^24, up to which a float holds every integer.
        for (auto &v : gx.v)
            v = std::int16_t(d(rng) / 16);
        for (auto &v : gy.v)
            v = std::int16_t(d(rng) / 16);
        std::vector<Owned<float>> patch, rows;
        for (int k = 0; k < 5; ++k) {
            patch.emplace_back(g.nX, g.nY, -1.0f);
            // One value per patch column and image row, hence g.h rows instead of g.nY. These
            // planes are not reset between tiers, so later tiers start with whatever the earlier
            // ones left there.
            rows.emplace_back(g.nX, g.h);
        }
        const DisTensorPlanes pp{patch[0].p, patch[1].p, patch[2].p, patch[3].p, patch[4].p};
        const DisTensorPlanes rp{rows[0].p, rows[1].p, rows[2].p, rows[3].p, rows[4].p};
        for (Tier tier : testedTiers()) {
            SCOPED_TRACE(Vek::tierName(tier));
            // Clears the previous tier's results, which would otherwise pass for this tier's if it
            // wrote nothing.
            for (auto &plane : patch)
                std::fill(plane.v.begin(), plane.v.end(), -1.0f);
            {
                TierScope scope(tier);
                disPrecomputeStructureTensor(pp, rp, gx.p, gy.p, g);
                EXPECT_EQ(lastTierRan(), int(tier));
            }
            for (int i = 0; i < g.nY; ++i)
                for (int j = 0; j < g.nX; ++j) {
                    double xx = 0, yy = 0, xy = 0, sx = 0, sy = 0;
                    for (int r = 0; r < 8; ++r)
                        for (int c = 0; c < 8; ++c) {
                            // Patch (j, i) has its top left corner at (j * s, i * s): with s = 3,
                            // patch (2, 1) covers columns 6 to 13 and rows 3 to 10.
                            const double a = gx.p.at(j * s + c, i * s + r), b = gy.p.at(j * s + c, i * s + r);
                            xx += a * a, yy += b * b, xy += a * b, sx += a, sy += b;
                        }
                    // Sums of at most a few million in float running sums: exact here.
                    EXPECT_EQ(pp.xx.at(j, i), float(xx));
                    EXPECT_EQ(pp.yy.at(j, i), float(yy));
                    EXPECT_EQ(pp.xy.at(j, i), float(xy));
                    EXPECT_EQ(pp.x.at(j, i), float(sx));
                    EXPECT_EQ(pp.y.at(j, i), float(sy));
                }
        }
    }
}

// Planes of one level for the search and the densification, from a grey image pair.
struct Level {
    // Comes first because the constructor sizes the patch planes from g.nX and g.nY.
    DisLevelGeometry g;
    Owned<std::uint8_t> grey0, grey1, grey1Ext;
    Owned<std::int16_t> gradX, gradY;
    Owned<float> flowX, flowY, pfx, pfy;
    std::vector<Owned<float>> tensor, rows;

    Level(int w, int h, int s)
        : g(geometry(w, h, s)), grey0(w, h), grey1(w, h), grey1Ext(w + 32, h + 32), gradX(w, h), gradY(w, h),
          flowX(w, h), flowY(w, h), pfx(g.nX, g.nY), pfy(g.nX, g.nY) {
        for (int k = 0; k < 5; ++k) {
            tensor.emplace_back(g.nX, g.nY);
            rows.emplace_back(g.nX, h);
        }
    }
    // Call again after changing grey0 or grey1. The tensor is computed by whichever tier the
    // current feature mask selects, so a caller testing one tier must call this inside its
    // TierScope.
    void prepare() {
        const int w = g.w, h = g.h;
        // A border of 16 pixels repeats the nearest edge pixel: extended (16, 16) is grey1 (0, 0),
        // and so is everything above and to the left of it.
        for (int y = 0; y < h + 32; ++y)
            for (int x = 0; x < w + 32; ++x)
                grey1Ext.p.at(x, y) = grey1.p.at(std::clamp(x - 16, 0, w - 1), std::clamp(y - 16, 0, h - 1));
        auto I = [&](int x, int y) { return int(grey0.p.at(std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1))); };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Sobel differences without scaling, edges repeated. The largest magnitude is 4 *
                // 255 = 1020, which fits 16 bits; a ramp rising by 1 per column gives 8.
                gradX.p.at(x, y) = std::int16_t((I(x + 1, y - 1) + 2 * I(x + 1, y) + I(x + 1, y + 1)) -
                                                (I(x - 1, y - 1) + 2 * I(x - 1, y) + I(x - 1, y + 1)));
                gradY.p.at(x, y) = std::int16_t((I(x - 1, y + 1) + 2 * I(x, y + 1) + I(x + 1, y + 1)) -
                                                (I(x - 1, y - 1) + 2 * I(x, y - 1) + I(x + 1, y - 1)));
            }
        disPrecomputeStructureTensor(tensorPlanes(), {rows[0].p, rows[1].p, rows[2].p, rows[3].p, rows[4].p}, gradX.p,
                                     gradY.p, g);
    }
    DisTensorPlanes tensorPlanes() { return {tensor[0].p, tensor[1].p, tensor[2].p, tensor[3].p, tensor[4].p}; }
    // The result only points into this Level, so it is valid no longer than the Level is.
    DisSearchPlanes search() {
        return {pfx.p, pfy.p, flowX.p, flowY.p, grey0.p, grey1Ext.p, gradX.p, gradY.p, tensorPlanes()};
    }
};

// Takes fractional positions, so a shifted image is evaluated directly with no interpolation
// error. The waves add up to at most 110 around 128, so values stay within 18 to 238.
std::uint8_t textureByte(double x, double y) {
    const double t = 128 + 50 * std::sin(0.37 * x + 0.21 * y) + 40 * std::cos(-0.19 * x + 0.33 * y + 1.0) +
                     20 * std::sin(0.08 * (x - y));
    return std::uint8_t(std::lround(std::clamp(t, 0.0, 255.0)));
}

TEST(DISPatch, SearchFindsAShiftAndKeepsAStaticPairStill) {
    for (double shift : {0.0, 2.0}) {
        SCOPED_TRACE(shift);
        Level lv(64, 48, 4);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                lv.grey0.p.at(x, y) = textureByte(x, y);
                lv.grey1.p.at(x, y) = textureByte(x - shift, y); // grey1(x + shift) = grey0(x)
            }
        lv.prepare();
        // One pass over the whole level as a single band, then another in three bands; the error
        // is measured after both.
        for (int n : {1, 3})
            for (int k = 0; k < n; ++k)
                disPatchInverseSearch(k, n, lv.search(), lv.g, 2, 12);
        double err = 0;
        int count = 0;
        // Leaves out the outermost patches, whose match may lie beyond the image edge.
        for (int i = 1; i + 1 < lv.g.nY; ++i)
            for (int j = 1; j + 1 < lv.g.nX; ++j) {
                err += std::fabs(lv.pfx.p.at(j, i) - shift) + std::fabs(lv.pfy.p.at(j, i));
                ++count;
            }
        // A sum of absolute errors is 0 only if every inner patch flow is exactly 0. The moved
        // pair only has to average below 0.3 pixels.
        if (shift == 0.0)
            EXPECT_EQ(err, 0.0);
        else
            EXPECT_LT(err / count, 0.3);
    }
}

// The three stages on every tier give the portable build's bits, on a pair moved by a
// fraction of a pixel (so the descent and the densification's weights have work to do) and
// the search split into two bands.
TEST(DISPatch, EveryTierGivesThePortableBits) {
    Level lv(53, 40, 3);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 53; ++x) {
            lv.grey0.p.at(x, y) = textureByte(x, y);
            lv.grey1.p.at(x, y) = textureByte(x - 1.3, y + 0.6);
        }
    lv.prepare();
    const DisDensifyPlanes d{lv.flowX.p, lv.flowY.p, lv.pfx.p, lv.pfy.p, lv.grey0.p, lv.grey1.p};
    // Tensor planes, then patch flows, then the dense flow of one tier.
    auto run = [&](Tier tier) {
        // Has to precede prepare(), so that the tensor too is computed by this tier.
        TierScope scope(tier);
        std::vector<int> ran;
        lv.prepare();
        ran.push_back(lastTierRan());
        // The last run's densification left its flow here, and the search is handed these planes
        // as well, so each tier must start from the same zeros.
        std::fill(lv.flowX.v.begin(), lv.flowX.v.end(), 0.0f);
        std::fill(lv.flowY.v.begin(), lv.flowY.v.end(), 0.0f);
        disPatchInverseSearch(0, 2, lv.search(), lv.g, 2, 8);
        disPatchInverseSearch(1, 2, lv.search(), lv.g, 2, 8);
        ran.push_back(lastTierRan());
        disDensification(0, 2, d, lv.g);
        disDensification(1, 2, d, lv.g);
        ran.push_back(lastTierRan());
        EXPECT_EQ(ran, std::vector<int>(3, int(tier)));
        // Copies the contents, since the next run overwrites the same planes.
        std::vector<std::vector<float>> planes;
        for (const auto &t : lv.tensor)
            planes.push_back(t.v);
        planes.insert(planes.end(), {lv.pfx.v, lv.pfy.v, lv.flowX.v, lv.flowY.v});
        return planes;
    };
    const std::vector<std::vector<float>> reference = run(Tier::Portable);
    for (Tier tier : testedTiers()) {
        SCOPED_TRACE(Vek::tierName(tier));
        const std::vector<std::vector<float>> got = run(tier);
        ASSERT_EQ(got.size(), reference.size());
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(sameBits(got[k], reference[k])) << "plane " << k;
    }
}

// Near 2099 floats are about 0.000244 apart, so taking off 0.0001 changes nothing and a limit
// built that way is the last column itself. prepare() is not needed, as the densification gets
// only grey images and flows.
TEST(DISPatch, DensificationOfAWidePlaneStaysInsideIt) {
    // 2100 columns: (w - 1) - 1e-4 rounds to w - 1 in single precision there.
    Level lv(2100, 9, 4);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 2100; ++x)
            lv.grey0.p.at(x, y) = lv.grey1.p.at(x, y) = std::uint8_t(x * 7 + y);
    for (auto &u : lv.pfx.v)
        u = 5000.0f; // far past the right and bottom edges
    for (auto &v : lv.pfy.v)
        v = 5000.0f;
    const DisDensifyPlanes d{lv.flowX.p, lv.flowY.p, lv.pfx.p, lv.pfy.p, lv.grey0.p, lv.grey1.p};
    for (Tier tier : testedTiers()) {
        SCOPED_TRACE(Vek::tierName(tier));
        std::fill(lv.flowX.v.begin(), lv.flowX.v.end(), 0.0f);
        TierScope scope(tier);
        for (int k = 0; k < 2; ++k)
            disDensification(k, 2, d, lv.g);
        // The only patch row covers rows 0 to 7, yet row 8 must come out at 5000 too.
        for (float u : lv.flowX.v)
            ASSERT_NEAR(u, 5000.0f, 0.01f);
    }
}

TEST(DISPatch, DensificationAveragesTheCoveringPatches) {
    Level lv(16, 12, 4); // nX = 3, nY = 2
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x)
            lv.grey0.p.at(x, y) = lv.grey1.p.at(x, y) = 100;
    // Flat frames: every patch explains every pixel equally well (weight 1).
    for (int i = 0; i < lv.g.nY; ++i)
        for (int j = 0; j < lv.g.nX; ++j) {
            // Each patch gets its own flow, so an average shows which patches went into it.
            lv.pfx.p.at(j, i) = float(j);
            lv.pfy.p.at(j, i) = float(10 * i);
        }
    const DisDensifyPlanes d{lv.flowX.p, lv.flowY.p, lv.pfx.p, lv.pfy.p, lv.grey0.p, lv.grey1.p};
    // Column 0-3: patch 0 only; 4-7: patches 0, 1; 8-11: patches 1, 2; 12-15: patch 2 only.
    const float expectU[4] = {0.0f, 0.5f, 1.5f, 2.0f};
    // Rows 0-3: patch row 0; 4-7: rows 0, 1; 8-11: row 1.
    const float expectV[3] = {0.0f, 5.0f, 10.0f};
    for (Tier tier : testedTiers()) {
        SCOPED_TRACE(Vek::tierName(tier));
        std::fill(lv.flowX.v.begin(), lv.flowX.v.end(), -1.0f);
        std::fill(lv.flowY.v.begin(), lv.flowY.v.end(), -1.0f);
        {
            TierScope scope(tier);
            disDensification(0, 1, d, lv.g);
        }
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 16; ++x) {
                // Pixel (9, 5) lies in patch columns 1 and 2 and patch rows 0 and 1, so it expects
                // u = 1.5 and v = 5.
                EXPECT_FLOAT_EQ(lv.flowX.p.at(x, y), expectU[x / 4]) << x << "," << y;
                EXPECT_FLOAT_EQ(lv.flowY.p.at(x, y), expectV[y / 4]) << x << "," << y;
            }
    }
}

} // namespace
