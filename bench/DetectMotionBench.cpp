// DetectMotion and TemporalMultAddDetectMotion through their dispatchers (the AVX-512 build on
// a machine that has it; VEK_MAX_TIER=avx2 for the AVX2 build) at 4K, U8 and F32 layers, on
// eight threads and on one (which a machine that others load too disturbs less), each next to
// a memcpy of the same bytes in the same run (see KernelBench.h). DetectMotion reads two layer
// images and writes one; the multiply-add reads the frame and the float sum and writes a float
// sum. The families are the tests' registry's.
//
// Then the node's GPU run alone (OpenCL; on this machine PoCL, on the same cores) over a 1080p
// frame, its inputs already on the device: BM_DetectMotionGpu/<multiply-add>/<images>, with
// images kept in pitched buffers as the effect's context asks (images 0) and with image
// objects (images 1). Each run is waited for; "cpu_ms" is the whole process's CPU time per
// run. The caches live in a private temporary folder for the run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ClipBench.h"
#include "KernelBench.h"
#include "filters/motion/DetectMotionFilter.h"
#include "gpu/DriverCodes.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"
#include "graph/LayerFormat.h"
#include "graph/StubNodes.h"
#include "kernels/KernelFamilies.h"
#include "support/TestHost.h"

namespace {

using namespace Vek;
using IP::FormatSuffix;
using IP::Rect;

const bool registered = [] {
    const std::vector<FormatSuffix> formats = {FormatSuffix::U8R0, FormatSuffix::F32R0};
    const std::vector<Bench::FrameSize> sizes = {{3840, 2160}};
    Bench::registerKernelBenchmarks(Test::kernelFamily("DetectMotion"), {0.2f}, formats, {1, 8}, sizes);
    Bench::registerKernelBenchmarks(Test::kernelFamily("TemporalMultAddDetectMotion"), {0.2f, 0.5f}, formats, {1, 8},
                                    sizes);
    return true;
}();

constexpr Rect kFrame{0, 0, 1920, 1080};

class HeapGpuHost : public GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

// Two 8-bit frames that mostly agree, or a frame and a premultiplied float running sum, on the
// device; the node's program built; an output image of the node's format.
struct GpuMotion {
    GpuMotion(bool multAdd, bool images) : out(ctx) {
        ctx->host = &gpuHost;
        ctx->driver = &GPGPU::openCLDriver();
        ctx->driverContext = ctx->driver->createContext(&gpuHost, nullptr, nullptr, nullptr, 0,
                                                        images ? "config=test async=1" : "config=test async=1 image=0");
        ctx->fallBack = false;
        const bool buffers =
            ctx->driver->query(&gpuHost, ctx->driverContext, GPGPU::DriverQuery::BuffersOnly, nullptr) > 0;
        if (buffers == images)
            throw std::runtime_error("the device does not keep its images as asked");

        auto frame = host.makeLayer(kFrame, 8);
        auto other = host.makeLayer(kFrame, multAdd ? 32 : 8);
        for (std::int64_t y = kFrame.y0; y < kFrame.y1; ++y)
            for (std::int64_t x = kFrame.x0; x < kFrame.x1; ++x) {
                const float t = 0.5f + 0.3f * std::sin(0.3f * float(x) + 0.2f * float(y));
                const float moved = (x / 5 + y / 3) % 4 == 0 ? 0.2f : 0.0f;
                std::uint8_t *f = frame->pixelAddress(x, y);
                for (int c = 0; c < 4; ++c)
                    f[c] = std::uint8_t(std::lround((c == 3 ? 1.0f : t) * 255.0f));
                if (multAdd) {
                    const float a = (x + y) % 7 == 0 ? 0.0f : 1.5f;
                    auto *s = reinterpret_cast<float *>(other->pixelAddress(x, y));
                    for (int c = 0; c < 4; ++c)
                        s[c] = (c == 3 ? 1.0f : t + moved) * a;
                } else {
                    std::uint8_t *o = other->pixelAddress(x, y);
                    for (int c = 0; c < 4; ++c)
                        o[c] = std::uint8_t(std::lround((c == 3 ? 1.0f : std::fmin(t + moved, 1.0f)) * 255.0f));
                }
            }
        ctx->setLayerFormat(IP::pixelFormatOf(*frame));
        node = std::make_shared<IP::DetectMotionFilter>(std::make_shared<Test::TestLeaf>(frame),
                                                        std::make_shared<Test::TestLeaf>(other), false, 0.2f, 1.0f);
        if (multAdd)
            node->setMultAdd(true, 0.125f);
        for (const auto &layer : {frame, other})
            inputs.push_back(onDevice(*layer));
        out.format = node->outputFormat(ctx->layerFormat(IP::pixelFormatOf(*frame)));
        out.dataRect = out.bounds = kFrame;
        out.memory = ctx->driver->createImage(&gpuHost, ctx->driverContext, kFrame, out.format, 2);
        node->program = std::make_shared<IP::GPGPUProgram>();
        node->program->context = ctx.get();
        node->buildGpuProgram(host.host, ctx, out.format);
    }
    ~GpuMotion() {
        for (void *m : inputs)
            ctx->driver->freeMemory(&gpuHost, ctx->driverContext, m);
        node->program.reset();
        out.memory = nullptr;
        ctx->teardown();
    }

    void *onDevice(const IP::Layer &layer) {
        const Rect &r = layer.dataRect();
        void *m =
            ctx->driver->createHostMemory(&gpuHost, ctx->driverContext, r, ctx->layerFormat(IP::pixelFormatOf(layer)),
                                          const_cast<std::uint8_t *>(layer.pixelAddress(r.x0, r.y0)), layer.rowBytes());
        ctx->driver->upload(&gpuHost, ctx->driverContext, m, GPGPU::UseCode::DeviceRead);
        ctx->driver->memoryFlag(&gpuHost, ctx->driverContext, m, GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
        return m;
    }

    void run() {
        node->dispatchGpu(host.host, out, inputs.data());
        ctx->driver->memoryFlag(&gpuHost, ctx->driverContext, out.memory, GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
        ctx->driver->flush(&gpuHost, ctx->driverContext);
    }

    Test::TestHost host{8};
    HeapGpuHost gpuHost;
    std::shared_ptr<IP::GPGPUContext> ctx = std::make_shared<IP::GPGPUContext>();
    std::shared_ptr<IP::DetectMotionFilter> node;
    std::vector<void *> inputs;
    IP::GPGPULayer out;
};

void BM_DetectMotionGpu(benchmark::State &state) {
    GpuMotion m(state.range(0) != 0, state.range(1) != 0);
    for (int i = 0; i < 2; ++i)
        m.run();
    Bench::ProcessCpu cpu(state);
    for (auto _ : state)
        m.run();
}

BENCHMARK(BM_DetectMotionGpu)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"multAdd", "images"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
