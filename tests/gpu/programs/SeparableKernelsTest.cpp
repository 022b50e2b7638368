// The resize and Gaussian passes on PoCL against their CPU renders: each node builds its
// programs and runs its passes as the graph's separable dispatch does (a whole node through
// one intermediate, a split node as two upright passes), on images and on buffers.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters/spatial/GaussianBlurFilter.h"
#include "filters/spatial/ResizeFilter.h"
#include "gpu/Driver.h"
#include "gpu/DriverGuards.h"
#include "gpu/programs/KernelRig.h"
#include "graph/FilterCodes.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;
using namespace Vek::IP;

void fill(Layer &layer, unsigned seed) {
    std::mt19937 rng(seed);
    const Rect &r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y) {
        std::uint8_t *p = layer.pixelAddress(r.x0, y);
        for (std::int64_t i = 0; i < r.width() * 4; ++i) {
            if (layer.bitDepth() == 8)
                p[i] = std::uint8_t(rng() >> 24);
            else
                reinterpret_cast<float *>(p)[i] = float(rng() % 100000) / 50000.0f - 0.5f;
        }
    }
}

void compare(const std::vector<Pixel> &got, const std::vector<Pixel> &want, float lsb, float relative) {
    ASSERT_EQ(got.size(), want.size());
    int failures = 0;
    for (std::size_t i = 0; i < want.size() && failures < 5; ++i)
        for (int c = 0; c < 4; ++c) {
            const float tolerance = lsb > 0 ? lsb * 1.01f : relative * std::max(1.0f, std::fabs(want[i][c]));
            if (!(std::fabs(got[i][c] - want[i][c]) <= tolerance)) {
                ADD_FAILURE() << "pixel " << i << " channel " << c << ": gpu " << got[i][c] << " cpu " << want[i][c];
                ++failures;
            }
        }
}

// Runs a separable node on the GPU into an output image over `out`, as the graph's dispatch
// does: a whole node through the intermediate the node makes (over the input's rows, in the
// input's format, transposed when the node says so), a pass node into its own output.
std::vector<Pixel> renderGpu(KernelRig &rig, FilterSeparable &node, TestHost &t, void *input, void *second,
                             const Rect &out, const PixelFormat &outFormat, const PixelFormat &inFormat) {
    GPGPULayer target(rig.context);
    target.memory = rig.image(out, outFormat);
    target.dataRect = out;
    target.format = outFormat;
    void *inputs[2] = {input, second};
    if (node.passMode == PassMode::Both) {
        const Rect rows = static_cast<const Vek::GPGPU::DriverMemoryHead *>(input)->rect;
        const Rect r = node.transposedIntermediate ? Rect{rows.y0, out.x0, rows.y1, out.x1}
                                                   : Rect{out.x0, rows.y0, out.x1, rows.y1};
        Vek::GPGPU::GpuMemoryGuard intermediate(&rig.driver(), &rig.host, rig.driverContext());
        intermediate.memory = node.createGpuIntermediate(*rig.context, r, inFormat);
        node.dispatchFirstPass(t.host, target, intermediate.memory, inputs);
        void *secondInputs[2] = {intermediate.memory, input};
        node.dispatchSecondPass(t.host, target, target.memory, secondInputs);
    } else if (node.passMode == PassMode::First) {
        node.dispatchFirstPass(t.host, target, target.memory, inputs);
    } else {
        node.dispatchSecondPass(t.host, target, target.memory, inputs);
    }
    auto pixels = rig.read(target.memory, outFormat);
    target.memory = nullptr; // the rig frees it
    return pixels;
}

// A node's two passes as split nodes run them: the x pass keeps the input's rows in an image
// of the input's format, the y pass reads it upright.
std::vector<Pixel> renderSplit(KernelRig &rig, FilterSeparable &node, TestHost &t, void *input, const Rect &in,
                               const Rect &out, const PixelFormat &outFormat, const PixelFormat &inFormat) {
    const Rect mid{out.x0, in.y0, out.x1, in.y1};
    node.passMode = PassMode::First;
    GPGPULayer first(rig.context);
    first.memory = rig.image(mid, inFormat);
    first.dataRect = mid;
    first.format = inFormat;
    void *inputs[2] = {input, nullptr};
    node.dispatchFirstPass(t.host, first, first.memory, inputs);
    node.passMode = PassMode::Second;
    auto pixels = renderGpu(rig, node, t, first.memory, input, out, outFormat, inFormat);
    first.memory = nullptr; // the rig frees it
    return pixels;
}

PixelFormat formatOf(int depth) {
    PixelFormat f;
    f.flags = 0;
    f.type = depth == 32 ? 5 : 0;
    return f;
}

struct ResizeCase {
    const char *name;
    Rect input;
    Rect target; // reordered: reversed coordinates flip
};

