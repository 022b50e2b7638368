// What the resize and Gaussian passes hand the driver, pinned with a recording driver: the
// temporaries they make, and each run's rectangle, memory count and named arguments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "filters/spatial/GaussianBlurFilter.h"
#include "filters/spatial/ResizeFilter.h"
#include "gpu/DriverCodes.h"
#include "gpu/GpuTypes.h"
#include "graph/FilterCodes.h"
#include "graph/StubNodes.h"
#include "support/FakeDriver.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::FakeDriver;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

struct Run {
    Rect output;
    int inputs = 0;
    void *lastInput = nullptr;
    std::vector<KernelArgument> arguments;
};
std::vector<Run> runs;
std::vector<Rect> made;
std::vector<int> madeTypes;

int recordRun(Vek::GPGPU::Host *host, void *c, void *program, const Rect &output, void *outputMemory,
              void *const *inputs, int count, const KernelArgument *arguments, void *work) {
    Run r;
    r.output = output;
    r.inputs = count;
    r.lastInput = count > 0 ? inputs[count - 1] : nullptr;
    for (const KernelArgument *a = arguments; a && a->type != 0; ++a)
        r.arguments.push_back(*a);
    runs.push_back(r);
    return FakeDriver::table().runProgram(host, c, program, output, outputMemory, inputs, count, arguments, work);
}

void *recordMemory(Vek::GPGPU::Host *host, void *c, const Rect &rect, const PixelFormat &format, void *source, int kind,
                   int access) {
    made.push_back(rect);
    madeTypes.push_back(format.type);
    return FakeDriver::table().createSharedMemory(host, c, rect, format, source, kind, access);
}

struct Recorder {
    Recorder() {
        table = FakeDriver::table();
        table.runProgram = recordRun;
        table.createSharedMemory = recordMemory;
        context->driver = &table;
        context->driverContext = fake.context();
        runs.clear();
        made.clear();
        madeTypes.clear();
    }
    std::shared_ptr<GPGPUProgram> program() {
        auto p = std::make_shared<GPGPUProgram>();
        p->context = context.get();
        p->driverProgram = table.buildProgram(context->host, fake.context(), "text", "", "", nullptr);
        return p;
    }
    void *memory(const Rect &rect) { return table.createImage(context->host, fake.context(), rect, PixelFormat{}, 2); }
    void giveGaussianPrograms(GaussianBlurFilter &node) {
        node.stage = program(), node.block0 = program(), node.block1 = program(), node.block2 = program();
        node.block3Mid = program(), node.program = program();
    }
    FakeDriver fake;
    Driver table;
    std::shared_ptr<GPGPUContext> context = std::make_shared<GPGPUContext>();
};

const KernelArgument &named(const Run &r, const std::string &name) {
    for (const auto &a : r.arguments)
        if (a.name && name == a.name)
            return a;
    static const KernelArgument none;
    ADD_FAILURE() << "no argument " << name;
    return none;
}

std::vector<int> ints(const KernelArgument &a) {
    std::vector<int> v;
    for (int i = 0; i < a.type - 4; ++i)
        v.push_back(a.values[i].i);
    return v;
}

std::vector<float> floats(const KernelArgument &a) {
    std::vector<float> v;
    for (int i = 0; i < a.type; ++i)
        v.push_back(a.values[i].f);
    return v;
}

std::vector<std::string> names(const Run &r) {
    std::vector<std::string> n;
    for (const auto &a : r.arguments)
        n.push_back(a.name ? a.name : "");
    return n;
}

