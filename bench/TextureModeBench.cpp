// The effect (its default settings, Use GPU on) on 1080p frames of a clip, one frame after
// another as a host renders a clip, three ways in one run:
//   texture mode: through the host program's render, where the frame set-up answers hardware
//     and the effect renders on its GPU path (PoCL over the GL copy layer: input, output and
//     neighbours as host textures, the host keeping each frame as one texture while it serves
//     as a neighbour);
//   GPU from host memory: the same effect's graph rendered on the same GPU path (an OpenCL
//     context set up as the plug-in sets up its own) from frames in host memory, no textures:
//     the reference of texture mode;
//   bitmap mode: through the host program's render over bitmaps, on the CPU over eight host
//     threads.
// Each iteration renders the next frame, walking forwards and back through the middle of the
// clip, so that every render brings one new frame into the window of neighbours and drops
// one, as a clip render does. The programs are built before timing; PoCL's and the effect's
// caches live in a private temporary folder. Besides wall time each case reports the whole
// process's CPU time per frame ("cpu_ms": every thread, PoCL's and llvmpipe's included).

#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ClipBench.h"
#include "EffectTestHost.h"
#include "CommandLineHost.h"
#include "Render.h"
#include "Settings.h"
#include "effect/DeflickerGraph.h"
#include "effect/DeflickerParameters.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/FilterLayer.h"
#include "graph/HostWrappers.h"
#include "graph/LayerFormat.h"
#include "graph/RenderGpu.h"

namespace {

using namespace Vek::App;
using Vek::IP::Rect;

constexpr int kWidth = 1920, kHeight = 1080, kThreads = 8;
constexpr int kRadius = 8;                                     // the default preset's
constexpr int kFrames = 2 * kRadius + 1 + 8;                   // frames of the clip
constexpr int kFirst = kRadius, kLast = kFrames - 1 - kRadius; // frames rendered
constexpr int kDefaultPreset = 2;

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

// The frame to render next: kFirst .. kLast and back again.
class Walk {
public:
    int next() {
        const int t = time_;
        if (time_ + step_ > kLast || time_ + step_ < kFirst)
            step_ = -step_;
        time_ += step_;
        return t;
    }

private:
    int time_ = kFirst, step_ = 1;
};

// The frames around the one rendered, as the host program's window of decoded frames holds
// them: a frame that comes into the window is a new picture (over the clip's pixels, which
// outlive the run: borrowed, not copied); one that leaves it is let go.
class Window {
public:
    void moveTo(int time) {
        for (auto it = held_.begin(); it != held_.end();)
            it = std::abs(it->first - time) > kRadius ? held_.erase(it) : std::next(it);
        for (int t = std::max(0, time - kRadius); t <= std::min(kFrames - 1, time + kRadius); ++t)
            if (!held_.count(t))
                held_[t] = std::shared_ptr<const Picture>(&clip()[std::size_t(t)], [](const Picture *) {});
    }
    std::shared_ptr<const Picture> frame(double t) const {
        if (t != double(int(t)))
            return nullptr;
        const auto it = held_.find(int(t));
        return it == held_.end() ? nullptr : it->second;
    }

private:
    std::map<int, std::shared_ptr<const Picture>> held_;
};

// Frames through the host program's render, over textures or over bitmaps.
class HostRender {
public:
    explicit HostRender(bool textures) : host_(kThreads, Depth::U8) {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        if (textures)
            host_.useTextures();
        instance_ = std::make_unique<Instance>(host_, pluginPath());
        applySettings(host_, *instance_, RenderOptions{});
        output_.allocate(kWidth, kHeight, Depth::U8);
    }
    // Renders the next frame; true when it ran over textures and nothing of it on the CPU.
    bool next() {
        const int time = walk_.next();
        window_.moveTo(time);
        Fx::FxFilter &filter = instance_->filter();
        const std::uint32_t n = filter.numberOfFramesToScheduleAtRenderTime(time);
        std::vector<double> times(n);
        filter.schedule(n, times.data(), time);
        RenderFrames r;
        r.scheduled.insert(times.begin(), times.end());
        r.fetch = [&](double t) { return window_.frame(t); };
        Fx::FxRenderInfo info;
        info.time = time;
        const auto input = window_.frame(time);
        if (!host_.render(filter, *input, output_, info, r))
            throw std::runtime_error("the render failed");
        return r.textures && r.cpuFanOuts == 0;
    }

private:
    CommandLineHost host_;
    std::unique_ptr<Instance> instance_;
    Picture output_;
    Walk walk_;
    Window window_;
};

// The effect's graph on the GPU path from frames in host memory.
using Vek::Test::EffectHostBridge;
using Vek::Test::TestHostBridge;
using Vek::Test::TestHostLayer;
using Vek::Test::TestPlugin;

class HostMemoryRender {
public:
    HostMemoryRender() : gpuHost_(&plugin_) {
        plugin_.setThreadCount(kThreads);
        plugin_.newLayerStyle.filled = false;
        plugin_.defineParameters(store_);
        store_.setInt(kDefaultPreset, Vek::Effect::kPreset);
        plugin_.parameterChanged(store_, Vek::Effect::kPreset);
        if (store_.getInt(Vek::Effect::kTimeRadius) != kRadius)
            throw std::runtime_error("the default preset's time radius is not the one the clip is made for");
        // The clip's pixels in host images.
        for (const Picture &p : clip()) {
            auto layer = std::make_unique<TestHostLayer>(&plugin_);
            layer->allocateRect(Rect{0, 0, kWidth, kHeight}, 8);
            for (int y = 0; y < kHeight; ++y)
                std::memcpy(layer->imageData() + std::int64_t(y) * layer->rowBytes(), p.row(y), p.rowBytes);
            frames_.push_back(std::move(layer));
        }
        output_.allocateRect(Rect{0, 0, kWidth, kHeight}, 8);
        // A context as the plug-in makes its own: an asynchronous queue, images not required.
        ctx_ = std::make_shared<Vek::IP::GPGPUContext>();
        ctx_->host = &gpuHost_;
        ctx_->driver = &Vek::GPGPU::openCLDriver();
        ctx_->driverContext =
            ctx_->driver->createContext(&gpuHost_, nullptr, nullptr, nullptr, 0, "async=1 image=0 config=test");
        ctx_->fallBack = false;
    }
    ~HostMemoryRender() { ctx_.reset(); }

