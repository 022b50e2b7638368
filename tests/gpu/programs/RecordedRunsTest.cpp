// What the resize and Gaussian passes and builds hand the driver, pinned with a recording
// driver: the programs built with their options and masks, the temporaries made, and each
// run's destination, memory list and named arguments.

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
#include "gpu/ProgramTables.h"
#include "graph/FilterCodes.h"
#include "graph/StubNodes.h"
#include "support/FakeDriver.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::FakeDriver;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

struct RecordedRun {
    Rect output;
    void *program = nullptr;
    void *outputMemory = nullptr;
    int inputs = 0;
    void *lastInput = nullptr;
    std::vector<void *> memories;
    std::vector<KernelArgument> arguments;
};
std::vector<RecordedRun> runs;
std::vector<Rect> made;
std::vector<int> madeTypes, madeWhite;
std::vector<void *> madeMemory;
std::vector<std::pair<Rect, PixelFormat>> images;

int recordRun(Vek::GPGPU::Host *host, void *c, void *program, const Rect &output, void *outputMemory,
              void *const *inputs, int count, const KernelArgument *arguments, void *work) {
    RecordedRun r;
    r.output = output;
    r.program = program;
    r.outputMemory = outputMemory;
    r.inputs = count;
    r.lastInput = count > 0 ? inputs[count - 1] : nullptr;
    r.memories.assign(inputs, inputs + count);
    for (const KernelArgument *a = arguments; a && a->type != 0; ++a)
        r.arguments.push_back(*a);
    runs.push_back(r);
    return FakeDriver::table().runProgram(host, c, program, output, outputMemory, inputs, count, arguments, work);
}

void *recordMemory(Vek::GPGPU::Host *host, void *c, const Rect &rect, const PixelFormat &format, void *source, int kind,
                   int access) {
    made.push_back(rect);
    madeTypes.push_back(format.type);
    madeWhite.push_back(format.max);
    void *m = FakeDriver::table().createSharedMemory(host, c, rect, format, source, kind, access);
    madeMemory.push_back(m);
    return m;
}

void *recordImage(Vek::GPGPU::Host *host, void *c, const Rect &rect, const PixelFormat &format, int access) {
    images.push_back({rect, format});
    return FakeDriver::table().createImage(host, c, rect, format, access);
}

struct Recorder {
    Recorder() {
        table = FakeDriver::table();
        table.runProgram = recordRun;
        table.createSharedMemory = recordMemory;
        table.createImage = recordImage;
        context->driver = &table;
        context->driverContext = fake.context();
        runs.clear();
        made.clear();
        madeTypes.clear();
        madeWhite.clear();
        madeMemory.clear();
        images.clear();
    }
    std::shared_ptr<GPGPUProgram> program() {
        auto p = std::make_shared<GPGPUProgram>();
        p->context = context.get();
        p->driverProgram = table.buildProgram(context->host, fake.context(), "text", "", "", nullptr);
        return p;
    }
    void *memory(const Rect &rect) { return table.createImage(context->host, fake.context(), rect, PixelFormat{}, 2); }
    void giveGaussianPrograms(GaussianBlurFilter &node) {
        node.block0 = program(), node.block1 = program(), node.block2 = program(), node.program = program();
        if (node.hiPass)
            node.block3Hi = program();
    }
    FakeDriver fake;
    Driver table;
    std::shared_ptr<GPGPUContext> context = std::make_shared<GPGPUContext>();
};