// Reductions and enlargements along both axes, a mirrored x, a one-pixel target column and
// a one-pixel input row: the CPU resample, both GPU passes through the intermediate.
TEST(SeparableKernels, ResizeMatchesTheCpu) {
    const ResizeCase cases[] = {
        {"reduce", {0, 0, 33, 65}, {0, 0, 17, 33}},
        {"enlarge", {0, 0, 17, 3}, {0, 0, 33, 5}},
        {"flipX", {0, 0, 33, 9}, {17, 0, 0, 9}},
        {"one-pixel target", {0, 0, 20, 7}, {4, 0, 5, 13}},
        {"one-pixel input row", {0, 0, 12, 1}, {0, 0, 23, 6}},
    };
    for (const bool images : {true, false}) {
        KernelRig rig(images);
        for (const int depth : {8, 32}) {
            TestHost t;
            for (const ResizeCase &c : cases) {
                SCOPED_TRACE(std::string(images ? "images " : "buffers ") + std::to_string(depth) + " " + c.name);
                auto in = t.makeLayer(c.input, depth);
                fill(*in, 5);
                auto leaf = std::make_shared<TestLeaf>(in);
                auto node = std::make_shared<ResizeFilter>(leaf, ResizeTarget(c.target, true));
                const Rect out = node->bounds();
                auto cpu = t.makeLayer(out, depth);
                Layer *ins[] = {in.get()};
                node->processCpu(t.host, cpu.get(), ins);
                const PixelFormat f = formatOf(depth);
                rig.setLayerFormat(f);
                node->buildGpuProgram(t.host, rig.context, f);
                ASSERT_TRUE(node->program && node->program->driverProgram);
                void *input = rig.upload(*in);
                // The passes meet in an intermediate of the input's format: at 8 bits it is
                // rounded and clamped to [0, 1] (the CPU keeps the x pass's negative lobes in
                // float), which the y pass can grow to a few steps.
                compare(renderGpu(rig, *node, t, input, nullptr, out, f, f), layerPixels(*cpu),
                        depth == 8 ? 4.0f / 255.0f : 0.0f, 1e-5f);
            }
        }
    }
}

// The blur and the high-pass as whole nodes (transposed intermediate) and as split pass
// nodes (upright), for a sigma that filters and one that only copies, over sizes from one
// pixel to wider than a work group: the CPU's line recurrence within 1e-4.
TEST(SeparableKernels, GaussianMatchesTheCpu) {
    struct Case {
        const char *name;
        Rect input, output;
        float sigma;
    };
    const Case cases[] = {
        {"one pixel", {0, 0, 1, 1}, {0, 0, 1, 1}, 2.0f},
        {"17x3", {-5, -2, 22, 9}, {0, 0, 17, 3}, 2.0f},
        {"33x65 edges", {0, 0, 33, 65}, {0, 0, 33, 65}, 3.0f},
        {"wide", {-40, 0, 1960, 40}, {0, 0, 1920, 40}, 10.0f},
        {"copy", {0, 0, 9, 7}, {0, 0, 9, 7}, 0.4f},
    };
    for (const bool images : {true, false}) {
        KernelRig rig(images);
        for (const int depth : {8, 32}) {
            TestHost t;
            for (const Case &c : cases)
                for (const bool hiPass : {false, true})
                    for (const bool split : {false, true}) {
                        SCOPED_TRACE(std::string(images ? "images " : "buffers ") + std::to_string(depth) + " " +
                                     c.name + (hiPass ? " hi-pass" : " blur") + (split ? " split" : " whole"));
                        auto in = t.makeLayer(c.input, depth);
                        fill(*in, 9);
                        auto leaf = std::make_shared<TestLeaf>(in);
                        const GaussianParams params(c.sigma, c.sigma, 0.0f);
                        std::shared_ptr<GaussianBlurFilter> node =
                            hiPass ? std::make_shared<GaussianHiPassFilter>(leaf, params)
                                   : std::make_shared<GaussianBlurFilter>(leaf, params, 0, 0);
                        const int outDepth = hiPass ? 32 : depth;
                        auto cpu = t.makeLayer(c.output, outDepth);
                        Layer *ins[] = {in.get(), in.get()};
                        node->processCpu(t.host, cpu.get(), ins);

                        const PixelFormat f = formatOf(depth), of = formatOf(outDepth);
                        rig.setLayerFormat(f);
                        node->program = std::make_shared<GPGPUProgram>();
                        node->program->context = rig.context.get();
                        node->buildGpuProgram(t.host, rig.context, of);
                        ASSERT_TRUE(node->program->driverProgram);
                        void *input = rig.upload(*in);
                        std::vector<Pixel> got;
                        if (!split) {
                            node->transposedIntermediate = true;
                            got = renderGpu(rig, *node, t, input, nullptr, c.output, of, f);
                        } else {
                            got = renderSplit(rig, *node, t, input, c.input, c.output, of, f);
                        }
                        // An 8-bit source keeps its x pass in 8 bits on both sides; where the two
                        // recurrences round that intermediate to neighbouring steps, the float
                        // high-pass differs by the step times one weight of the y pass.
                        const float relative = hiPass && depth == 8 ? 1e-3f : 1e-4f;
                        compare(got, layerPixels(*cpu), outDepth == 8 ? 1.0f / 255.0f : 0.0f, relative);
                    }
        }
    }
}

} // namespace

