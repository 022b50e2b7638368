// Every pixel-wise program text against its CPU kernel on PoCL: one table of programs by
// host formats (8-bit RGBA and BGRA, 16-bit white 32768, float) by sizes, with inputs that
// miss part of the output (read as zero on both sides), on images and on buffers. The GPU
// run takes the node's own program description and named arguments, as the graph does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters/spatial/ClearFilter.h"
#include "filters/spatial/CopyAlphaFilter.h"
#include "filters/spatial/ExtendFilter.h"
#include "filters/spatial/RampFilter.h"
#include "filters/temporal/AddHighPassFilter.h"
#include "filters/temporal/TemporalAddFilter.h"
#include "filters/temporal/TemporalBlendFilter.h"
#include "filters/temporal/TemporalSubtractFilter.h"
#include "filters/temporal/TemporalUnmultFilter.h"
#include "gpu/programs/KernelRig.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;
using namespace Vek::IP;

// A host layer format under test. Each entry of order is the place in memory of R, G, B and A in
// turn, so {1, 2, 3, 0} stores alpha first. A white of 0 keeps the default white level of
// LayerStyle.
struct Format {
    const char *name;
    int depth;
    std::array<unsigned, 4> order;
    int white;
    float lsb; // one step of the stored samples; 0 for float
};

// fill scales 16-bit samples by 32768, so a 16-bit entry with another white level would need a
// change there too.
const Format kFormats[] = {
    {"rgba8", 8, {0, 1, 2, 3}, 0, 1.0f / 255.0f},
    {"bgra8", 8, {2, 1, 0, 3}, 0, 1.0f / 255.0f},
    {"argb16w32768", 16, {1, 2, 3, 0}, 32768, 1.0f / 32768.0f},
    {"float", 32, {0, 1, 2, 3}, 0, 0.0f},
};

LayerStyle styleOf(const Format &f) {
    LayerStyle s;
    s.order = f.order;
    if (f.white)
        s.whiteLevel = f.white;
    return s;
}

// What a program reads and writes: layer format (plain) or four floats (float).
enum class Kind { Plain, Float };

// One row of the test table. The inputs are listed in the order in which make receives its leaves,
// and that order also decides how each input is shifted, filled and uploaded. The exponential flag
// matters only where the output is compared as floats; integer outputs are judged by their step
// size.
struct Program {
    const char *name;
    std::vector<Kind> inputs;
    Kind output;
    bool exponential; // looser float tolerance
    std::function<FilterBase::Ptr(const std::vector<FilterBase::Ptr> &)> make;
};