const KernelArgument &named(const RecordedRun &r, const std::string &name) {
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

std::vector<std::string> names(const RecordedRun &r) {
    std::vector<std::string> n;
    for (const auto &a : r.arguments)
        n.push_back(a.name ? a.name : "");
    return n;
}

// A blur builds "GaussBlock0", "GaussBlock1", "GaussBlock2" and last "GaussBlock3"; a
// high-pass also "GaussBlock3_Hi", before "GaussBlock3". Each with the options the driver's
// answers choose (lock-step width above 7, "cl_khr_subgroups"), each given the mask of the
// temporaries in its run's memory list; each text is the thirteen common pieces, the three of
// the family and the kernel's own.
TEST(RecordedRuns, GaussianBuildsItsProgramsWithTheirMasks) {
    const struct {
        const char *name;
        bool hiPass;
        int lockStep;
        bool subgroups;
        const char *options;
    } cases[] = {
        {"blur on a lock-step device", false, 32, true, "-D WS=32 -D LOCK_STEP=1 -D HAVE_SUBGROUPS=1"},
        {"high-pass, no lock-step", true, -1, false, "-D WS=32 -D LOCK_STEP=0 -D HAVE_SUBGROUPS=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        rec.fake.onQuery = [&](int number, void *argument) {
            if (number == Vek::GPGPU::DriverQuery::CompilesKernels)
                return 1;
            if (number == Vek::GPGPU::DriverQuery::ThreadGroupWidth)
                return c.lockStep;
            if (number == Vek::GPGPU::DriverQuery::HasExtension)
                return c.subgroups && std::string(static_cast<const char *>(argument)) == "cl_khr_subgroups" ? 1 : 0;
            return -1;
        };
        // Programs numbered in the order they are built.
        std::vector<std::string> options;
        rec.fake.onBuild = [&](const std::string &, const std::string &o) {
            options.push_back(o);
            return reinterpret_cast<void *>(options.size());
        };
        TestHost t;
        auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 40, 40}, 8));
        std::unique_ptr<GaussianBlurFilter> node =
            c.hiPass ? std::make_unique<GaussianHiPassFilter>(leaf, GaussianParams(2.0f, 2.0f, 0.0f))
                     : std::make_unique<GaussianBlurFilter>(leaf, GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
        rec.fake.clearCalls();
        node->buildGpuProgram(t.host, rec.context, PixelFormat{});
        std::vector<std::pair<const char *, std::shared_ptr<GPGPUProgram>>> built = {
            {"GaussBlock0", node->block0}, {"GaussBlock1", node->block1}, {"GaussBlock2", node->block2}};
        if (c.hiPass)
            built.push_back({"GaussBlock3_Hi", node->block3Hi});
        built.push_back({"GaussBlock3", node->program});
        ASSERT_EQ(options.size(), built.size());
        for (std::size_t i = 0; i < built.size(); ++i) {
            SCOPED_TRACE(built[i].first);
            ASSERT_TRUE(built[i].second);
            EXPECT_EQ(built[i].second->driverProgram, reinterpret_cast<void *>(i + 1));
            EXPECT_EQ(options[i], c.options);
            std::size_t pieces = 0;
            for (const auto *item = Vek::GPGPU::packedProgram(built[i].first); item && item->data; ++item)
                ++pieces;
            EXPECT_EQ(pieces, 17u);
        }
        std::vector<std::string> masks;
        for (const std::string &call : rec.fake.calls())
            if (call.rfind("programParameter", 0) == 0)
                masks.push_back(call);
        std::vector<std::string> wantMasks = {"programParameter 1 15", "programParameter 1 15",
                                              "programParameter 1 511", "programParameter 1 31"};
        if (c.hiPass)
            wantMasks.insert(wantMasks.end() - 1, "programParameter 1 31");
        EXPECT_EQ(masks, wantMasks);
    }
}

