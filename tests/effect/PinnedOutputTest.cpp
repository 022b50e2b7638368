// The exact output bytes of two presets on small synthetic clips. Work on speed must leave
// every rendered picture as it was: these hashes were taken before it began, and every
// instruction-set tier this CPU has must give them bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EffectTestHost.h"
#include "effect/DeflickerParameters.h"
#include "kernels/harness/TierScope.h"

namespace {

using namespace Vek::Effect;
using Vek::IP::Rect;
using Vek::Test::EffectClip;
using Vek::Test::TestHostLayer;
using Vek::Test::TestPlugin;

// Popup items of the Preset parameter (item 0 is "Custom").
constexpr int kDefaultPreset = 2, kMotionPreset = 11;

// How the frames' alpha is laid out: opaque everywhere; opaque but for one pixel near the
// end of the last row; or a ramp over the whole frame.
enum class Alpha { Opaque, OneTransparentPixel, Ramp };

struct PinCase {
    const char *name;
    int preset;
    int depth;
    Alpha alpha;
    // The same in every build, optimised or not.
    std::uint64_t pinned;
};

// An odd-sized texture panning right and down under a global and a rolling-band flicker,
// with a small bright square crossing it (motion the mask must find), colour premultiplied.
std::vector<std::shared_ptr<TestHostLayer>> makeClip(TestPlugin &plugin, int width, int height, int depth, Alpha alpha,
                                                     int count) {
    std::vector<std::shared_ptr<TestHostLayer>> frames;
    for (int t = 0; t < count; ++t) {
        auto layer = std::make_shared<TestHostLayer>(&plugin);
        layer->allocateRect(Rect{0, 0, width, height}, depth);
        const float gain = 1.0f + 0.05f * std::sin(2.1f * float(t));
        for (int y = 0; y < height; ++y) {
            const float band = 1.0f + 0.04f * std::sin(6.2831853f * (float(y) / 37.0f + 0.37f * float(t)));
            std::uint8_t *row = layer->imageData() + std::int64_t(y) * layer->rowBytes();
            for (int x = 0; x < width; ++x) {
                const float u = float(x - 2 * t), v = float(y - t);
                const bool square = x >= 3 * t && x < 3 * t + 9 && y >= 20 && y < 29;
                const float a = alpha == Alpha::Ramp ? 0.35f + 0.65f * float((x + y) % 23) / 22.0f
                                : alpha == Alpha::OneTransparentPixel && x == width - 2 && y == height - 1 ? 0.5f
                                                                                                           : 1.0f;
                float px[4];
                for (int c = 0; c < 3; ++c) {
                    const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(c) * 83492791u;
                    const float base = 0.45f + 0.2f * std::sin(0.31f * u + float(c)) * std::cos(0.23f * v) +
                                       0.05f * float(h % 1000u) / 1000.0f;
                    px[c] = (square ? 0.95f : base * gain * band) * a;
                }
                px[3] = a;
                for (int c = 0; c < 4; ++c) {
                    const float s = std::fmin(std::fmax(px[c], 0.0f), 1.0f);
                    if (depth == 8) {
                        row[x * 4 + c] = std::uint8_t(std::lround(s * 255.0f));
                    } else if (depth == 16) {
                        const auto q = std::uint16_t(std::lround(s * 65535.0f));
                        std::memcpy(row + (x * 4 + c) * 2, &q, 2);
                    } else {
                        std::memcpy(row + (x * 4 + c) * 4, &s, 4);
                    }
                }
            }
        }
        frames.push_back(std::move(layer));
    }
    return frames;
}

// FNV-1a over the output's data rectangle, row by row.
std::uint64_t hashLayer(const TestHostLayer &l, int width, int height, int depth) {
    std::uint64_t h = 14695981039346656037ull;
    const std::size_t rowBytes = std::size_t(width) * 4 * std::size_t(depth / 8);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *row = l.imageData() + std::int64_t(y) * l.rowBytes();
        for (std::size_t i = 0; i < rowBytes; ++i) {
            h ^= row[i];
            h *= 1099511628211ull;
        }
    }
    return h;
}

// Renders the middle frame of the clip with the preset's settings in sixteen bands, the
// band count the command-line host renders with whatever its number of threads.
std::uint64_t renderHash(const PinCase &c) {
    constexpr int width = 83, height = 51;
    TestPlugin plugin;
    plugin.setThreadCount(16);
    Vek::Host::Param::Parameters store;
    plugin.defineParameters(store);
    store.setInt(c.preset, kPreset);
    plugin.parameterChanged(store, kPreset);
    const int radius = store.getInt(kTimeRadius);
    const auto frames = makeClip(plugin, width, height, c.depth, c.alpha, 2 * radius + 1);
    std::vector<Vek::Host::FrameRequest> requests;
    plugin.framesNeeded(store, requests);
    EffectClip list(plugin, frames, std::size_t(radius), requests);
    TestHostLayer output(&plugin);
    output.allocateRect(Rect{0, 0, width, height}, c.depth);
    plugin.fetchAndRender(store, frames[std::size_t(radius)].get(), &output, nullptr, nullptr, &list);
    return hashLayer(output, width, height, c.depth);
}

TEST(PinnedOutput, PresetsGiveTheirPinnedBytesOnEveryTier) {
    const PinCase cases[] = {
        {"default, 8-bit opaque", kDefaultPreset, 8, Alpha::Opaque, 0xbc5963d650527c4bull},
        {"default, 8-bit with one transparent pixel", kDefaultPreset, 8, Alpha::OneTransparentPixel,
         0x6d5aa3c8957f747bull},
        {"default, float with alpha", kDefaultPreset, 32, Alpha::Ramp, 0x37e9d78bc6356f2eull},
        {"motion compensation, 8-bit opaque", kMotionPreset, 8, Alpha::Opaque, 0xb08da3758c9193eeull},
        {"motion compensation, float with alpha", kMotionPreset, 32, Alpha::Ramp, 0x854b57318381d9c8ull},
    };
    for (const Vek::Tier tier : Vek::Test::testedTiers()) {
        const Vek::Test::TierScope scope(tier);
        for (const PinCase &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", tier " << Vek::tierName(tier));
            const std::uint64_t h = renderHash(c);
            EXPECT_EQ(h, c.pinned) << std::hex << "0x" << h;
        }
    }
}

} // namespace