const std::vector<Program> &programs() {
    using P = const std::vector<FilterBase::Ptr> &;
    // Built once and then shared: the test takes begin() and end() from separate calls and keeps a
    // reference to an element, which works only because each call returns the same vector.
    static const std::vector<Program> list = {
        {"TemporalAdd1",
         {Kind::Plain},
         Kind::Float,
         false,
         [](P in) { return std::make_shared<TemporalAddFilter>(in[0], 0.3f); }},
        {"TemporalAdd2",
         {Kind::Plain, Kind::Float},
         Kind::Float,
         false,
         [](P in) { return std::make_shared<TemporalAddFilter>(in[0], in[1], 0.7f); }},
        {"TemporalAddMask",
         {Kind::Float, Kind::Float, Kind::Plain},
         Kind::Float,
         false,
         [](P in) { return std::make_shared<TemporalAddFilter>(in[0], in[1], in[2], false, 0.6f); }},
        {"TemporalMultAddMask",
         {Kind::Plain, Kind::Float, Kind::Plain},
         Kind::Float,
         false,
         [](P in) { return std::make_shared<TemporalAddFilter>(in[0], in[1], in[2], true, 0.6f); }},
        {"TemporalSubtract",
         {Kind::Plain, Kind::Float},
         Kind::Float,
         false,
         [](P in) { return std::make_shared<TemporalSubtractFilter>(in[0], in[1]); }},
        {"TemporalUnmult",
         {Kind::Plain, Kind::Float},
         Kind::Plain,
         false,
         [](P in) { return std::make_shared<TemporalUnmultFilter>(in[0], in[1]); }},
        {"TemporalBlend",
         {Kind::Plain, Kind::Float, Kind::Plain},
         Kind::Float,
         false,
         [](P in) { return std::make_shared<TemporalBlendFilter>(in[0], in[1], in[2], 0.8f); }},
        {"AddHighPass",
         {Kind::Plain, Kind::Plain, Kind::Float},
         Kind::Plain,
         false,
         [](P in) { return std::make_shared<AddHighPassFilter>(in[0], in[1], in[2], 1.0f, false); }},
        {"AddHighPassN",
         {Kind::Plain, Kind::Plain, Kind::Float},
         Kind::Plain,
         false,
         [](P in) { return std::make_shared<AddHighPassFilter>(in[0], in[1], in[2], 1.0f, true); }},
        {"AddHighPassThreshold",
         {Kind::Plain, Kind::Plain, Kind::Float},
         Kind::Plain,
         true,
         [](P in) { return std::make_shared<AddHighPassFilter>(in[0], in[1], in[2], 0.2f, false); }},
        {"AddHighPassThresholdN",
         {Kind::Plain, Kind::Plain, Kind::Float},
         Kind::Plain,
         true,
         [](P in) { return std::make_shared<AddHighPassFilter>(in[0], in[1], in[2], 0.2f, true); }},
        {"CopyAlpha",
         {Kind::Plain, Kind::Plain},
         Kind::Plain,
         false,
         [](P in) { return std::make_shared<CopyAlphaFilter>(in[0], in[1]); }},
        {"Solid", {}, Kind::Plain, false, [](P) { return std::make_shared<SolidFilter>(0.25f, 0.5f, 1.0f); }},
        {"Ramp",
         {},
         Kind::Plain,
         false,
         [](P) {
             RampParams r;
             r.amount1 = 0.25f, r.amount2 = 0.75f;
             const float c[4][3] = {{0, 0.2f, 1}, {1, 0, 0.5f}, {0.3f, 1, 0}, {0.9f, 0.9f, 0.1f}};
             std::copy(c[0], c[0] + 3, r.color1), std::copy(c[1], c[1] + 3, r.color2);
             std::copy(c[2], c[2] + 3, r.color3), std::copy(c[3], c[3] + 3, r.color4);
             // The first point lies outside all four test rectangles and the second inside the two
             // largest, so those have pixels on both sides of the second point.
             r.point1[0] = -2.0f, r.point1[1] = 1.0f, r.point2[0] = 25.0f, r.point2[1] = 30.0f;
             return std::make_shared<RampFilter>(r);
         }},
        {"Clear", {}, Kind::Plain, false, [](P) { return std::make_shared<ClearFilter>(); }},
        {"Extend", {Kind::Plain}, Kind::Plain, false, [](P in) { return std::make_shared<ExtendFilter>(in[0]); }},
    };
    return list;
}

// The table a program's node takes its text from.
std::string table(const Program &p) {
    // The program's name doubles as its table name, so a new entry in the list must be named after
    // its table.
    return p.name;
}

// Logical pixels into a CPU layer of the format (integers rounded to nearest).
void fill(Layer &layer, const Format &f, std::mt19937 &rng, Kind kind) {
    // Integer samples stay within 0 to 1, since a value outside would not fit the stored type: 1.5
    // * 255 is beyond a byte. Float samples also go below 0 and above 1, so that a clamp made on
    // one side only shows up.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-0.5f, 1.5f);
    const Rect &r = layer.dataRect();
    const int idx[4] = {int(f.order[0]), int(f.order[1]), int(f.order[2]), int(f.order[3])};
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x) {
            std::uint8_t *p = layer.pixelAddress(x, y);
            for (int c = 0; c < 4; ++c) {
                const float v = kind == Kind::Float || f.depth == 32 ? wide(rng) : unit(rng);
                const int at = kind == Kind::Float ? idx[c] : idx[c];
                // The layer's own depth decides, not the format's, because a float input has
                // 32-bit samples even when the host format is 8-bit.
                if (layer.bitDepth() == 32)
                    reinterpret_cast<float *>(p)[at] = v;
                else if (layer.bitDepth() == 16)
                    reinterpret_cast<std::uint16_t *>(p)[at] = std::uint16_t(std::lrint(v * 32768.0f));
                else
                    p[at] = std::uint8_t(std::lrint(v * 255.0f));
            }
        }
}

