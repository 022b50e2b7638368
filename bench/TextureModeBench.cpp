// One 1080p frame of the effect (its default settings, Use GPU on) through the host program's
// render: in texture mode, where the frame set-up answers hardware and the effect renders on
// its GPU path (PoCL over the GL copy layer: input, output and neighbours as host textures),
// next to bitmap mode, where it renders on the CPU over eight host threads. The programs are
// built before timing; PoCL's and the effect's caches live in a private temporary folder.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Host.h"
#include "Render.h"

namespace {

using namespace Vek::App;

constexpr int kWidth = 1920, kHeight = 1080, kThreads = 8, kFrames = 17;

// A texture moving right by two pixels a frame, its brightness pulsing globally and in
// rolling horizontal bands, opaque, 8-bit RGBA.
const std::vector<Picture> &clip() {
    static const std::vector<Picture> frames = [] {
        std::vector<Picture> list;
        for (int t = 0; t < kFrames; ++t) {
            Picture p;
            p.allocate(kWidth, kHeight, Depth::U8);
            const float gain = 1.0f + 0.04f * std::sin(2.1f * float(t));
            for (int y = 0; y < kHeight; ++y) {
                const float band = 1.0f + 0.03f * std::sin(6.2831853f * (float(y) / 270.0f + 0.37f * float(t)));
                std::uint8_t *row = p.pixels.data() + std::size_t(y) * p.rowBytes;
                for (int x = 0; x < kWidth; ++x) {
                    const float u = float(x - 2 * t), v = float(y);
                    for (int c = 0; c < 3; ++c) {
                        const float s = 0.45f + 0.2f * std::sin(0.031f * u + 0.017f * v + float(c)) +
                                        0.1f * std::sin(0.11f * u - 0.07f * v);
                        row[x * 4 + c] = std::uint8_t(std::lround(std::fmin(1.0f, s * gain * band) * 255.0f));
                    }
                    row[x * 4 + 3] = 255;
                }
            }
            list.push_back(std::move(p));
        }
        return list;
    }();
    return frames;
}

void renderFrames(benchmark::State &state, bool textures) {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    const std::vector<Picture> &frames = clip();
    Host host(kThreads, Depth::U8);
    if (textures)
        host.useTextures();
    Instance instance(host, pluginPath());
    applySettings(host, instance, RenderOptions{});
    const double time = double(kFrames / 2);
    const std::uint32_t n = instance.filter().numberOfFramesToScheduleAtRenderTime(time);
    std::vector<double> times(n);
    instance.filter().schedule(n, times.data(), time);
    Picture output;
    output.allocate(kWidth, kHeight, Depth::U8);
    const auto once = [&] {
        RenderFrames r;
        r.scheduled.insert(times.begin(), times.end());
        r.fetch = [&](double t) -> std::shared_ptr<const Picture> {
            if (t < 0 || t >= double(kFrames) || t != double(int(t)))
                return nullptr;
            // The clip outlives the render: borrowed, not copied.
            return std::shared_ptr<const Picture>(&frames[std::size_t(t)], [](const Picture *) {});
        };
        Fx::FxRenderInfo info;
        info.time = time;
        if (!host.render(instance.filter(), frames[std::size_t(time)], output, info, r))
            throw std::runtime_error("the render failed");
        return r.textures;
    };
    // Builds the programs; a texture-mode render that fell to bitmaps would measure the CPU.
    if (once() != textures) {
        state.SkipWithError("the frame set-up did not answer as the mode needs");
        return;
    }
    for (auto _ : state)
        once();
    state.SetItemsProcessed(state.iterations());
}

void BM_BitmapModeCpu(benchmark::State &state) { renderFrames(state, false); }
void BM_TextureModeGpu(benchmark::State &state) { renderFrames(state, true); }

BENCHMARK(BM_BitmapModeCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_TextureModeGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
