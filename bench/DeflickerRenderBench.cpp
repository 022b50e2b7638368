// The whole deflicker render of one 1080p frame through the effect's CPU render, driven as
// the effect's render tests drive it (the plug-in over the in-process test host, neighbours
// fetched on demand through the frame list), with eight worker threads through the host's
// parallel loop. Two presets: "Rolling Bands (default)" and "Rolling Bands - Motion" (the
// default plus Motion Compensation, every neighbour aligned by optical flow and a warp),
// each with the Motion Quality it brings. The frames of the clip are 8-bit RGBA, a textured
// still panning two pixels a frame under a flickering gain; the host hands the effect views
// of them without copying. After them, for scale, a memcpy of one frame over the same
// threads in the same run. Reported as milliseconds per frame, over at least two seconds of
// frames.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ClipBench.h"
#include "EffectTestHost.h"
#include "HostBench.h"
#include "effect/DeflickerParameters.h"

namespace {

using namespace Vek::Effect;
using Vek::IP::Rect;
using Vek::Test::TestHostBridge;
using Vek::Test::TestHostLayer;
using Vek::Test::TestPlugin;

constexpr int kWidth = 1920, kHeight = 1080, kThreads = 8;
// Popup items of the Preset parameter (item 0 is "Custom").
constexpr int kDefaultPreset = 2, kMotionPreset = 10;

const bool memoryKept = Vek::Bench::keepFreedMemory();

// Frames t = 0 .. count - 1: a texture moving right by two pixels a frame, its brightness
// pulsing globally and in rolling horizontal bands, opaque.
std::vector<std::shared_ptr<TestHostLayer>> makeClip(TestHostBridge &bridge, int count) {
    const int pan = 2, margin = pan * count;
    const int tw = kWidth + margin;
    std::vector<float> texture(std::size_t(tw) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < tw; ++x)
            for (int c = 0; c < 3; ++c) {
                const float u = float(x), v = float(y);
                const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(c) * 83492791u;
                texture[(std::size_t(y) * tw + x) * 3 + c] =
                    0.45f + 0.2f * std::sin(0.031f * u + 0.017f * v + float(c)) * std::cos(0.023f * v) +
                    0.1f * std::sin(0.11f * u - 0.07f * v) + 0.05f * float(h % 1000u) / 1000.0f;
            }
    std::vector<std::shared_ptr<TestHostLayer>> frames;
    for (int t = 0; t < count; ++t) {
        auto layer = std::make_shared<TestHostLayer>(&bridge);
        layer->allocateRect(Rect{0, 0, kWidth, kHeight}, 8);
        const float gain = 1.0f + 0.04f * std::sin(2.1f * float(t));
        for (int y = 0; y < kHeight; ++y) {
            const float band = 1.0f + 0.03f * std::sin(6.2831853f * (float(y) / 270.0f + 0.37f * float(t)));
            std::uint8_t *row = layer->imageData() + std::int64_t(y) * layer->rowBytes();
            const float *src = &texture[(std::size_t(y) * tw + std::size_t(margin - pan * t)) * 3];
            for (int x = 0; x < kWidth; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const float v = std::fmin(std::fmax(src[x * 3 + c] * gain * band, 0.0f), 1.0f);
                    row[x * 4 + c] = std::uint8_t(std::lround(v * 255.0f));
                }
                row[x * 4 + 3] = 255;
            }
        }
        frames.push_back(std::move(layer));
    }
    return frames;
}

void deflickerFrame(benchmark::State &state, int preset) {
    TestPlugin plugin;
    plugin.setThreadCount(kThreads);
    // The render's images as a host hands them over: not cleared first (the render writes
    // every pixel of them), which the test host otherwise does on the render's thread.
    plugin.newLayerStyle.filled = false;
    Vek::Host::Param::Parameters store;
    plugin.defineParameters(store);
    store.setInt(preset, kPreset);
    plugin.parameterChanged(store, kPreset);
    const int radius = store.getInt(kTimeRadius);
    const auto frames = makeClip(plugin, 2 * radius + 1);
    const std::size_t current = std::size_t(radius);
    std::vector<Vek::Host::FrameRequest> requests;
    plugin.framesNeeded(store, requests);
    std::vector<long> offsets;
    for (const auto &r : requests)
        offsets.push_back(long(r.offset));
    TestHostLayer output(&plugin);
    output.allocateRect(Rect{0, 0, kWidth, kHeight}, 8);
    auto render = [&] {
        Vek::Bench::ViewClip list(plugin, frames, current, offsets);
        plugin.fetchAndRender(store, frames[current].get(), &output, nullptr, nullptr, &list);
    };
    // The first renders meet fresh memory pages (the heap grows to the render's needs);
    // a frame in the middle of a clip reuses them.
    for (int i = 0; i < 3; ++i)
        render();
    for (auto _ : state) {
        render();
        benchmark::ClobberMemory();
    }
    state.SetLabel("R " + std::to_string(radius) + (store.getBool(kMotionCompensation) ? ", motion compensation" : "") +
                   ", Detect Motion " + std::to_string(store.getInt(kDetectMotion)));
}

void frameCopy(benchmark::State &state) {
    TestPlugin plugin;
    plugin.setThreadCount(kThreads);
    Vek::IP::HostWrapper<Vek::Test::EffectHostBridge> host(&plugin);
    Vek::Bench::HostCopy copy(std::size_t(kWidth) * kHeight * 4);
    for (auto _ : state)
        copy.run(host);
}

BENCHMARK_CAPTURE(deflickerFrame, RollingBandsDefault_1080p_U8_threads8, kDefaultPreset)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(deflickerFrame, RollingBandsMotion_1080p_U8_threads8, kMotionPreset)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(frameCopy)->Name("memcpy of one frame/1080p_U8_threads8")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