// The device memory of a pass's ten temporaries, which the node's memory estimate adds where
// the node runs on the GPU: ceil(w / 32) * h * 160 bytes for a region of w by h.
TEST(RecordedRuns, GaussianExtraGpuMemory) {
    Recorder rec;
    TestHost t;
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 120, 60}, 8));
    GaussianBlurFilter node(leaf, GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
    const PixelFormat f;
    EXPECT_EQ(node.extraGpuMemory(rec.context.get(), Rect{0, 0, 100, 50}, f), 0u) << "no program";
    node.program = rec.program();
    EXPECT_EQ(node.extraGpuMemory(rec.context.get(), Rect{0, 0, 100, 50}, f), 32000u);
    EXPECT_EQ(node.extraGpuMemory(rec.context.get(), Rect{0, 0, 97, 50}, f), 32000u);
    EXPECT_EQ(node.extraGpuMemory(nullptr, Rect{0, 0, 100, 50}, f), 0u);
}

// K = 5 (sigma 2) over a 100 x 50 destination: ten float temporaries without the output's
// white level (as pooled buffers are), the carries C0 to C4 of {0, 0, nbx * 32, nby + 1} and
// the sums S0 to S4 of {0, 0, nbx * 32, nsum}, then four
// runs with their destinations, memory lists, work sizes (a group of 128 items per block of 32
// lines) and named arguments in order, the arrangement ("layout") last.
TEST(RecordedRuns, GaussianPassOfHalfWidthFive) {
    Recorder rec;
    TestHost t;
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 120, 60}, 8));
    GaussianBlurFilter node(leaf, GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
    rec.giveGaussianPrograms(node);
    GPGPULayer output(rec.context);
    output.format.type = Vek::GPGPU::SampleType::U16;
    output.format.max = 32768;
    const Rect D{10, 20, 110, 70};
    void *target = rec.memory(D);
    void *source = rec.memory(Rect{0, 0, 120, 60});
    void *inputs[] = {source, nullptr};
    node.dispatchFirstPass(t.host, output, target, inputs);

    ASSERT_EQ(made.size(), 10u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(made[i], (Rect{0, 0, 128, 3}));
        EXPECT_EQ(made[5 + i], (Rect{0, 0, 128, 1}));
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(madeTypes[i], 5) << i;
        EXPECT_EQ(madeWhite[i], 0) << i;
    }
    void *const *C = madeMemory.data(), *const *S = madeMemory.data() + 5;
    ASSERT_EQ(runs.size(), 4u);
    const struct {
        void *program, *destination;
        std::vector<void *> memories;
        std::vector<int> global;
        std::vector<std::string> names;
    } want[] = {
        {node.block0->driverProgram,
         S[0],
         {S[1], S[2], S[3], S[4], source},
         {512, 1},
         {"global", "local", "dst_bounds", "carry_bounds", "r", "omega", "ak", "layout"}},
        {node.block1->driverProgram,
         C[0],
         {C[1], C[2], C[3], C[4], source},
         {512, 2},
         {"global", "local", "dst_bounds", "carry_bounds", "r", "cf", "layout"}},
        {node.block2->driverProgram,
         C[0],
         {C[1], C[2], C[3], C[4], S[0], S[1], S[2], S[3], S[4]},
         {512, 1},
         {"global", "local", "size", "carry_bounds", "sum_size", "sum_bounds", "cfA0", "cfA1", "cfB0", "cfB1",
          "layout"}},
        {node.program->driverProgram,
         target,
         {C[0], C[1], C[2], C[3], C[4], source},
         {512, 2},
         {"global", "local", "carry_bounds", "r", "cf", "scale", "layout"}},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].program, want[i].program);
        EXPECT_EQ(runs[i].outputMemory, want[i].destination);
        EXPECT_EQ(runs[i].memories, want[i].memories);
        EXPECT_EQ(names(runs[i]), want[i].names);
        EXPECT_EQ(ints(named(runs[i], "global")), want[i].global);
        EXPECT_EQ(ints(named(runs[i], "local")), (std::vector<int>{128, 1}));
        EXPECT_EQ(ints(named(runs[i], "carry_bounds")), (std::vector<int>{512, 96}));
        EXPECT_EQ(ints(named(runs[i], "layout")), (std::vector<int>{0}));
    }
    EXPECT_EQ(runs[0].output, (Rect{0, 0, 128, 1}));
    EXPECT_EQ(runs[1].output, (Rect{0, 0, 128, 3}));
    EXPECT_EQ(runs[3].output, D);
    for (const int i : {0, 1})
        EXPECT_EQ(ints(named(runs[i], "dst_bounds")), (std::vector<int>{10, 20, 110, 70})) << i;
    for (const int i : {0, 1, 3})
        EXPECT_EQ(ints(named(runs[i], "r")), (std::vector<int>{5})) << i;
    EXPECT_EQ(ints(named(runs[2], "size")), (std::vector<int>{4, 2}));
    EXPECT_EQ(ints(named(runs[2], "sum_size")), (std::vector<int>{4, 1}));
    EXPECT_EQ(ints(named(runs[2], "sum_bounds")), (std::vector<int>{512, 32}));
    EXPECT_EQ(floats(named(runs[0], "omega")), (std::vector<float>{float(2.0 * M_PI / 11.0)}));
    EXPECT_EQ(floats(named(runs[3], "scale")), (std::vector<float>{1.0f / 11.0f}));
    EXPECT_EQ(floats(named(runs[3], "cf")), floats(named(runs[1], "cf")));
}

