/*
 * Renders small synthetic RGBA clips through the effect and checks properties of the pixels that
 * come out. A clip is a set of float frames; toLayer writes them into host layers at the clip's
 * depth, renderFrame sets up the plug-in and renders one time, and fromLayer turns the output back
 * into floats for comparison. Each renderFrame call builds its own plug-in, parameter store and
 * layers. The tests cover a still clip, pulsing brightness, a pan aligned by motion, and equal
 * output across processor tiers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EffectTestHost.h"
#include "effect/DeflickerParameters.h"
#include "kernels/harness/TierScope.h"

namespace {

using namespace Vek::Effect;
using Vek::Host::FrameRequest;
using Vek::IP::Rect;
using Vek::Test::EffectClip;
using Vek::Test::TestHostLayer;
using Vek::Test::TestPlugin;

using Frame = std::vector<float>; // RGBA floats, premultiplied, row by row

// Each frame holds width * height * 4 floats. A depth of 8 or 16 means integer samples in the
// layers; other values are stored as 32-bit floats.
struct Clip {
    int width, height, depth;
    std::vector<Frame> frames;
};

float texture(int x, int y, int c) {
    // Unsigned arithmetic wraps by definition, so a negative x, as the moving clip passes near its
    // left edge, still hashes repeatably. The result lies between about 0.15 and 0.55, which
    // leaves headroom for the gains applied later without reaching 1.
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
                // Rows are located by the layer's own byte stride, which need not equal width
                // times pixel size.
                std::uint8_t *row = l->imageData() + std::int64_t(y) * l->rowBytes();
                // Only the integer depths use the clamped value. Without it 1.2 would become 306
                // at 8 bits and wrap to 50. The float branch stores v as it is.
                const float clamped = std::fmin(std::fmax(v, 0.0f), 1.0f);
                if (clip.depth == 8) {
                    row[x * 4 + c] = std::uint8_t(std::lround(clamped * 255.0f));
                } else if (clip.depth == 16) {
                    const auto s = std::uint16_t(std::lround(clamped * 65535.0f));
                    // Copying bytes avoids reading or writing a wider type through a byte pointer,
                    // which could break alignment and aliasing rules.
                    std::memcpy(row + (x * 4 + c) * 2, &s, 2);
                } else {
                    std::memcpy(row + (x * 4 + c) * 4, &v, 4);
                }
            }
    return l;
}

// The inverse of toLayer. Size and depth are taken from the clip, so the layer must have been
// allocated to match it. An 8-bit code of 128 comes back as 128/255, about 0.502.
Frame fromLayer(const TestHostLayer &l, const Clip &clip) {
    Frame f(std::size_t(clip.width * clip.height * 4));
    for (int y = 0; y < clip.height; ++y)
        for (int x = 0; x < clip.width; ++x)
            for (int c = 0; c < 4; ++c) {
                const std::uint8_t *row = l.imageData() + std::int64_t(y) * l.rowBytes();
                float v;
                if (clip.depth == 8) {
                    v = float(row[x * 4 + c]) / 255.0f;
                } else if (clip.depth == 16) {
                    std::uint16_t s;
                    std::memcpy(&s, row + (x * 4 + c) * 2, 2);
                    v = float(s) / 65535.0f;
                } else {
                    std::memcpy(&v, row + (x * 4 + c) * 4, 4);
                }
                f[std::size_t((y * clip.width + x) * 4 + c)] = v;
            }
    return f;
}

// Filled by position in the tests, so the order of the fields matters. Trailing fields left out
// keep their defaults.
struct Settings {
    int preset = 2;
    int radius = -1; // -1: the preset's
    int render = 0;
    float scale = 1.0f;
    // Runs after the other settings are stored and so can override them. Empty means no change;
    // the tests also use its presence to label a run as the plain average.
    std::function<void(Vek::Host::Param::Parameters &)> tweak;
};

// Renders frame t of the clip through the plug-in, fetching neighbours on demand.
Frame renderFrame(const Clip &clip, int t, const Settings &s) {
    // Declared first so that it is destroyed last: the layers are created with a pointer to it and
    // the frame list keeps one.
    TestPlugin plugin;
    plugin.setRenderScale(s.scale, s.scale);
    Vek::Host::Param::Parameters store;
    plugin.defineParameters(store);
    store.setInt(s.preset, kPreset);
    // The effect is told of the preset before the radius, render mode and tweak are written, so
    // those have the last word over whatever the preset change stores.
    plugin.parameterChanged(store, kPreset);
    if (s.radius >= 0)
        store.setInt(s.radius, kTimeRadius);
    store.setInt(s.render, kRender);
    if (s.tweak)
        s.tweak(store);
    std::vector<std::shared_ptr<TestHostLayer>> layers;
    for (const auto &f : clip.frames)
        layers.push_back(toLayer(plugin, clip, f));
    std::vector<FrameRequest> requests;
    // Asked only once all settings are in place, because the frame list copies the requested
    // offsets when it is built. An offset that falls outside the clip, such as -1 at t = 0, is
    // delivered as a layer without an image.
    plugin.framesNeeded(store, requests);
    EffectClip list(plugin, layers, std::size_t(t), requests);
    TestHostLayer output(&plugin);
    output.allocateRect(Rect{0, 0, clip.width, clip.height}, clip.depth);
    // The input is the current frame itself. The third layer and the frame array are null, so
    // neighbours can only come through the list.
    plugin.fetchAndRender(store, layers[std::size_t(t)].get(), &output, nullptr, nullptr, &list);
    return fromLayer(output, clip);
}

// Presets whose nodes are all in this build.
const std::vector<int> kRenderablePresets = {2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15};
// Gates just the radius and scale sweeps in staticRuns.
constexpr bool kDefaultRenders = true;
const std::vector<int> kFlickerPresets = {2, 4};

Clip staticClip(int frames, int depth, float alpha) {
    Clip clip{40, 24, depth, {}};
    Frame f(std::size_t(clip.width * clip.height * 4));
    for (int y = 0; y < clip.height; ++y)
        for (int x = 0; x < clip.width; ++x) {
            // Colours are multiplied by alpha to keep the frames premultiplied.
            float *p = &f[std::size_t((y * clip.width + x) * 4)];
            for (int c = 0; c < 3; ++c)
                p[c] = texture(x, y, c) * alpha;
            p[3] = alpha;
        }
    if (depth != 32) { // the frames as the host holds them
        // Rounding to the depth's levels makes the reference equal to what toLayer stores.
        // Otherwise an alpha of 0.5 at 8 bits, held as 128/255, would use up about half the
        // tolerance before rendering.
        const float white = depth == 8 ? 255.0f : 65535.0f;
        for (auto &v : f)
            v = std::round(v * white) / white;
    }
    clip.frames.assign(std::size_t(frames), f);
    return clip;
}

// Covers alpha as well as colour. The loop follows a's length, so b must be at least as long.
float maxDifference(const Frame &a, const Frame &b) {
    float d = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        d = std::fmax(d, std::fabs(a[i] - b[i]));
    return d;
}

// The settings the static-clip test renders: every preset, the default preset at every
// time radius and at reduced render scales, and the plain temporal average.
std::vector<Settings> staticRuns() {
    std::vector<Settings> runs;
    // With zero sensitivity and motion detection off, this gives the plain average.
    const auto plain = [](Vek::Host::Param::Parameters &p) {
        p.setFloat(0.0, kSensitivity);
        p.setInt(0, kDetectMotion);
    };
    runs.push_back({2, -1, 0, 1.0f, plain});
    runs.push_back({2, 1, 0, 1.0f, plain});
    for (int preset : kRenderablePresets)
        runs.push_back({preset, -1, 0, 1.0f, nullptr});
    if (kDefaultRenders) {
        for (int r = 1; r <= 10; ++r)
            runs.push_back({2, r, 0, 1.0f, nullptr});
        // Only the scale reported to the plug-in changes; the clip keeps its full pixel size.
        for (float scale : {0.125f, 0.3f, 0.5f})
            runs.push_back({2, -1, 0, scale, nullptr});
    }
    return runs;
}

// A clip of identical frames comes out unchanged, for opaque and half-transparent frames,
// for a clip of one frame too.
TEST(DeflickerRender, StaticClipIsUnchanged) {
    const std::vector<Settings> runs = staticRuns();
    for (const int depth : {8, 16, 32})
        for (const float alpha : {1.0f, 0.5f})
            for (const int frames : {7, 1}) {
                const Clip clip = staticClip(frames, depth, alpha);
                // One code value at the integer depths, plus a little slack for float rounding in
                // the division; float frames must match almost exactly.
                const float tolerance = depth == 8 ? 1.0f / 255.0f + 1e-6f : depth == 16 ? 1.0f / 65535.0f + 1e-7f : 2e-6f;
                for (const auto &s : runs) {
                    SCOPED_TRACE(testing::Message() << "depth " << depth << " alpha " << alpha << " frames " << frames
                                                    << " preset " << s.preset << " R " << s.radius << " scale "
                                                    << s.scale << (s.tweak ? " plain average" : ""));
                    // The middle frame: 3 of 7, or 0 of 1. In the one-frame clip every offset
                    // other than 0 falls outside the clip.
                    const int t = frames / 2;
                    EXPECT_LE(maxDifference(renderFrame(clip, t, s), clip.frames[std::size_t(t)]), tolerance);
                }
            }
}

// A textured still whose brightness pulses globally and in horizontal bands that roll
// down the frame.
Clip flickerClip(Frame &clean) {
    Clip clip{48, 96, 32, {}};
    clean.assign(std::size_t(clip.width * clip.height * 4), 0.0f);
    for (int y = 0; y < clip.height; ++y)
        for (int x = 0; x < clip.width; ++x)
            for (int c = 0; c < 4; ++c)
                clean[std::size_t((y * clip.width + x) * 4 + c)] = c == 3 ? 1.0f : texture(x, y, c);
    for (int t = 0; t < 30; ++t) {
        Frame f = clean;
        // The global gain swings between 0.96 and 1.04, repeating roughly every three frames.
        const float gain = 1.0f + 0.04f * std::sin(2.1f * float(t));
        for (int y = 0; y < clip.height; ++y) {
            // One full sine cycle spans the 96 rows, so the constant must follow the clip's
            // height. The phase moves 0.37 of a cycle a frame, so a row's brightness varies
            // differently from its neighbours'.
            const float band = 1.0f + 0.03f * std::sin(6.2831853f * (float(y) / 96.0f + 0.37f * float(t)));
            for (int x = 0; x < clip.width; ++x)
                for (int c = 0; c < 3; ++c)
                    f[std::size_t((y * clip.width + x) * 4 + c)] *= gain * band;
        }
        clip.frames.push_back(f);
    }
    return clip;
}

// Mean over rows of the variance over frames of each row's mean brightness.
double bandFlicker(const std::vector<Frame> &frames, int width, int height) {
    // Averaging along a row cancels no horizontal band, while a still picture scores zero however
    // strong its texture. There must be at least one frame, since the sums are divided by the
    // count.
    double total = 0;
    for (int y = 0; y < height; ++y) {
        std::vector<double> means;
        for (const auto &f : frames) {
            double m = 0;
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    m += f[std::size_t((y * width + x) * 4 + c)];
            means.push_back(m / (3.0 * width));
        }
        // Row means of 0.4 and 0.6 over two frames give a mean of 0.5 and a variance of 0.01.
        double mean = 0, var = 0;
        for (double m : means)
            mean += m;
        mean /= double(means.size());
        for (double m : means)
            var += (m - mean) * (m - mean);
        total += var / double(means.size());
    }
    return total / height;
}

TEST(DeflickerRender, FlickerIsReduced) {
    Frame clean;
    const Clip clip = flickerClip(clean);
    // Frames 10 to 19 of 30 leave ten real frames on either side, so neighbours up to ten away
    // exist. The rendered range below must be the same one for the two scores to compare.
    std::vector<Frame> input(clip.frames.begin() + 10, clip.frames.begin() + 20);
    const double before = bandFlicker(input, clip.width, clip.height);
    std::vector<Settings> runs;
    runs.push_back({2, -1, 0, 1.0f, [](Vek::Host::Param::Parameters &p) {
                        p.setFloat(0.0, kSensitivity);
                        p.setInt(0, kDetectMotion);
                    }});
    for (const int preset : kFlickerPresets)
        runs.push_back({preset});
    for (const auto &run : runs) {
        SCOPED_TRACE(testing::Message() << "preset " << run.preset << (run.tweak ? " plain average" : ""));
        std::vector<Frame> output;
        for (int t = 10; t < 20; ++t)
            output.push_back(renderFrame(clip, t, run));
        const double after = bandFlicker(output, clip.width, clip.height);
        // The variance must fall more than tenfold, which is a drop of over three times in
        // amplitude.
        EXPECT_LT(after * 10.0, before) << before << " -> " << after;
    }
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
                    // Subtracting 2t moves the pattern right: column 10 of frame 1 equals column 8
                    // of frame 0.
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
    // The margin leaves out the borders, where a pan brings in content the previous frame lacks.
    // It must be under half of each side, or no samples remain to divide by.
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
    // The baseline is the raw difference between frames 0 and 1. The rendered motion view of frame
    // 1 must come more than five times closer to frame 1 than that.
    const double unaligned = interiorError(clip.frames[0], clip.frames[1], clip.width, clip.height, 8);
    const double aligned = interiorError(shown, clip.frames[1], clip.width, clip.height, 8);
    EXPECT_LT(aligned * 5.0, unaligned) << unaligned << " -> " << aligned;
}

} // namespace

namespace {

// A texture panning right by one pixel a frame under a flickering gain, as the host holds it.
Clip movingFlickerClip(int depth) {
    Clip clip{40, 24, depth, {}};
    for (int t = 0; t < 7; ++t) {
        Frame f(std::size_t(clip.width * clip.height * 4));
        // The gain changes in every frame while the texture moves, so motion and flicker have to
        // be handled together.
        const float gain = 1.0f + 0.05f * std::sin(2.1f * float(t));
        for (int y = 0; y < clip.height; ++y)
            for (int x = 0; x < clip.width; ++x)
                for (int c = 0; c < 4; ++c)
                    f[std::size_t((y * clip.width + x) * 4 + c)] = c == 3 ? 1.0f : gain * texture(x - t, y, c);
        clip.frames.push_back(f);
    }
    return clip;
}

// The output must not depend on the processor: the default preset, a motion-compensated one
// and one with a motion mask render the same bytes under every tier mask this machine runs,
// at every depth.
TEST(DeflickerRender, SameBytesUnderEveryTierMask) {
    for (const int depth : {8, 16, 32}) {
        const Clip clip = movingFlickerClip(depth);
        for (const int preset : {2, 10, 12}) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << " preset " << preset);
            // Starts empty for each depth and preset; the first tier's output fills it and the
            // later tiers are compared with it.
            Frame first;
            for (Vek::Tier tier : Vek::Test::testedTiers()) {
                // Must stay alive across the render below, so it is scoped to one pass of the
                // loop.
                Vek::Test::TierScope scope(tier);
                const Frame out = renderFrame(clip, 3, Settings{preset});
                if (first.empty()) {
                    first = out;
                    continue;
                }
                // Samples are compared by their bits, so even 0 and -0 count as different. The
                // counter is raised only on a mismatch, and its old value of zero marks the first
                // one. At width 40, sample 327 is channel 3 at x = 1, y = 2.
                std::size_t differing = 0, at = 0;
                for (std::size_t i = 0; i < out.size(); ++i)
                    if (std::memcmp(&out[i], &first[i], sizeof(float)) != 0 && differing++ == 0)
                        at = i;
                EXPECT_EQ(differing, 0u) << "on " << Vek::tierName(tier) << ", first at sample " << at << ": "
                                         << out[at] << " against " << first[at] << " on the best tier";
            }
        }
    }
}

} // namespace