// K = 5 (sigma 2) over a 100 x 50 destination: the source staged transposed in its own
// sample type (a work item per 4 by 4 pixels), ten float temporaries for the carries and
// sums, then four runs with their work sizes (one work item per four lines of a block, 32
// lines a group), memory lists and arguments in order (the stage's sample type and
// "stage_lines", then the layout, last).
TEST(RecordedRuns, GaussianPassOfHalfWidthFive) {
    Recorder rec;
    TestHost t;
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 120, 60}, 8));
    GaussianBlurFilter node(leaf, GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
    rec.giveGaussianPrograms(node);
    GPGPULayer output(rec.context);
    const Rect D{10, 20, 110, 70};
    void *target = rec.memory(D);
    void *source = rec.memory(Rect{0, 0, 120, 60});
    void *inputs[] = {source, nullptr};
    node.dispatchFirstPass(t.host, output, target, inputs);

    ASSERT_EQ(made.size(), 11u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(made[i], (Rect{0, 0, 128, 3}));
        EXPECT_EQ(made[5 + i], (Rect{0, 0, 128, 1}));
    }
    EXPECT_EQ(made[10], (Rect{0, 0, 60, 120}));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(madeTypes[i], 5) << i;
    EXPECT_EQ(madeTypes[10], 0);
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(names(runs[0]), (std::vector<std::string>{"global", "stage_type", "layout"}));
    // One work item per tile of 4 by 4 stage pixels.
    EXPECT_EQ(ints(named(runs[0], "global")), (std::vector<int>{15, 30}));
    EXPECT_EQ(runs[0].inputs, 1);
    EXPECT_EQ(runs[0].output, (Rect{0, 0, 60, 120}));
    runs.erase(runs.begin());
    EXPECT_EQ(names(runs[0]), (std::vector<std::string>{"global", "local", "dst_bounds", "carry_bounds", "r", "omega",
                                                        "ak", "stage_type", "stage_lines", "layout"}));
    EXPECT_EQ(names(runs[1]), (std::vector<std::string>{"global", "local", "dst_bounds", "carry_bounds", "r", "cf",
                                                        "stage_type", "stage_lines", "layout"}));
    EXPECT_EQ(names(runs[2]), (std::vector<std::string>{"global", "local", "size", "carry_bounds", "sum_size",
                                                        "sum_bounds", "cfA0", "cfA1", "cfB0", "cfB1", "layout"}));
    EXPECT_EQ(names(runs[3]), (std::vector<std::string>{"global", "local", "carry_bounds", "r", "cf", "scale",
                                                        "stage_type", "stage_lines", "layout"}));
    for (const int i : {0, 1, 3}) {
        EXPECT_EQ(ints(named(runs[i], "stage_type")), (std::vector<int>{0})) << i;
        EXPECT_EQ(ints(named(runs[i], "stage_lines")), (std::vector<int>{0})) << i;
    }
    const int inputCounts[] = {5, 5, 9, 6};
    const std::vector<int> globals[] = {{32, 1}, {32, 2}, {32, 1}, {32, 2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(runs[i].inputs, inputCounts[i]) << i;
        EXPECT_EQ(ints(named(runs[i], "global")), globals[i]) << i;
        EXPECT_EQ(ints(named(runs[i], "local")), (std::vector<int>{8, 1})) << i;
        EXPECT_EQ(ints(named(runs[i], "carry_bounds")), (std::vector<int>{512, 96})) << i;
        EXPECT_EQ(ints(named(runs[i], "layout")), (std::vector<int>{0})) << i;
    }
    EXPECT_EQ(runs[0].output, (Rect{0, 0, 128, 1}));
    EXPECT_EQ(runs[1].output, (Rect{0, 0, 128, 3}));
    EXPECT_EQ(runs[3].output, D);
    EXPECT_EQ(ints(named(runs[0], "dst_bounds")), (std::vector<int>{10, 20, 110, 70}));
    EXPECT_EQ(ints(named(runs[0], "r")), (std::vector<int>{5}));
    EXPECT_EQ(ints(named(runs[2], "size")), (std::vector<int>{4, 2}));
    EXPECT_EQ(ints(named(runs[2], "sum_size")), (std::vector<int>{4, 1}));
    EXPECT_EQ(ints(named(runs[2], "sum_bounds")), (std::vector<int>{512, 32}));
    EXPECT_EQ(floats(named(runs[0], "omega")), (std::vector<float>{float(2.0 * M_PI / 11.0)}));
    EXPECT_EQ(floats(named(runs[3], "scale")), (std::vector<float>{1.0f / 11.0f}));
}

// Where the driver keeps images in buffers, the block kernels read a four-channel source's
// own rows: no stage is made or run, the source is the runs' last memory, and "stage_lines"
// says whether its rows are the pass's lines (rows into a whole node's intermediate or a
// split first pass) or its positions (a split second pass, down the columns). A source of
// one channel is still staged.
TEST(RecordedRuns, GaussianOverBuffersReadsTheSourceItself) {
    struct Case {
        const char *name;
        int passMode, pass, channels;
        int stageLines; // -1: staged
    };
    const Case cases[] = {
        {"whole node, first pass", PassMode::Both, 1, 4, 1},
        {"split first pass", PassMode::First, 1, 4, 1},
        {"split second pass", PassMode::Second, 2, 4, 0},
        {"one channel", PassMode::First, 1, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        rec.fake.queries[Vek::GPGPU::DriverQuery::BuffersOnly] = 1;
        TestHost t;
        auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 120, 60}, 8));
        GaussianBlurFilter node(leaf, GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
        rec.giveGaussianPrograms(node);
        node.passMode = c.passMode;
        GPGPULayer output(rec.context);
        PixelFormat format;
        format.channels = c.channels;
        void *source = rec.table.createImage(rec.context->host, rec.fake.context(), Rect{0, 0, 120, 60}, format, 2);
        made.clear();
        void *inputs[] = {source, nullptr};
        if (c.pass == 1)
            node.dispatchFirstPass(t.host, output, rec.memory(Rect{10, 20, 110, 50}), inputs);
        else
            node.dispatchSecondPass(t.host, output, rec.memory(Rect{10, 20, 110, 50}), inputs);
        // Ten temporaries, and the stage where there is one.
        EXPECT_EQ(made.size(), c.stageLines < 0 ? 11u : 10u);
        ASSERT_EQ(runs.size(), c.stageLines < 0 ? 5u : 4u);
        if (c.stageLines < 0)
            runs.erase(runs.begin());
        for (const int i : {0, 1, 3}) {
            EXPECT_EQ(ints(named(runs[i], "stage_lines")), (std::vector<int>{std::max(c.stageLines, 0)})) << i;
            EXPECT_EQ(runs[i].lastInput == source, c.stageLines >= 0) << i;
        }
    }
}