// Each pass of a whole node and of split nodes, blur and high-pass: the arrangement the runs
// end with (0 rows into a transposed destination, 1 rows upright, 2 columns upright), and the
// fourth run: "GaussBlock3", or for the high-pass's second pass "GaussBlock3_Hi" with the
// unblurred image as its last memory and "amount" (1 over the context's pixel scale) last but
// the arrangement.
TEST(RecordedRuns, GaussianPassesByArrangement) {
    const struct {
        const char *name;
        bool hiPass;
        int passMode, pass, layout;
    } cases[] = {
        {"whole node, first pass", false, PassMode::Both, 1, 0},
        {"whole node, second pass", false, PassMode::Both, 2, 0},
        {"split first pass", false, PassMode::First, 1, 1},
        {"split second pass", false, PassMode::Second, 2, 2},
        {"high-pass, first pass", true, PassMode::Both, 1, 0},
        {"high-pass, second pass", true, PassMode::Both, 2, 0},
        {"split high-pass, second pass", true, PassMode::Second, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        TestHost t;
        auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 120, 60}, 8));
        std::unique_ptr<GaussianBlurFilter> node =
            c.hiPass ? std::make_unique<GaussianHiPassFilter>(leaf, GaussianParams(2.0f, 2.0f, 0.0f))
                     : std::make_unique<GaussianBlurFilter>(leaf, GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
        rec.giveGaussianPrograms(*node);
        node->passMode = c.passMode;
        GPGPULayer output(rec.context);
        void *source = rec.memory(Rect{0, 0, 120, 60}), *unblurred = rec.memory(Rect{0, 0, 120, 60});
        void *inputs[] = {source, unblurred};
        if (c.pass == 1)
            node->dispatchFirstPass(t.host, output, rec.memory(Rect{10, 20, 110, 50}), inputs);
        else
            node->dispatchSecondPass(t.host, output, rec.memory(Rect{10, 20, 110, 50}), inputs);
        ASSERT_EQ(runs.size(), 4u);
        for (const RecordedRun &r : runs)
            EXPECT_EQ(ints(named(r, "layout")), (std::vector<int>{c.layout}));
        const bool hi = c.hiPass && c.pass == 2;
        EXPECT_EQ(runs[3].program, (hi ? node->block3Hi : node->program)->driverProgram);
        EXPECT_EQ(runs[3].inputs, hi ? 7 : 6);
        EXPECT_EQ(runs[3].lastInput, hi ? unblurred : source);
        std::vector<std::string> last = {"global", "local", "carry_bounds", "r", "cf", "scale", "layout"};
        if (hi)
            last.insert(last.end() - 1, "amount");
        EXPECT_EQ(names(runs[3]), last);
        if (hi) {
            EXPECT_EQ(floats(named(runs[3], "amount")), (std::vector<float>{1.0f / rec.context->pixelScale()}));
        }
    }
}

