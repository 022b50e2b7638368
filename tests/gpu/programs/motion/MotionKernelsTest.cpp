/*
 * Runs each motion filter node over the same input pixels twice, once on its CPU path and once as
 * an OpenCL kernel, and compares the two results channel by channel. The table in programs() says,
 * for each kernel, how to make its node, what kinds of image it reads and writes, and how to fill
 * its inputs. The one test crosses that table with kFormats, four sizes and two memory modes.
 * Layers filled by fill() serve both the CPU call and the uploads, so a difference comes from the
 * computation or the layout and not from the input. The output format and the program's flags
 * decide how large a difference passes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "filters/motion/AffineSimilarityFilter.h"
#include "filters/motion/DetectMotionFilter.h"
#include "filters/motion/GuidedCorrelationFilter.h"
#include "filters/motion/WarpFilter.h"
#include "gpu/programs/KernelRig.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::KernelRig;
using Vek::Test::LayerStyle;
using Vek::Test::Pixel;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// A frame format under test. An unset white level goes into the LayerStyle as unset. The channel
// order is used for the float layers of the same case too, except for inputs marked rawFloats.
struct Format {
    const char *name;
    int depth;
    std::optional<int> white;
    std::array<unsigned, 4> order;
};

// The orders differ on purpose between entries: a kernel that ignored the order would mix up
// channels in the BGRA and 16-bit cases. The 16-bit tolerance in the test is written as 1 / 32768,
// so it and the white level here must change together.
const Format kFormats[] = {{"8-bit RGBA", 8, {}, {0, 1, 2, 3}},
                           {"8-bit BGRA", 8, {}, {2, 1, 0, 3}},
                           {"16-bit white 32768", 16, 32768, {1, 2, 3, 0}},
                           {"float", 32, {}, {0, 1, 2, 3}}};

// What a program reads or writes: an image in the layer format, or four floats.
enum class Kind { Layer, Float };

// One kernel: its node over the given input nodes, the kinds of its inputs and output, how
// its inputs are filled (input index, logical pixel position, random source), and whether
// it takes an exponential (a looser float tolerance).
struct Program {
    // Must equal the name in the node's program source, which the test asserts.
    // TemporalMultAddDetectMotion is the one exception, because it runs the program named
    // DetectMotion.
    const char *name;
    // Entry i decides the format of layer i, and that layer becomes leaf i and memory object i, so
    // the order here is the order of the kernel's inputs.
    std::vector<Kind> inputs;
    Kind output;
    // Called again for each size with leaves over that size's layers, so no node carries state
    // from one size to the next.
    std::function<std::shared_ptr<Filter>(const std::vector<FilterBase::Ptr> &)> node;
    // The position is absolute, not relative to the input's own rectangle. Inputs with different
    // rectangles therefore still agree on the texture at a shared position.
    std::function<Pixel(int input, int x, int y, std::mt19937 &rng)> value;
    // Matters for float output alone: integer output is held to one step whatever this says. The
    // table sets this flag and the ones after it by position, so a new flag belongs at the end.
    bool exponential = false;
    // Four-float inputs that are data, not colour (an offset field): stored in memory order.
    bool rawFloats = false;
    // Values stored in the frame's format on the way (a mask, an unmultiplied sum): a step of
    // that format in the unmultiplied sum moves a similarity by up to 1 / limit steps, which
    // the running sum's alpha (up to 2) scales again.
    bool frameSteps = false;
};

float uniform(std::mt19937 &rng, float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

// Two frames that mostly agree: a texture and a copy with a few differing patches.
Pixel frameValue(int input, int x, int y, std::mt19937 &rng) {
    // t stays between 0.2 and 0.8, so the unpatched colours fit the integer formats without
    // clamping; at (0, 0) it is 0.5, giving 0.5, 0.45, 0.5 and alpha 1. The differing patches are
    // 5 by 3 tiles, one in four along a row and shifted by a tile per tile row: x 0 to 4 and 20 to
    // 24 in rows 0 to 2, then x 15 to 19 in rows 3 to 5.
    const float t = 0.5f + 0.3f * std::sin(0.3f * float(x) + 0.2f * float(y));
    Pixel p{t, 0.9f * t, 0.8f * t + 0.1f, 1.0f};
    if (input == 1 && (x / 5 + y / 3) % 4 == 0)
        for (float &c : p)
            c = std::fmin(1.0f, c + uniform(rng, 0.0f, 0.3f));
    return p;
}

const std::vector<Program> &programs() {
    // Built on the first call and kept until the process ends, so references into the table stay
    // valid for the whole test.
    static const std::vector<Program> all = {
        {"DetectMotion",
         {Kind::Layer, Kind::Layer},
         Kind::Layer,
         [](const std::vector<FilterBase::Ptr> &in) {
             return std::make_shared<DetectMotionFilter>(in[0], in[1], false, 0.2f, 1.0f);
         },
         frameValue},
        {"TemporalMultAddDetectMotion",
         {Kind::Layer, Kind::Float},
         Kind::Float,
         [](const std::vector<FilterBase::Ptr> &in) {
             // The same class as the entry above, with its third argument true. The second input
             // is then a float running sum and the output is float as well.
             return std::make_shared<DetectMotionFilter>(in[0], in[1], true, 0.2f, 0.25f);
         },
         [](int input, int x, int y, std::mt19937 &rng) {
             Pixel p = frameValue(input, x, y, rng);
             if (input == 1) { // a premultiplied running sum, its alpha sometimes 0
                 // Alpha is 0 where x + y is a multiple of 7, such as (3, 4), and the
                 // multiplication then clears the colours too, as premultiplied pixels require.
                 // Elsewhere alpha lies between 0.5 and 2, so a colour may exceed 1; the float
                 // layer keeps it unclamped.
                 const float a = (x + y) % 7 == 0 ? 0.0f : uniform(rng, 0.5f, 2.0f);
                 p = {p[0] * a, p[1] * a, p[2] * a, a};
             }
             return p;
         },
         false,
         false,
         true},
        {"Warp",
         {Kind::Layer, Kind::Float},
         Kind::Layer,
         [](const std::vector<FilterBase::Ptr> &in) { return std::make_shared<WarpFilter>(in[0], in[1]); },
         [](int input, int x, int y, std::mt19937 &rng) {
             // The first two channels carry an offset of either sign with a fractional part. Since
             // this entry sets rawFloats, the frame's channel order does not move the pair to
             // other places in the pixel.
             if (input == 1)
                 return Pixel{uniform(rng, -3.0f, 3.0f), uniform(rng, -3.0f, 3.0f), 0.0f, 0.0f};
             return frameValue(0, x, y, rng);
         },
         false,
         true},
        {"GuidedCorrelation2",
         {Kind::Layer, Kind::Layer},
         Kind::Float,
         [](const std::vector<FilterBase::Ptr> &in) { return std::make_shared<GuidedCorrelationFilter>(in[0], in[1]); },
         frameValue},
        {"GuidedCorrelation",
         {Kind::Layer, Kind::Layer, Kind::Layer, Kind::Layer},
         Kind::Float,
         [](const std::vector<FilterBase::Ptr> &in) {
             // The constructor takes two inputs and addInput appends the rest, so the calls below
             // fix which leaf becomes input 2 and which input 3. The input count also decides the
             // program: GuidedCorrelation is expected here, GuidedCorrelation2 for two inputs.
             auto n = std::make_shared<GuidedCorrelationFilter>(in[0], in[1]);
             n->addInput(in[2]);
             n->addInput(in[3]);
             return n;
         },
         [](int, int, int, std::mt19937 &rng) {
             // Elements in braces are evaluated left to right, so the draws reach the channels in
             // a fixed order. Arguments of an ordinary function call would have no such guarantee.
             return Pixel{uniform(rng, 0, 1), uniform(rng, 0, 1), uniform(rng, 0, 1), uniform(rng, 0, 1)};
         }},
        {"AffineSimilarity",
         {Kind::Float, Kind::Float, Kind::Float},
         Kind::Float,
         [](const std::vector<FilterBase::Ptr> &in) {
             return std::make_shared<AffineSimilarityFinalFilter>(in[0], in[1], in[2]);
         },
         [](int input, int x, int, std::mt19937 &rng) {
             // Variances (some exactly 0) and a covariance of either sign.
             const float lo = input == 2 ? -0.02f : 0.0f;
             Pixel p;
             // The zero depends on x alone, so where inputs 0 and 1 overlap at x = 5, both
             // variances are 0 in all four channels while the covariance is still drawn from -0.02
             // to 0.02.
             for (float &c : p)
                 c = x % 5 == 0 && input < 2 ? 0.0f : uniform(rng, lo, 0.02f);
             return p;
         }},
        {"AffineSimilarityExp",
         {Kind::Float},
         Kind::Layer,
         [](const std::vector<FilterBase::Ptr> &in) {
             return std::make_shared<AffineSimilarityExpFilter>(in[0], 0.1f);
         },
         [](int, int, int, std::mt19937 &rng) {
             // One draw fills all four channels; the three-input entry below draws each channel
             // separately.
             const float s = uniform(rng, -0.05f, 0.05f);
             return Pixel{s, s, s, s};
         },
         true},
        {"AffineSimilarityExp3",
         {Kind::Float, Kind::Float, Kind::Float},
         Kind::Layer,
         [](const std::vector<FilterBase::Ptr> &in) {
             // Two further inputs turn the same class into the three-input program, which the test
             // expects under the name AffineSimilarityExp3.
             auto n = std::make_shared<AffineSimilarityExpFilter>(in[0], 0.1f);
             n->addInput(in[1]);
             n->addInput(in[2]);
             return n;
         },
         [](int input, int, int, std::mt19937 &rng) {
             const float lo = input == 2 ? -0.01f : 0.0f;
             return Pixel{uniform(rng, lo, 0.01f), uniform(rng, lo, 0.01f), uniform(rng, lo, 0.01f),
                          uniform(rng, lo, 0.01f)};
         },
         true},
    };
    return all;
}

// Writes logical values into a layer of any of the test formats (integers rounded and
// clamped to the white level).
void fill(Layer &layer, const std::function<Pixel(int, int)> &value) {
    const Rect r = layer.dataRect();
    const PixelFormat f = Vek::Test::hostFormatOf(layer);
    // The order packs four two-bit positions with logical channel 0 in the top bits, so idx[k] is
    // the place of channel k within the pixel. For example 0x93, binary 10 01 00 11, gives 2, 1,
    // 0, 3: channel 0 is stored as the third sample.
    const int idx[4] = {f.order >> 6, (f.order >> 4) & 3, (f.order >> 2) & 3, f.order & 3};
    // The stored value of logical 1: with white 32768, 0.5 becomes 16384. The 32-bit branch below
    // does not use it and does not clamp, which the negative offsets and the sums above 1 depend
    // on.
    const float white = layer.bitDepth() == 8 ? 255.0f : float(layer.whiteLevel());
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            const Pixel v = value(x, y);
            std::uint8_t *p = layer.pixelAddress(x, y);
            for (int k = 0; k < 4; ++k) {
                const float c = v[std::size_t(k)];
                const int at = idx[k];
                if (layer.bitDepth() == 32)
                    reinterpret_cast<float *>(p)[at] = c;
                else if (layer.bitDepth() == 16)
                    reinterpret_cast<std::uint16_t *>(p)[at] =
                        std::uint16_t(std::lround(std::fmin(std::fmax(c, 0.0f), 1.0f) * white));
                else
                    p[at] = std::uint8_t(std::lround(std::fmin(std::fmax(c, 0.0f), 1.0f) * white));
            }
        }
}

// Every motion kernel on PoCL against its CPU kernel, for every test format, odd sizes,
// inputs that miss part of the output, with images and with buffers only.
TEST(MotionKernels, EveryKernelMatchesItsCpuKernel) {
    const std::array<int, 2> sizes[] = {{1, 1}, {17, 3}, {33, 65}, {1920, 40}};
    // One generator with a fixed seed feeds all cases in loop order. Adding a format, size or
    // program changes the random pixels of the cases that come after it.
    std::mt19937 rng(11);
    // Two modes, four formats, eight programs and four sizes make 256 comparisons, with one rig
    // for each mode.
    for (const bool images : {true, false}) {
        KernelRig rig(images);
        for (const Format &format : kFormats)
            for (const Program &program : programs()) {
                TestHost t;
                LayerStyle style;
                style.whiteLevel = format.white;
                style.order = format.order;
                // Float layers in the frame's channel order, as the graph makes them.
                LayerStyle floatStyle;
                floatStyle.order = format.order;
                // A throwaway one-pixel layer yields the pixel format that this depth and style
                // produce. The rig receives it before the uploads and the build, and programSource
                // gets the same value, so memory and kernel agree on the layout.
                const PixelFormat host = Vek::Test::hostFormatOf(*t.makeLayer({0, 0, 1, 1}, format.depth, style));
                rig.setLayerFormat(host);
                // Filled at the first size and reused for the other three, as the source is
                // requested for a format and not for a size. Its place inside the program loop
                // makes each format and program start with a build of its own.
                std::shared_ptr<GPGPUProgram> built;
                for (const auto &size : sizes) {
                    SCOPED_TRACE(testing::Message() << (images ? "images " : "buffers ") << program.name << " "
                                                    << format.name << " " << size[0] << "x" << size[1]);
                    const Rect out{0, 0, size[0], size[1]};
                    std::vector<std::shared_ptr<Layer>> layers;
                    std::vector<FilterBase::Ptr> leaves;
                    std::vector<void *> memory;
                    // For the 17x3 output the second input covers x 1 to 18 and y 1 to 3, so it
                    // passes the right edge by two columns and the bottom by one row.
                    for (std::size_t i = 0; i < program.inputs.size(); ++i) {
                        // The second input misses the output's first row and column (all of
                        // a one-pixel output) and reaches past its far edges.
                        const Rect r = i == 1 ? Rect{1, 1, size[0] + 2, size[1] + 1} : out;
                        const bool isFloat = program.inputs[i] == Kind::Float;
                        auto layer = t.makeLayer(r, isFloat ? 32 : format.depth,
                                                 isFloat ? (program.rawFloats ? LayerStyle{} : floatStyle) : style);
                        fill(*layer, [&](int x, int y) { return program.value(int(i), x, y, rng); });
                        memory.push_back(isFloat ? rig.uploadFloats(r, Vek::Test::layerPixels(*layer))
                                                 : rig.upload(*layer));
                        leaves.push_back(std::make_shared<TestLeaf>(layer));
                        layers.push_back(layer);
                    }
                    auto node = program.node(leaves);
                    const bool floatOut = program.output == Kind::Float;
                    auto cpuOut = t.makeLayer(out, floatOut ? 32 : format.depth, floatOut ? floatStyle : style);
                    // Borrowed pointers for the CPU call; the layers vector keeps ownership for
                    // the rest of this size.
                    std::vector<Layer *> raw;
                    for (auto &l : layers)
                        raw.push_back(l.get());
                    node->processCpu(t.host, cpuOut.get(), raw.data());

                    if (!built) {
                        ProgramSource source = node->programSource(t.host, rig.context, host);
                        ASSERT_EQ(source.name, program.name == std::string("TemporalMultAddDetectMotion")
                                                   ? std::string("DetectMotion")
                                                   : std::string(program.name));
                        built = rig.build(source);
                        rig.driver().programParameter(&rig.host, rig.driverContext(), built->driverProgram,
                                                      Vek::GPGPU::ProgramParameter::VariantFormatSource, -1);
                    }
                    const PixelFormat outFormat = floatOut ? Vek::Test::floatFormat() : host;
                    void *gpuOut = rig.image(out, outFormat);
                    // DetectMotionFilter is run through its own dispatchGpu, which is given the
                    // built program through the node's field and a target layer around the output
                    // memory. The other nodes just supply kernel arguments, and the rig runs the
                    // program.
                    if (auto *dm = dynamic_cast<DetectMotionFilter *>(node.get())) {
                        dm->program = built;
                        GPGPULayer target(rig.context);
                        target.dataRect = out;
                        target.memory = gpuOut;
                        dm->dispatchGpu(t.host, target, memory.data());
                        target.memory = nullptr; // the rig frees it
                    } else {
                        std::vector<KernelArgument> arguments;
                        node->kernelArguments(arguments);
                        rig.run(*built, gpuOut, memory, arguments);
                    }
                    const std::vector<Pixel> gpu = rig.read(gpuOut, outFormat);
                    const std::vector<Pixel> cpu = Vek::Test::layerPixels(*cpuOut);
                    ASSERT_EQ(gpu.size(), cpu.size());
                    // Zero stands for float output and selects the other tolerance below. Integer
                    // output may differ by one step of its format.
                    const double lsb = floatOut || format.depth == 32 ? 0.0
                                       : format.depth == 8            ? 1.0 / 255.0
                                                                      : 1.0 / 32768.0;
                    const double relative = program.exponential ? 1e-4 : 1e-5;
                    // Adds 12 / 255, about 0.047, for 8-bit frames and 12 / 32768, about 0.00037,
                    // for 16-bit ones. With float frames nothing is rounded on the way, so nothing
                    // is added.
                    const double frameStep =
                        program.frameSteps && format.depth != 32 ? 12.0 / (format.depth == 8 ? 255.0 : 32768.0) : 0.0;
                    double worst = 0.0;
                    for (std::size_t i = 0; i < cpu.size(); ++i)
                        for (int c = 0; c < 4; ++c) {
                            const double g = gpu[i][std::size_t(c)], e = cpu[i][std::size_t(c)];
                            // The factor 1.001 keeps a difference of exactly one step from failing
                            // through rounding in the float values. For float output the tolerance
                            // is absolute up to a magnitude of 1 and relative beyond it: at 1e-5,
                            // an expected 2 allows 2e-5.
                            const double allowed =
                                lsb > 0.0 ? lsb * 1.001 : (relative + frameStep) * std::fmax(1.0, std::fabs(e));
                            worst = std::fmax(worst, std::fabs(g - e) / allowed);
                            if (std::fabs(g - e) > allowed) {
                                ADD_FAILURE() << "pixel " << i << " channel " << c << ": GPU " << g << ", CPU " << e;
                                // Ends the outer loop too, so each size reports its first mismatch
                                // only; ADD_FAILURE does not return, and the remaining cases still
                                // run.
                                i = cpu.size();
                                break;
                            }
                        }
                }
            }
    }
}

} // namespace