// The jump coefficients of each harmonic carry any state of its homogeneous recurrence
// Y(p + 1) = u Y(p) - Y(p - 1) one block of 32 positions on, as the block walk assumes.
TEST(RecordedRuns, GaussianJumpCoefficients) {
    Recorder rec;
    TestHost t;
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 40, 40}, 8));
    GaussianBlurFilter node(leaf, GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
    rec.giveGaussianPrograms(node);
    GPGPULayer output(rec.context);
    void *inputs[] = {rec.memory(Rect{0, 0, 40, 40}), nullptr};
    node.dispatchSecondPass(t.host, output, rec.memory(Rect{0, 0, 40, 40}), inputs);
    ASSERT_EQ(runs.size(), 5u);
    runs.erase(runs.begin()); // the stage
    const auto cf = floats(named(runs[3], "cf"));
    for (const auto &[A, B, u] : {std::tuple{"cfA0", "cfB0", cf[0]}, std::tuple{"cfA1", "cfB1", cf[2]}}) {
        float y0 = 0.3f, y1 = -0.7f;
        const float s0 = y0, s1 = y1;
        for (int i = 0; i < 32; ++i) {
            const float y2 = u * y1 - y0;
            y0 = y1, y1 = y2;
        }
        const auto a = floats(named(runs[2], A)), b = floats(named(runs[2], B));
        EXPECT_NEAR(b[1] * s0 - b[0] * s1, y0, 1e-3f) << A;
        EXPECT_NEAR(a[0] * s1 - a[1] * s0, y1, 1e-3f) << A;
    }
}