// The runs of a split node's passes over the whole frame: with equal sigmas the two passes hand
// the driver the same rectangles and the same values in every argument of the interface, though
// one must filter along x and the other along y; only the arrangement tells them apart.
TEST(RecordedRuns, GaussianSplitPassesDifferOnlyInTheirArrangement) {
    Recorder rec;
    TestHost t;
    const Rect frame{0, 0, 120, 60};
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(frame, 8));
    GaussianBlurFilter node(leaf, GaussianParams(3.0f, 3.0f, 0.0f), 0, 0);
    rec.giveGaussianPrograms(node);
    GPGPULayer output(rec.context);
    void *inputs[] = {rec.memory(frame), nullptr};
    node.passMode = PassMode::First;
    node.dispatchFirstPass(t.host, output, rec.memory(frame), inputs);
    node.passMode = PassMode::Second;
    node.dispatchSecondPass(t.host, output, rec.memory(frame), inputs);
    ASSERT_EQ(runs.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const RecordedRun &x = runs[i], &y = runs[4 + i];
        EXPECT_EQ(x.output, y.output);
        ASSERT_EQ(names(x), names(y));
        for (std::size_t a = 0; a + 1 < x.arguments.size(); ++a) {
            const KernelArgument &p = x.arguments[a], &q = y.arguments[a];
            EXPECT_EQ(p.type, q.type) << p.name;
            for (int v = 0; v < 4; ++v)
                EXPECT_EQ(p.values[v].i, q.values[v].i) << p.name;
        }
        EXPECT_NE(ints(named(x, "layout")), ints(named(y, "layout")));
    }
}

// A whole node's passes meet in an image the separable dispatch makes: over the input's rows
// and the output's columns, transposed, in the input's format (8-bit samples stay 8-bit). The
// first pass writes it, the second reads it, and the high-pass's unblurred image is the input.
TEST(RecordedRuns, GaussianWholeNodeMeetsInATransposedImageOfTheInputsFormat) {
    Recorder rec;
    TestHost t;
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(Rect{0, 0, 120, 60}, 8));
    GaussianHiPassFilter node(leaf, GaussianParams(2.0f, 2.0f, 0.0f));
    rec.giveGaussianPrograms(node);
    node.transposedIntermediate = true;
    PixelFormat eight;
    eight.type = Vek::GPGPU::SampleType::U8;
    const Rect rows{0, 15, 120, 55}, out{10, 20, 110, 50};
    void *source = rec.table.createImage(rec.context->host, rec.fake.context(), rows, eight, 2);
    images.clear();
    GPGPULayer target(rec.context);
    target.dataRect = out;
    target.memory = rec.memory(out);
    void *inputs[] = {source};
    node.dispatchGpu(t.host, target, inputs);
    ASSERT_EQ(images.size(), 2u); // the output's, then the intermediate
    EXPECT_EQ(images[1].first, (Rect{rows.y0, out.x0, rows.y1, out.x1}));
    EXPECT_EQ(images[1].second.type, Vek::GPGPU::SampleType::U8);
    ASSERT_EQ(runs.size(), 8u);
    void *intermediate = runs[3].outputMemory;
    EXPECT_EQ(runs[3].output, images[1].first);
    EXPECT_EQ(runs[3].lastInput, source);
    EXPECT_EQ(runs[4].memories.back(), intermediate);
    EXPECT_EQ(runs[7].outputMemory, target.memory);
    EXPECT_EQ(runs[7].memories, (std::vector<void *>{madeMemory[10], madeMemory[11], madeMemory[12], madeMemory[13],
                                                     madeMemory[14], intermediate, source}));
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
    ASSERT_EQ(runs.size(), 4u);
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
