/*
 * Runs the optical flow's OpenCL programs and holds their results against the CPU kernels, stage
 * by stage on one pyramid level and then as whole flows. The layer format is set on the context
 * before a program is built, because the build follows it. A built flow node is handed to a
 * pipeline that takes the two frames level by level and then solves into a four-channel float
 * image, after which its planes can be read back by name. Integer gradients and patch sums must
 * match exactly, while grey planes, searched displacements and dense flow get tolerances. The last
 * test rebuilds two search stages with other settings between build and solve and expects an
 * identical flow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "filters/motion/DISFilter.h"
#include "filters/motion/DISGpu.h"
#include "filters/motion/DISGrey.h"
#include "filters/motion/MonoLayer.h"
#include "filters/spatial/ResizeFilter.h"
#include "gpu/ProgramTables.h"
#include "gpu/programs/motion/MotionGpuSupport.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "kernels/dis/DISPatch.h"
#include "motion/MotionFixtures.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Host::Generic::MonoLayer;
using Vek::Test::ClContext;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// Entry i is the place in memory of channel i, counted as R, G, B, A: in ARGB red sits at 1 and
// alpha at 0.
constexpr std::array<unsigned, 4> kRGBA{0, 1, 2, 3}, kARGB{1, 2, 3, 0}, kBGRA{2, 1, 0, 3};

KernelArgument intArgument(const char *name, int value) {
    KernelArgument a;
    a.name = name;
    a.type = 5;
    a.values[0].i = value;
    return a;
}

// The argument list is taken by value because the call appends to it, so callers pass just the
// arguments they mean.
void run(ClContext &cl, const std::shared_ptr<GPGPUProgram> &program, void *output, std::vector<void *> inputs,
         std::vector<KernelArgument> arguments) {
    // A default-constructed argument ends the list. runProgram gets a count for the inputs but
    // none for the arguments, so this entry has to come last.
    arguments.push_back(KernelArgument());
    // The run covers the output's whole rectangle, read from the head at the start of the driver
    // memory; the output must therefore be a pointer to such memory.
    const Rect rect = static_cast<Vek::GPGPU::DriverMemoryHead *>(output)->rect;
    cl.d().runProgram(&cl.gpuHost, cl.dc(), program->driverProgram, rect, output, inputs.data(), int(inputs.size()),
                      arguments.data(), nullptr);
}

// A flow node over two frames whose GPU programs are built for the frames' format.
std::shared_ptr<DISFilter> builtNode(TestHost &t, ClContext &cl, const std::shared_ptr<Layer> &a,
                                     const std::shared_ptr<Layer> &b, const DISParams &params) {
    // The format comes from the first frame alone, so the second frame must share its depth and
    // channel order.
    const PixelFormat format = ClContext::formatOf(*a);
    cl.ctx->setLayerFormat(format);
    auto node = std::make_shared<DISFilter>(std::make_shared<TestLeaf>(a), std::make_shared<TestLeaf>(b), params);
    node->buildGpuProgram(t.host, cl.ctx, format);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. A failed
    // build is recorded here and the node is still returned.
    EXPECT_TRUE(node->program && node->program->driverProgram);
    return node;
}

// The grey conversion alone, built as the flow builds it for the frames' format.
std::shared_ptr<GPGPUProgram> greyProgram(ClContext &cl, const PixelFormat &format) {
    cl.ctx->setLayerFormat(format);
    ProgramSource source;
    source.table = Vek::GPGPU::packedProgram("DISFlowColor");
    source.name = "DISFlowColor";
    source.kernel = "dis_grey";
    std::shared_ptr<GPGPUProgram> program;
    cl.ctx->obtainProgram(program, source, nullptr, true, true, true);
    // The parameter is set on the driver program itself, so this has to follow obtainProgram and
    // precede the first run.
    cl.d().programParameter(&cl.gpuHost, cl.dc(), program->driverProgram,
                            Vek::GPGPU::ProgramParameter::VariantFormatSource, 1);
    return program;
}

// Samples of every kind, beyond white and below black included, so the clamps are reached.
void fillRandom(Layer &layer, std::mt19937 &rng) {
    const Rect r = layer.dataRect();
    // Words reach 40000, about 1.22 times a white level of 32768, and bytes span their full range.
    // The distributions draw int because the standard does not allow them for 8-bit types.
    std::uniform_int_distribution<int> byte(0, 255), word(0, 40000);
    std::uniform_real_distribution<float> real(-0.2f, 1.3f);
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x) {
            // Addressing each pixel through the layer keeps this independent of row padding. The
            // four samples are filled in memory order, alpha included, whatever the channel order
            // is.
            std::uint8_t *p = layer.pixelAddress(x, y);
            for (int k = 0; k < 4; ++k) {
                if (layer.bitDepth() == 8)
                    p[k] = std::uint8_t(byte(rng));
                else if (layer.bitDepth() == 16)
                    reinterpret_cast<std::uint16_t *>(p)[k] = std::uint16_t(word(rng));
                else
                    reinterpret_cast<float *>(p)[k] = real(rng);
            }
        }
}

TEST(DISGpu, GreyPlanesMatchTheCpuInEveryFormatSizeAndMemoryKind) {
    struct Format {
        const char *name;
        int depth;
        // Left empty, the white level keeps the layer's default; here the 16-bit format alone sets
        // one.
        std::optional<int> white;
        std::array<unsigned, 4> order;
    };
    const Format formats[] = {{"8-bit RGBA", 8, {}, kRGBA},
                              {"8-bit BGRA", 8, {}, kBGRA},
                              {"16-bit white 32768", 16, 32768, kARGB},
                              {"float", 32, {}, kRGBA}};
    // From a single pixel, where each neighbour is a repeated edge, through odd sizes to a wide
    // strip.
    const std::array<int, 2> sizes[] = {{1, 1}, {17, 3}, {33, 65}, {1920, 40}};
    // One generator with a fixed seed runs through the cases, so they get different samples yet
    // repeat from run to run. Adding or reordering cases changes the data of those that follow.
    std::mt19937 rng(7);
    for (const bool images : {true, false}) {
        ClContext cl(images);
        for (const Format &f : formats) {
            TestHost t;
            LayerStyle style;
            style.whiteLevel = f.white;
            style.order = f.order;
            // This small layer serves to derive the format; the program built from it is reused
            // for each size and border below, which reach it through the output rectangle and an
            // argument.
            auto probe = t.makeLayer({0, 0, 8, 8}, f.depth, style);
            auto grey = greyProgram(cl, ClContext::formatOf(*probe));
            for (const auto &size : sizes)
                for (const int border : {0, 16}) {
                    SCOPED_TRACE(testing::Message() << (images ? "images " : "buffers ") << f.name << " " << size[0]
                                                    << "x" << size[1] << " border " << border);
                    // The level image starts one pixel in, so the first row and column of the
                    // plane repeat its edge as well as the border does.
                    auto source = t.makeLayer({1, 1, size[0] + 1, size[1] + 1}, f.depth, style);
                    fillRandom(*source, rng);
                    // The border is added on both sides: 17x3 with a border of 16 gives a plane of
                    // 49x35.
                    const Rect planeRect{0, 0, size[0] + 2 * border, size[1] + 2 * border};
                    void *plane = cl.plane(planeRect, 0);
                    run(cl, grey, plane, {cl.memoryOf(*source)}, {intArgument("border_size", border)});
                    const auto gpu = cl.read<std::uint8_t>(plane);

                    MonoLayer cpu(t.host);
                    cpu.allocate(planeRect, 8);
                    convertToGrey(*source, cpu.layer(), cpu.rect(), border);
                    int worst = 0;
                    // The GPU bytes come back as tightly packed rows, and the rectangle starts at
                    // zero, so x1 serves as both width and row stride.
                    for (int y = 0; y < planeRect.y1; ++y)
                        for (int x = 0; x < planeRect.x1; ++x)
                            worst = std::max(worst, std::abs(int(gpu[std::size_t(y * planeRect.x1 + x)]) -
                                                             int(cpu.plane<std::uint8_t>().at(x, y))));
                    // One grey step of difference is allowed for rounding. Checking the worst
                    // pixel gives one failure per case instead of one per pixel.
                    EXPECT_LE(worst, 1);
                }
        }
    }
}

// Sobel of a grey plane with the edges repeated, as the flow defines it.
std::vector<std::int16_t> sobel(const std::vector<std::uint8_t> &g, int w, int h, bool alongX) {
    // Weights 1, 2, 1 across the direction of the difference bound the result to 4 * 255 = 1020
    // either way, well within 16 bits.
    std::vector<std::int16_t> out(g.size());
    // Coordinates are clamped one by one, so at x = 0 the left neighbour is the pixel itself, and
    // a corner repeats in both directions.
    auto at = [&](int x, int y) { return int(g[std::size_t(std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1))]); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[std::size_t(y * w + x)] =
                std::int16_t(alongX ? (at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1)) -
                                          (at(x - 1, y - 1) + 2 * at(x - 1, y) + at(x - 1, y + 1))
                                    : (at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1)) -
                                          (at(x - 1, y - 1) + 2 * at(x, y - 1) + at(x + 1, y - 1)));
    return out;
}

// A view that owns nothing: the vector must outlive it and must not be resized meanwhile. The
// width is the row stride in elements, not bytes.
template <class T> Vek::Kernels::DisPlane<T> planeOf(std::vector<T> &v, int w) {
    return Vek::Kernels::DisPlane<T>{v.data(), w};
}

// Takes a copy because it sorts. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // The index is truncated: of 100 values, 0.5 picks index 50 and 0.99 picks index 99. The
    // minimum keeps p = 1 from reading past the end.
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// One level (a frame narrow enough for a single pyramid level): every plane the GPU makes
// equals what the CPU stage makes from the GPU's own inputs; the search, which propagates
// in its own order, lands on the CPU's displacements.
TEST(DISGpu, EveryStageOfALevelMatchesItsCpuTwin) {
    const int w = 41, h = 37;
    for (const bool images : {true, false}) {
        SCOPED_TRACE(images ? "images" : "buffers");
        ClContext cl(images);
        TestHost t;
        auto a = t.makeLayer({0, 0, w, h}, 8), b = t.makeLayer({0, 0, w, h}, 8);
        Vek::Test::paint(*a, [](double &, double &) {});
        // A shift by fractions of a pixel, so that the search has to settle between whole-pixel
        // positions.
        Vek::Test::paint(*b, [](double &x, double &y) { x -= 1.3, y += 0.7; });
        auto node = builtNode(t, cl, a, b, DISParams(0, 0));
        const DISLevels lv = disLevels(Rect{0, 0, w, h}, node->parameters().finestScale);
        // The rest reads planes of level 0 and compares the output with that level's flow
        // directly, which holds only while there is a single level.
        ASSERT_EQ(lv.coarsest, 0);
        int steps = 0;
        DisGpuPipeline pipeline(*node, *cl.ctx, lv, PixelFormat(), [&] { ++steps; });
        // Levels are added before solve, which works on what has been added.
        pipeline.addLevel(0, cl.memoryOf(*a), cl.memoryOf(*b));
        void *out = cl.floatImage({0, 0, w, h});
        pipeline.solve(out, {0, 0, w, h});
        EXPECT_EQ(steps, 4); // patch sums, search, densification, output

        auto plane = [&](const char *name) { return pipeline.planeMemory(name, 0); };
        auto grey0 = cl.read<std::uint8_t>(plane("grey0"));
        auto grey1 = cl.read<std::uint8_t>(plane("grey1"));
        // This plane carries a border of 16 pixels on each side, hence the stride of w + 32 where
        // the search reads it.
        auto grey1Ext = cl.read<std::uint8_t>(plane("grey1Ext"));
        auto gradX = cl.read<std::int16_t>(plane("gradX"));
        auto gradY = cl.read<std::int16_t>(plane("gradY"));
        // Integer arithmetic on the GPU's own grey plane leaves no room for rounding, so equality
        // is exact.
        EXPECT_EQ(gradX, sobel(grey0, w, h, true));
        EXPECT_EQ(gradY, sobel(grey0, w, h, false));

        Vek::Kernels::DisLevelGeometry g;
        g.w = w, g.h = h, g.s = node->parameters().patchStride;
        g.nX = int(disPatchCount(w, g.s)), g.nY = int(disPatchCount(h, g.s));
        // The row planes hold the intermediate sums: one cell per patch column for each pixel row,
        // before the rows are summed into patches. With nX columns that is nX * h cells against nX
        // * nY patches.
        const std::size_t patches = std::size_t(g.nX * g.nY), rowCells = std::size_t(g.nX * h);
        std::vector<float> cpuPatch[5], cpuRow[5];
        for (int k = 0; k < 5; ++k)
            cpuPatch[k].assign(patches, 0.0f), cpuRow[k].assign(rowCells, 0.0f);
        // Bundles five vectors in the order XX, YY, XY, X, Y. The name tables below follow the
        // same order, so a change in one must be made in the others.
        auto tensorOf = [&](std::vector<float> *v) {
            return Vek::Kernels::DisTensorPlanes{planeOf(v[0], g.nX), planeOf(v[1], g.nX), planeOf(v[2], g.nX),
                                                 planeOf(v[3], g.nX), planeOf(v[4], g.nX)};
        };
        // Fed with the gradients read from the GPU, so that a difference found here belongs to the
        // sums and not to an earlier stage.
        Vek::Kernels::disPrecomputeStructureTensor(tensorOf(cpuPatch), tensorOf(cpuRow), planeOf(gradX, w),
                                                   planeOf(gradY, w), g);
        const char *patchNames[] = {"patchXX", "patchYY", "patchXY", "patchX", "patchY"};
        const char *rowNames[] = {"rowXX", "rowYY", "rowXY", "rowX", "rowY"};
        std::vector<float> gpuPatch[5];
        for (int k = 0; k < 5; ++k) {
            gpuPatch[k] = cl.read<float>(plane(patchNames[k]));
            // Floats are compared bit for bit, which asks the GPU to add in the CPU's order. The
            // sums read here also feed the CPU search below.
            EXPECT_EQ(gpuPatch[k], cpuPatch[k]) << patchNames[k];
            EXPECT_EQ(cl.read<float>(plane(rowNames[k])), cpuRow[k]) << rowNames[k];
        }

        // The search from zero displacement, on the CPU over one band.
        std::vector<float> cpuU(patches, 0.0f), cpuV(patches, 0.0f), zero(std::size_t(w * h), 0.0f);
        // One zero plane serves as both components of the starting flow. The displacement planes
        // are written, while the image, gradient and sum planes come from the GPU.
        const Vek::Kernels::DisSearchPlanes search{planeOf(cpuU, g.nX), planeOf(cpuV, g.nX), planeOf(zero, w),
                                                   planeOf(zero, w),    planeOf(grey0, w),   planeOf(grey1Ext, w + 32),
                                                   planeOf(gradX, w),   planeOf(gradY, w),   tensorOf(gpuPatch)};
        // Half the node's iteration count, truncated: 25 would give 12.
        const int iterations = int(float(node->parameters().gradientDescentIterations) * 0.5f);
        Vek::Kernels::disPatchInverseSearch(0, 1, search, g, 2, iterations);
        auto gpuU = cl.read<float>(plane("patchFlowX"));
        auto gpuV = cl.read<float>(plane("patchFlowY"));
        std::vector<double> apart;
        for (std::size_t i = 0; i < patches; ++i)
            apart.push_back(std::hypot(gpuU[i] - cpuU[i], gpuV[i] - cpuV[i]));
        // Limits on the median and the 99th percentile, in pixels, rather than on the maximum:
        // with another propagation order a few patches may settle elsewhere, and up to about one
        // in a hundred may do so here.
        EXPECT_LE(percentile(apart, 0.5), 0.1);
        EXPECT_LE(percentile(apart, 0.99), 0.5);

        // The densification of the GPU's own patch displacements.
        std::vector<float> denseU(std::size_t(w * h)), denseV(std::size_t(w * h));
        // Starts from gpuU and gpuV, not the CPU's search result, so the distance tolerated above
        // does not leak into this comparison. The second frame is the plane without a border.
        const Vek::Kernels::DisDensifyPlanes densify{planeOf(denseU, w),  planeOf(denseV, w), planeOf(gpuU, g.nX),
                                                     planeOf(gpuV, g.nX), planeOf(grey0, w),  planeOf(grey1, w)};
        Vek::Kernels::disDensification(0, 1, densify, g);
        auto flowX = cl.read<float>(plane("flowX"));
        auto flowY = cl.read<float>(plane("flowY"));
        auto result = cl.read<float>(out, 4);
        for (std::size_t i = 0; i < denseU.size(); ++i) {
            // Absolute up to a displacement of one pixel and relative beyond it: at 20 pixels the
            // tolerance is 2e-4. ASSERT stops at the first bad pixel instead of reporting the
            // whole plane.
            ASSERT_NEAR(flowX[i], denseU[i], 1e-5 * std::max(1.0f, std::fabs(denseU[i]))) << i;
            ASSERT_NEAR(flowY[i], denseV[i], 1e-5 * std::max(1.0f, std::fabs(denseV[i]))) << i;
            // At level 0 the output is the dense flow itself, {u, v, 0, 0} in memory order.
            EXPECT_EQ(result[4 * i], flowX[i]);
            EXPECT_EQ(result[4 * i + 1], flowY[i]);
            EXPECT_EQ(result[4 * i + 2], 0.0f);
            EXPECT_EQ(result[4 * i + 3], 0.0f);
        }
    }
}

// Rebuilds the two patch-row stages for another work-group width and lock-step setting.
void rebuildRowStages(ClContext &cl, DISFilter &node, int width, bool lockStep) {
    // Both settings must be stored before searchOptions is called, since the new build takes its
    // options from the node.
    node.workGroupSize = width;
    node.lockStep = lockStep;
    const std::string options = node.searchOptions();
    const std::pair<std::shared_ptr<GPGPUProgram> *, const char *> stages[] = {
        {&node.searchFwd1Program, "dis_patch_inverse_search_fwd_1"},
        {&node.searchBwd1Program, "dis_patch_inverse_search_bwd_1"}};
    for (const auto &[holder, kernel] : stages) {
        ProgramSource source;
        source.table = Vek::GPGPU::packedProgram("DISFlow");
        source.name = "DISFlow";
        source.kernel = kernel;
        // Drops the node's hold on the earlier build, so that the pointer is empty when
        // obtainProgram fills it.
        holder->reset();
        cl.ctx->obtainProgram(*holder, source, options.c_str(), false, true, true);
        // The parameter belongs to the driver program, so a rebuilt one needs it again. The
        // forward stage gets a mask of six low bits and the backward stage one of four; the holder
        // tells which stage this is.
        cl.d().programParameter(&cl.gpuHost, cl.dc(), (*holder)->driverProgram,
                                Vek::GPGPU::ProgramParameter::RawBufferInputs,
                                *holder == node.searchFwd1Program ? 63 : 15);
    }
}

// The GPU flow of a frame pair, the pyramid's level images scaled down on the CPU as the
// CPU pipeline scales them. The node is built from the driver's answers; `adjust` may then
// look at its settings or rebuild its stages before the flow runs.
std::vector<float> gpuFlow(ClContext &cl, TestHost &t, const std::shared_ptr<Layer> &a, const std::shared_ptr<Layer> &b,
                           const DISParams &params, const std::function<void(DISFilter &)> &adjust = {}) {
    auto node = builtNode(t, cl, a, b, params);
    // Runs after the build and before the pipeline is made, so changed settings and replaced
    // programs are in place for it. An empty function is skipped.
    if (adjust)
        adjust(*node);
    const Rect frame = a->dataRect();
    const DISLevels lv = disLevels(frame, params.finestScale);
    int steps = 0;
    DisGpuPipeline pipeline(*node, *cl.ctx, lv, PixelFormat(), [&] { ++steps; });
    std::shared_ptr<Layer> level0 = a, level1 = b;
    // Keeps the scaled layers alive until the function returns: level0 and level1 move on at each
    // turn, while the pipeline still has the memory of earlier levels to work on.
    std::vector<std::shared_ptr<Layer>> kept;
    // Goes from fine to coarse, because each level is scaled from the one before it and not from
    // the frame. With a finest level of 2, the first step scales the frame straight to level 2 and
    // the next takes level 2 to level 3.
    for (std::int32_t L = lv.finest; L <= lv.coarsest; ++L) {
        const Rect R{0, 0, int(lv.levelWidth(L)), int(lv.levelHeight(L))};
        auto down = [&](const std::shared_ptr<Layer> &from) {
            auto to = t.makeLayer(R, from->bitDepth());
            auto resize = std::make_shared<ResizeFilter>(std::make_shared<TestLeaf>(from), ResizeTarget(R, false));
            renderToLayer(*resize, t.host, to.get());
            kept.push_back(to);
            return to;
        };
        level0 = down(level0);
        level1 = down(level1);
        pipeline.addLevel(L, cl.memoryOf(*level0), cl.memoryOf(*level1));
    }
    void *out = cl.floatImage(frame);
    // The output has the frame's size even when the finest level is smaller, so the flow is scaled
    // up on the way out.
    pipeline.solve(out, frame);
    // Per level the patch sums, the search, the densification and the upscaling.
    EXPECT_EQ(steps, 4 * lv.count());
    return cl.read<float>(out, 4);
}

// Flows of shifted, rotated and piecewise-moving textures follow the CPU's flow.
TEST(DISGpu, FlowsFollowTheCpuOnMovingTextures) {
    const Rect frame{0, 0, 160, 96};
    // Three degrees about the frame's centre: hardly any motion in the middle and about 4.9 pixels
    // at the corners, 93 pixels away.
    const double angle = 3.0 * M_PI / 180.0, cx = 80.0, cy = 48.0;
    const struct {
        const char *name;
        // Maps change the coordinates in place.
        std::function<void(double &, double &)> map;
    } motions[] = {
        {"shift", [](double &x, double &y) { x -= 1.6, y += 0.8; }},
        {"rotation",
         [&](double &x, double &y) {
             // Both offsets are taken before x is overwritten, as the line for y needs the old x
             // too.
             const double dx = x - cx, dy = y - cy;
             x = std::cos(angle) * dx + std::sin(angle) * dy + cx;
             y = -std::sin(angle) * dx + std::cos(angle) * dy + cy;
         }},
        {"two pieces", [](double &x, double &y) { x < 80.0 ? (x -= 2.2, y += 0.5) : (x += 1.4, y -= 0.6); }},
    };
    for (const bool images : {true, false}) {
        ClContext cl(images);
        for (const auto &m : motions) {
            SCOPED_TRACE(testing::Message() << (images ? "images " : "buffers ") << m.name);
            TestHost t;
            // Fixes the host's thread count, so the comparison does not depend on how many threads
            // a machine would offer.
            t.bridge.setThreadCount(1);
            auto a = t.makeLayer(frame, 8), b = t.makeLayer(frame, 8);
            Vek::Test::paint(*a, [](double &, double &) {});
            Vek::Test::paint(*b, m.map);
            const auto gpu = gpuFlow(cl, t, a, b, DISParams(0, 0));

            // The CPU flow is rendered into a float layer, since displacements are signed and
            // fractional while the frames are 8-bit.
            auto cpu = t.makeLayer(frame, 32);
            auto node = std::make_shared<DISFilter>(std::make_shared<TestLeaf>(a), std::make_shared<TestLeaf>(b),
                                                    DISParams(0, 0));
            renderToLayer(*node, t.host, cpu.get());
            std::vector<double> apart;
            for (int y = 0; y < frame.y1; ++y)
                for (int x = 0; x < frame.x1; ++x) {
                    const float *c = reinterpret_cast<const float *>(cpu->pixelAddress(x, y));
                    // Four floats per pixel in packed rows: pixel (2, 1) starts at 4 * (160 + 2) =
                    // 648. The first two are the displacement.
                    const float *g = &gpu[std::size_t(4 * (y * frame.x1 + x))];
                    apart.push_back(std::hypot(g[0] - c[0], g[1] - c[1]));
                }
            // The same limits as for a single level's search, now on the finished flow, where
            // differences between levels could add up.
            EXPECT_LE(percentile(apart, 0.5), 0.1);
            EXPECT_LE(percentile(apart, 0.99), 0.5);
        }
    }
}

// The patch-row stages give the same flow whatever the group width and whether the
// vendor's groups run in lock-step: the flow built as the driver's answers choose is the
// reference, and the other lock-step setting at that width and the other widths follow it.
TEST(DISGpu, FlowDoesNotDependOnTheGroupWidthOrLockStep) {
    const Rect frame{0, 0, 96, 64};
    ClContext cl(true);
    TestHost t;
    auto a = t.makeLayer(frame, 8), b = t.makeLayer(frame, 8);
    Vek::Test::paint(*a, [](double &, double &) {});
    Vek::Test::paint(*b, [](double &x, double &y) { x -= 1.2, y -= 0.4; });
    int width = 0;
    bool lockStep = false;
    std::string options;
    // This callback just records what the node chose; the flow then runs on the programs as first
    // built.
    const auto reference = gpuFlow(cl, t, a, b, DISParams(0, 0), [&](DISFilter &node) {
        width = node.workGroupSize;
        lockStep = node.lockStep;
        options = node.searchOptions();
    });
    // The stages really were built with the options the answers gave.
    EXPECT_NE(options.find("-D LOCK_STEP=" + std::to_string(lockStep ? 1 : 0)), std::string::npos) << options;
    // The choices avoid repeating the reference: a width of 16 gives 16, 8 and 64, while a width
    // of 8 gives 8 with the other lock-step setting and then 64 with both.
    const std::pair<int, bool> others[] = {
        {width, !lockStep}, {width == 8 ? 64 : 8, true}, {width == 64 ? 8 : 64, false}};
    for (const auto &[w, lock] : others) {
        SCOPED_TRACE(testing::Message() << "width " << w << " lock-step " << lock);
        // A new node is built for each setting and its two row stages replaced before the solve.
        // The flows must be equal bit for bit, so the group width must not change the order of
        // additions.
        EXPECT_EQ(gpuFlow(cl, t, a, b, DISParams(0, 0), [&](DISFilter &node) { rebuildRowStages(cl, node, w, lock); }),
                  reference);
    }
}

} // namespace