// A whole node's passes meet in the intermediate it makes itself: the second pass's stage
// (the output's columns along the source's rows, four channels a pixel in the source's sample
// type), which the first pass fills through GaussBlock3_Mid, told that type, and which the
// second pass reads, told its type, without staging its input again.
TEST(RecordedRuns, GaussianWholeNodeSharesTheSecondPassStage) {
    Recorder rec;
    TestHost t;
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 120, 60}, 8));
    GaussianBlurFilter node(leaf, GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
    rec.giveGaussianPrograms(node);
    node.transposedIntermediate = true;
    GPGPULayer output(rec.context);
    const Rect out{10, 20, 110, 50}, rows{0, 15, 120, 55};
    PixelFormat sourceFormat;
    sourceFormat.type = 2;
    void *source = rec.table.createImage(rec.context->host, rec.fake.context(), rows, sourceFormat, 2);
    void *intermediate = node.createGpuIntermediate(*rec.context, Rect{rows.y0, out.x0, rows.y1, out.x1}, sourceFormat);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], (Rect{out.x0, rows.y0, out.x1, rows.y1}));
    EXPECT_EQ(madeTypes[0], 2);
    void *first[] = {source, nullptr};
    node.dispatchFirstPass(t.host, output, intermediate, first);
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(names(runs[4]), (std::vector<std::string>{"global", "local", "carry_bounds", "r", "cf", "scale",
                                                        "quantize", "stage_type", "stage_lines", "layout"}));
    EXPECT_EQ(ints(named(runs[4], "quantize")), (std::vector<int>{2}));
    EXPECT_EQ(ints(named(runs[4], "stage_type")), (std::vector<int>{2}));
    EXPECT_EQ(runs[4].output, (Rect{out.x0, rows.y0, out.x1, rows.y1}));
    // One work item per four source rows (40 rows, two groups) and block of 32 output columns.
    EXPECT_EQ(ints(named(runs[4], "global")), (std::vector<int>{16, 4}));
    runs.clear();
    void *second[] = {intermediate, source};
    node.dispatchSecondPass(t.host, output, rec.memory(out), second);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(names(runs[0])[0], "global");
    EXPECT_EQ(ints(named(runs[0], "dst_bounds")), (std::vector<int>{out.x0, out.y0, out.x1, out.y1}));
    EXPECT_EQ(ints(named(runs[3], "stage_type")), (std::vector<int>{2}));
    EXPECT_EQ(runs[3].output, out);
    rec.table.freeMemory(rec.context->host, rec.fake.context(), intermediate);
}

// The resize passes: with flipX the x pass samples input x = 100 at output x = 0; a
// one-pixel target column samples the CPU's position, the input's centre.
TEST(RecordedRuns, ResizeFilterParameters) {
    const struct {
        const char *name;
        Rect input, target;
        std::vector<float> filtParams;
        int maxLen;
        float ratio;
    } cases[] = {
        {"flipX", {0, 0, 101, 101}, {51, 0, 0, 51}, {-2.0f, -4.0f, 1.0f, -50.0f}, 8, 2.0f},
        {"enlarge", {0, 0, 11, 11}, {0, 0, 101, 101}, {0.1f, -2.0f, 1.0f, 0.0f}, 4, 1.0f},
        {"one-pixel target", {0, 0, 21, 5}, {7, 0, 8, 5}, {1.0f, -2.0f, 1.0f, 10.0f - 7.0f}, 4, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        TestHost t;
        auto leaf = std::make_shared<TestLeaf>(t.makeLayer(c.input, 8));
        ResizeFilter node(leaf, ResizeTarget(c.target, true));
        node.firstPassProgram = rec.program();
        GPGPULayer output(rec.context);
        const Rect out = node.bounds();
        void *inputs[] = {rec.memory(c.input)};
        node.dispatchFirstPass(t.host, output, rec.memory(Rect{out.x0, c.input.y0, out.x1, c.input.y1}), inputs);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].inputs, 1);
        EXPECT_EQ(names(runs[0]), (std::vector<std::string>{"maxLen", "ratio", "filtParams", "filter"}));
        EXPECT_EQ(floats(named(runs[0], "filtParams")), c.filtParams);
        EXPECT_EQ(named(runs[0], "maxLen").values[0].i, c.maxLen);
        EXPECT_EQ(named(runs[0], "ratio").values[0].f, c.ratio);
        EXPECT_EQ(runs[0].output, (Rect{out.x0, c.input.y0, out.x1, c.input.y1}));
    }
}

} // namespace