namespace {

// LOCK_STEP and HAVE_SUBGROUPS may only choose among equally correct ways: the Gaussian
// built as the driver's answers choose and one built with the other setting of each give
// the same pixels.
TEST(SeparableKernels, GaussianIgnoresLockStepAndSubgroups) {
    KernelRig rig(true);
    TestHost t;
    auto in = t.makeLayer(Rect{0, 0, 45, 70}, 32);
    fill(*in, 3);
    auto leaf = std::make_shared<TestLeaf>(in);
    const PixelFormat f = formatOf(32);
    rig.setLayerFormat(f);
    void *input = rig.upload(*in);
    const Rect out{5, 5, 40, 65};

    GaussianBlurFilter answered(leaf, GaussianParams(3.0f, 3.0f, 0.0f), 0, 0);
    answered.buildGpuProgram(t.host, rig.context, f);
    ASSERT_TRUE(answered.program && answered.program->driverProgram);
    answered.transposedIntermediate = true;
    const auto reference = renderGpu(rig, answered, t, input, nullptr, out, f, f);

    GaussianBlurFilter other(leaf, GaussianParams(3.0f, 3.0f, 0.0f), 0, 0);
    other.lockStep = !answered.lockStep;
    other.haveSubgroups = !answered.haveSubgroups;
    const std::string options = other.gpuOptions();
    ASSERT_NE(options, answered.gpuOptions());
    // Each built as the node builds it: with the mask of the temporaries its run binds.
    const auto build = [&](const char *name, std::int32_t mask) {
        ProgramSource s;
        s.name = name;
        s.table = programTable(name, false);
        auto p = rig.build(s, options.c_str(), false);
        rig.driver().programParameter(&rig.host, rig.driverContext(), p->driverProgram, 1, mask);
        return p;
    };
    other.block0 = build("GaussBlock0", 15), other.block1 = build("GaussBlock1", 15);
    other.block2 = build("GaussBlock2", 511), other.program = build("GaussBlock3", 31);
    other.transposedIntermediate = true;
    SCOPED_TRACE(answered.gpuOptions() + " against " + options);
    EXPECT_EQ(renderGpu(rig, other, t, input, nullptr, out, f, f), reference);
}

} // namespace

namespace {

// A whole node's first pass writes its intermediate as the second pass's stage, holding
// what an image of the source's sample type would hold; split passes meet in such an image.
// Both go through the same additions along the same lines, so they give the same bits, for
// every sample type the intermediate may have (images and buffers, blur and high-pass, values
// beyond [0, 1] that the integer types clamp).
TEST(SeparableKernels, GaussianWholeNodeEqualsItsSplitPasses) {
    const Rect in{-7, -3, 61, 44}, out{0, 0, 54, 38};
    std::mt19937 rng(11);
    std::vector<Pixel> values(std::size_t(in.width() * in.height()));
    for (Pixel &p : values)
        for (float &c : p)
            c = std::uniform_real_distribution<float>(-0.2f, 1.2f)(rng);
    for (const bool images : {true, false}) {
        KernelRig rig(images);
        TestHost t;
        auto leaf = std::make_shared<TestLeaf>(t.makeLayer(in, 32));
        for (const int type : {0, 2, 4, 5})
            for (const bool hiPass : {false, true}) {
                SCOPED_TRACE(std::string(images ? "images" : "buffers") + ", sample type " + std::to_string(type) +
                             (hiPass ? ", hi-pass" : ", blur"));
                PixelFormat f;
                f.flags = 0;
                f.type = std::uint8_t(type);
                const PixelFormat of = hiPass ? formatOf(32) : f;
                rig.setLayerFormat(f);
                void *floats = rig.uploadFloats(in, values);
                void *input = rig.image(in, f);
                rig.driver().copy(&rig.host, rig.driverContext(), in, in, floats, input);
                const GaussianParams params(2.5f, 4.0f, 0.0f);
                const auto node = [&] {
                    std::shared_ptr<GaussianBlurFilter> n =
                        hiPass ? std::make_shared<GaussianHiPassFilter>(leaf, params)
                               : std::make_shared<GaussianBlurFilter>(leaf, params, 0, 0);
                    n->program = std::make_shared<GPGPUProgram>();
                    n->program->context = rig.context.get();
                    n->buildGpuProgram(t.host, rig.context, of);
                    return n;
                };
                auto whole = node();
                whole->transposedIntermediate = true;
                const auto wholePixels = renderGpu(rig, *whole, t, input, nullptr, out, of, f);
                EXPECT_EQ(wholePixels, renderSplit(rig, *node(), t, input, in, out, of, f));
            }
    }
}

} // namespace
