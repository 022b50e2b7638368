#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EffectTestHost.h"
#include "effect/DeflickerParameters.h"

namespace {

using namespace Vek::Effect;
using Vek::Host::FrameRequest;
using Vek::IP::Rect;
using Vek::Test::EffectClip;
using Vek::Test::TestHostLayer;
using Vek::Test::TestPlugin;

using Frame = std::vector<float>; // RGBA floats, premultiplied, row by row

struct Clip {
    int width, height, depth;
    std::vector<Frame> frames;
};

float texture(int x, int y, int c) {
    const unsigned h = (unsigned(x) * 73856093u) ^ (unsigned(y) * 19349663u) ^ (unsigned(c) * 83492791u);
    return 0.3f + 0.15f * std::sin(0.7f * float(x) + float(c)) * std::cos(0.45f * float(y)) +
           0.1f * float(h % 1000u) / 1000.0f;
}

std::shared_ptr<TestHostLayer> toLayer(TestPlugin &plugin, const Clip &clip, const Frame &f) {
    auto l = std::make_shared<TestHostLayer>(&plugin);
    l->allocateRect(Rect{0, 0, clip.width, clip.height}, clip.depth);
    for (int y = 0; y < clip.height; ++y)
        for (int x = 0; x < clip.width; ++x)
            for (int c = 0; c < 4; ++c) {
                const float v = f[std::size_t((y * clip.width + x) * 4 + c)];
                std::uint8_t *row = l->imageData() + std::int64_t(y) * l->rowBytes();
                if (clip.depth == 8)
                    row[x * 4 + c] = std::uint8_t(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f));
                else
                    std::memcpy(row + (x * 4 + c) * 4, &v, 4);
            }
    return l;
}

Frame fromLayer(const TestHostLayer &l, const Clip &clip) {
    Frame f(std::size_t(clip.width * clip.height * 4));
    for (int y = 0; y < clip.height; ++y)
        for (int x = 0; x < clip.width; ++x)
            for (int c = 0; c < 4; ++c) {
                const std::uint8_t *row = l.imageData() + std::int64_t(y) * l.rowBytes();
                float v;
                if (clip.depth == 8)
                    v = float(row[x * 4 + c]) / 255.0f;
                else
                    std::memcpy(&v, row + (x * 4 + c) * 4, 4);
                f[std::size_t((y * clip.width + x) * 4 + c)] = v;
            }
    return f;
}

struct Settings {
    int preset = 2;
    int radius = -1; // -1: the preset's
    int render = 0;
    float scale = 1.0f;
};

// Renders frame t of the clip through the plug-in, fetching neighbours on demand.
Frame renderFrame(const Clip &clip, int t, const Settings &s) {
    TestPlugin plugin;
    plugin.setRenderScale(s.scale, s.scale);
    Vek::Host::Param::Parameters store;
    plugin.defineParameters(store);
    store.setInt(s.preset, kPreset);
    plugin.parameterChanged(store, kPreset);
    if (s.radius >= 0)
        store.setInt(s.radius, kTimeRadius);
    store.setInt(s.render, kRender);
    std::vector<std::shared_ptr<TestHostLayer>> layers;
    for (const auto &f : clip.frames)
        layers.push_back(toLayer(plugin, clip, f));
    std::vector<FrameRequest> requests;
    plugin.framesNeeded(store, requests);
    EffectClip list(plugin, layers, std::size_t(t), requests);
    TestHostLayer output(&plugin);
    output.allocateRect(Rect{0, 0, clip.width, clip.height}, clip.depth);
    plugin.fetchAndRender(store, layers[std::size_t(t)].get(), &output, nullptr, nullptr, &list);
    return fromLayer(output, clip);
}

} // namespace

namespace {

// A smooth texture panning right by two pixels a frame.
Clip panningClip() {
    Clip clip{64, 48, 32, {}};
    for (int t = 0; t < 3; ++t) {
        Frame f(std::size_t(clip.width * clip.height * 4));
        for (int y = 0; y < clip.height; ++y)
            for (int x = 0; x < clip.width; ++x)
                for (int c = 0; c < 4; ++c) {
                    const float u = float(x - 2 * t), v = float(y);
                    f[std::size_t((y * clip.width + x) * 4 + c)] =
                        c == 3 ? 1.0f
                               : 0.5f + 0.2f * std::sin(0.31f * u + float(c)) * std::cos(0.23f * v) +
                                     0.1f * std::sin(0.11f * u * v / 8.0f);
                }
        clip.frames.push_back(f);
    }
    return clip;
}

// Mean absolute colour difference over the frame's interior.
double interiorError(const Frame &a, const Frame &b, int width, int height, int margin) {
    double e = 0;
    int n = 0;
    for (int y = margin; y < height - margin; ++y)
        for (int x = margin; x < width - margin; ++x)
            for (int c = 0; c < 3; ++c, ++n)
                e += std::fabs(a[std::size_t((y * width + x) * 4 + c)] - b[std::size_t((y * width + x) * 4 + c)]);
    return e / n;
}

TEST(DeflickerRender, ShowMotionAlignsThePreviousFrame) {
    const Clip clip = panningClip();
    const Frame shown = renderFrame(clip, 1, Settings{2, -1, kRenderShowMotion});
    const double unaligned = interiorError(clip.frames[0], clip.frames[1], clip.width, clip.height, 8);
    const double aligned = interiorError(shown, clip.frames[1], clip.width, clip.height, 8);
    EXPECT_LT(aligned * 5.0, unaligned) << unaligned << " -> " << aligned;
}

} // namespace