    void next() {
        const int time = walk_.next();
        Vek::Bench::ViewClip list(plugin_, frames_, std::size_t(time), Vek::Bench::neighbourOffsets(kRadius));
        Vek::IP::HostWrapper<EffectHostBridge> host(&plugin_);
        const TestHostLayer *input = frames_[std::size_t(time)].get();
        Vek::IP::Layer destination(host, &output_);
        ctx_->setLayerFormat(Vek::IP::pixelFormatOf(destination));
        Vek::Effect::FrameRenderContext context;
        context.source = std::make_shared<Vek::IP::FilterLayerWrapper>(host, input);
        context.input = input;
        context.frameList = &list;
        context.frameCount = list.size();
        context.frameUsable = &TestHostLayer::holdsPixels;
        Vek::IP::FilterBase::Ptr root = Vek::Effect::buildDeflickerGraph(context, host, store_);
        Vek::IP::renderToLayerGpu(*root, host, ctx_, &destination);
    }

private:
    TestPlugin plugin_;
    Vek::GPGPU::HostWrap<EffectHostBridge> gpuHost_;
    Vek::Host::Param::Parameters store_;
    std::vector<std::unique_ptr<TestHostLayer>> frames_;
    TestHostLayer output_{&plugin_};
    std::shared_ptr<Vek::IP::GPGPUContext> ctx_;
    Walk walk_;
};

void hostRender(benchmark::State &state, bool textures) {
    HostRender render(textures);
    // Builds the programs; a texture-mode render that fell to bitmaps or to the CPU would
    // measure the CPU.
    for (int i = 0; i < 2; ++i)
        if (render.next() != textures) {
            state.SkipWithError("the frame set-up did not answer as the mode needs");
            return;
        }
    {
        Vek::Bench::ProcessCpu cpu(state);
        for (auto _ : state)
            render.next();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TextureModeGpu(benchmark::State &state) {
    hostRender(state, true);
}
void BM_BitmapModeCpu(benchmark::State &state) {
    hostRender(state, false);
}

void BM_HostMemoryGpu(benchmark::State &state) {
    HostMemoryRender render;
    for (int i = 0; i < 2; ++i)
        render.next();
    {
        Vek::Bench::ProcessCpu cpu(state);
        for (auto _ : state)
            render.next();
    }
    state.SetItemsProcessed(state.iterations());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Texture mode and its reference frame by frame in turn, each frame timed on its own: on a
// shared machine both see the same load, and the ratio of the medians holds when the
// absolute times move.
void BM_TextureModeOverHostMemory(benchmark::State &state) {
    HostRender textures(true);
    HostMemoryRender reference;
    for (int i = 0; i < 2; ++i) {
        if (!textures.next()) {
            state.SkipWithError("the frame set-up did not answer as texture mode needs");
            return;
        }
        reference.next();
    }
    std::vector<double> texture, memory;
    using Clock = std::chrono::steady_clock;
    const auto timed = [](auto &&render) {
        const auto start = Clock::now();
        render();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        texture.push_back(timed([&] { textures.next(); }));
        memory.push_back(timed([&] { reference.next(); }));
    }
    state.counters["texture_ms"] = median(texture);
    state.counters["memory_ms"] = median(memory);
    state.counters["ratio"] = median(texture) / median(memory);
}

BENCHMARK(BM_TextureModeGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_HostMemoryGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_TextureModeOverHostMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(16);
BENCHMARK(BM_BitmapModeCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