// The input rectangles: each misses a different part of the output (none for 1x1).
Rect shifted(const Rect &o, int k) {
    // For the output {-5, 2, 12, 5}, 17 by 3, the first input moves right by 17 / 3 = 5 and misses
    // the five left columns, the second moves down by 1, and the third moves left by 4 and, as 3 /
    // 4 is 0, not up. At 1x1 all shifts are 0.
    const int dx[] = {int(o.width()) / 3, 0, -int(o.width()) / 4};
    const int dy[] = {0, int(o.height()) / 3, -int(o.height()) / 4};
    return Rect{o.x0 + dx[k % 3], o.y0 + dy[k % 3], o.x1 + dx[k % 3], o.y1 + dy[k % 3]};
}

void compare(const std::vector<Pixel> &got, const std::vector<Pixel> &want, const Rect &o, float lsb,
             bool exponential) {
    int failures = 0;
    // The limit is checked between pixels, so the last reported pixel still lists each of its
    // wrong channels. The result must hold at least as many pixels as the expected list.
    for (std::size_t i = 0; i < want.size() && failures < 5; ++i)
        for (int c = 0; c < 4; ++c) {
            const float g = got[i][c], w = want[i][c];
            // Integer outputs may differ by one stored step, with 1% to spare for float error, but
            // not by two. Float outputs get an absolute limit up to magnitude 1 and a relative one
            // above: an expected 4 allows 4e-5, or 4e-4 for exponential programs.
            const float tolerance =
                lsb > 0 ? lsb * 1.01f : (exponential ? 1e-4f : 1e-5f) * std::max(1.0f, std::fabs(w));
            // Written as a negated <= so that a NaN on one side alone fails; NaN on both sides
            // counts as a match.
            if (!(std::fabs(g - w) <= tolerance) && !(std::isnan(g) && std::isnan(w))) {
                ADD_FAILURE() << "pixel " << (o.x0 + std::int64_t(i) % o.width()) << ","
                              << (o.y0 + std::int64_t(i) / o.width()) << " channel " << c << ": gpu " << g << " cpu "
                              << w;
                ++failures;
            }
        }
}

class PixelKernel : public ::testing::TestWithParam<std::string> {};

// One program per test, so that the slow builds of PoCL run side by side under ctest. On
// buffers, 8-bit RGBA takes the code of 8-bit BGRA less its swizzle and is left out.
TEST_P(PixelKernel, MatchesItsCpuKernel) {
    // These are 1x1, 17x3, 33x65 and 1920x40. None starts at (0, 0), so a kernel that ignores the
    // origin of its rectangle can be caught.
    const Rect sizes[] = {{3, 4, 4, 5}, {-5, 2, 12, 5}, {0, -7, 33, 58}, {-1, 0, 1919, 40}};
    const Program &p =
        *std::find_if(programs().begin(), programs().end(), [](const Program &q) { return q.name == GetParam(); });
    for (const bool images : {true, false}) {
        // One rig serves all formats of a pass and is gone before the next is made. Two at once
        // would disturb each other, as each rewrites or removes the same device file.
        KernelRig rig(images);
        for (const Format &f : kFormats) {
            if (!images && std::string(f.name) == "rgba8")
                continue;
            TestHost t;
            {
                // Seeded anew for each format, so the image and buffer passes see the same input
                // pixels and a failure can be repeated.
                std::mt19937 rng(17);
                for (const Rect &o : sizes) {
                    SCOPED_TRACE(std::string(images ? "images " : "buffers ") + f.name + " " + p.name + " " +
                                 std::to_string(o.width()) + "x" + std::to_string(o.height()));
                    std::vector<std::shared_ptr<Layer>> layers;
                    std::vector<FilterBase::Ptr> leaves;
                    std::vector<void *> memories;
                    for (std::size_t k = 0; k < p.inputs.size(); ++k) {
                        const bool floats = p.inputs[k] == Kind::Float;
                        auto layer = t.makeLayer(shifted(o, int(k)), floats ? 32 : f.depth, styleOf(f));
                        fill(*layer, f, rng, p.inputs[k]);
                        layers.push_back(layer);
                        leaves.push_back(std::make_shared<TestLeaf>(layer));
                    }
                    FilterBase::Ptr node = p.make(leaves);
                    const bool floatOut = p.output == Kind::Float;
                    auto cpuOut = t.makeLayer(o, floatOut ? 32 : f.depth, styleOf(f));
                    std::vector<Layer *> cpuIn;
                    for (auto &l : layers)
                        cpuIn.push_back(l.get());
                    node->processCpu(t.host, cpuOut.get(), cpuIn.data());

                    // The host format is read from a layer made for this purpose, because a
                    // program may have no inputs and its output may be a float layer.
                    auto probe = t.makeLayer(Rect{0, 0, 1, 1}, f.depth, styleOf(f));
                    const PixelFormat host = hostFormatOf(*probe);
                    // Comes before the uploads and the build, which depend on the context's view
                    // of the host format.
                    rig.setLayerFormat(host);
                    for (std::size_t k = 0; k < layers.size(); ++k)
                        memories.push_back(p.inputs[k] == Kind::Float
                                               ? rig.uploadFloats(layers[k]->dataRect(), layerPixels(*layers[k]))
                                               : rig.upload(*layers[k]));
                    ProgramSource source = node->programSource(t.host, rig.context, host);
                    ASSERT_NE(source.table, nullptr);
                    std::vector<ProgramSource> sources = {source};
                    // The filters' own tables are the shipped, obfuscated ones; the plain packing
                    // once per program too, so that the sources build as they stand.
                    if (images && o.width() == 17 && std::string(f.name) == "bgra8") {
                        sources.push_back(source);
                        // The name appears in the error of a failed build, so the suffix tells
                        // which of the two packings failed.
                        sources.back().name += "_plain";
                        sources.back().table = programTable(table(p), true);
                    }
                    for (ProgramSource &s : sources) {
                        auto program = rig.build(std::move(s), nullptr, node->imagesAlways() || rig.context->scaling);
                        std::vector<KernelArgument> arguments;
                        node->kernelArguments(arguments);
                        // Each source gets a new output, so the second run cannot pass on pixels
                        // the first one left.
                        void *out = rig.image(o, floatOut ? floatFormat() : host);
                        rig.run(*program, out, memories, arguments);
                        // Both sides are compared as logical RGBA, so the CPU layer may keep
                        // another channel order than the device output. A step of 0 selects the
                        // float tolerance, also for float outputs under an integer host format.
                        compare(rig.read(out, floatOut ? floatFormat() : host), layerPixels(*cpuOut), o,
                                floatOut ? 0.0f : f.lsb, p.exponential);
                    }
                }
            }
        }
    }
}

std::vector<std::string> programNames() {
    std::vector<std::string> names;
    for (const Program &p : programs())
        names.push_back(p.name);
    return names;
}

// The program name becomes the last part of the test name, as in
// Programs/PixelKernel.MatchesItsCpuKernel/Clear. GoogleTest therefore needs the names to be
// unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Programs, PixelKernel, ::testing::ValuesIn(programNames()),
                         [](const auto &info) { return info.param; });

} // namespace
