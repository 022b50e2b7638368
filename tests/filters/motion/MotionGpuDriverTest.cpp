/*
 * These tests check which GPU kernels the optical flow node and the motion mask run, with what
 * sizes and arguments, without computing a pixel. A recorder swaps its own function into a copy of
 * the fake driver's table; a node's dispatch then ends in that function, which stores the kernel
 * name, output rectangle, input count and arguments. The tests set the driver's answers first,
 * then build or plant the programs, then dispatch, and finally compare the recorded runs and the
 * fake's call log with expected values. The recorder is reached through one static pointer, so a
 * test keeps a single recorder alive at a time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "filters/motion/DISFilter.h"
#include "filters/motion/DISGpu.h"
#include "filters/motion/DetectMotionFilter.h"
#include "filters/spatial/ResizeFilter.h"
#include "gpu/DriverCodes.h"
#include "gpu/ProgramTables.h"
#include "graph/StubNodes.h"
#include "support/FakeDriver.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::FakeDriver;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;
namespace Query = Vek::GPGPU::DriverQuery;

// A block's handle is the pointer to a heap vector, not to its bytes. Code that wants the bytes
// must go through address(), and free() must get the handle that allocate() returned, because it
// deletes the vector itself.
class NullGpuHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

// One kernel run as the driver received it.
struct KernelRun {
    // Stays empty when the fake does not know the program handle of the run.
    std::string kernel;
    Rect output;
    int inputs = 0;
    // Kept in the order the driver received them. Floats are compared through bitsOf, so a match
    // is exact to the bit.
    std::vector<std::pair<std::string, std::vector<std::int32_t>>> arguments; // name, values (floats as bits)

    // Returns the values of the first argument with this name. A name that was not passed gives an
    // empty vector, which the motion mask test uses to show that "w" is absent in plain mask mode.
    std::vector<std::int32_t> argument(const std::string &name) const {
        for (const auto &a : arguments)
            if (a.first == name)
                return a.second;
        return {};
    }
};

// The fake driver's table with runs recorded: the kernel a run uses is named by the text
// its program was built from ("BUILT KERNEL=name ...").
class RecordingDriver {
public:
    // The table is a copy, so replacing runProgram leaves the fake's own table alone while the
    // other entries still lead to the fake. The context receives the addresses of table and
    // gpuHost, which are members of this object, so it must not be used after the recorder is
    // gone.
    RecordingDriver() {
        table = FakeDriver::table();
        table.runProgram = &RecordingDriver::run;
        current() = this;
        context = std::make_shared<GPGPUContext>();
        context->driver = &table;
        context->host = &gpuHost;
        context->driverContext = fake.context();
    }
    ~RecordingDriver() {
        // Programs are dropped while the context still has its driver, in case their release goes
        // through it. The static pointer is cleared last, since a run arriving after that would
        // have no recorder.
        context->programs.clear();
        context->driver = nullptr;
        current() = nullptr;
    }

    // Declared before the context and therefore destroyed after it, as are the table and the host
    // the context points to.
    FakeDriver fake;
    Driver table;
    NullGpuHost gpuHost;
    std::shared_ptr<GPGPUContext> context;
    std::vector<KernelRun> runs;

    // Compares whole names, so runs of dis_upscale2 are not counted as dis_upscale1.
    std::size_t count(const std::string &kernel) const {
        std::size_t n = 0;
        for (const KernelRun &r : runs)
            n += r.kernel == kernel;
        return n;
    }

private:
    // The table holds a plain function pointer that cannot carry an object, so run() finds its
    // recorder here. A second recorder would take over the slot, and destroying either one would
    // empty it.
    static RecordingDriver *&current() {
        static RecordingDriver *d = nullptr;
        return d;
    }
    // Stands in for the driver's kernel launch: it takes down what it was given, computes nothing
    // and reports 0. The output and input memory is never touched, which is why tests may pass
    // null inputs.
    static int run(Driver::Host *, void *, void *program, const Rect &output, void *, void *const *, int inputCount,
                   const KernelArgument *arguments, void *) {
        RecordingDriver &d = *current();
        KernelRun r;
        if (const FakeDriver::Program *p = d.fake.program(program)) {
            // The name starts 7 characters after the match, the length of "KERNEL=", and ends at
            // the next space. In "BUILT KERNEL=ResizeX ..." the match is at 6 and the space at 20,
            // so 20 - 6 - 7 = 7 characters are taken. Without a following space the rest of the
            // text is the name; without the marker the whole text is.
            const std::size_t at = p->text.find("KERNEL=");
            r.kernel = at == std::string::npos ? p->text : p->text.substr(at + 7, p->text.find(' ', at) - at - 7);
        }
        r.output = output;
        r.inputs = inputCount;
        // The argument list has no length: an entry of type 0 ends it, and a null list counts as
        // empty.
        for (const KernelArgument *a = arguments; a && a->type != 0; ++a) {
            std::vector<std::int32_t> v;
            // Types 1 to 4 carry that many values, and higher types carry four fewer than their
            // number, so type 2 and type 6 both mean two values. The loop below also stops at
            // four.
            const int n = a->type <= 4 ? a->type : a->type - 4;
            for (int k = 0; k < n && k < 4; ++k)
                v.push_back(a->values[k].i);
            // An argument is stored even when it yields no values.
            r.arguments.emplace_back(a->name, v);
        }
        d.runs.push_back(r);
        // The run is also entered in the fake's own log, next to the other driver calls, where the
        // dispatch tests look for "runProgram".
        d.fake.enter("runProgram", "runProgram");
        return 0;
    }
};

// Copies the bytes rather than converting, so that 2.0f is compared by its bit pattern and not as
// the integer 2.
std::int32_t bitsOf(float f) {
    std::int32_t i;
    std::memcpy(&i, &f, 4);
    return i;
}

// Vendor answers as the OpenCL driver gives them.
void answerAs(FakeDriver &fake, const char *vendor, int width, bool subgroups) {
    // The lambda copies the vendor pointer, not the text, so the string must outlive the fake; the
    // callers pass literals. Queries not handled here get -1, which is also what a width of -1
    // answers.
    fake.onQuery = [=](int number, void *arg) {
        if (number == Query::VendorName) {
            if (arg)
                *static_cast<const char **>(arg) = vendor;
            return 1;
        }
        // Answers 1 for cl_khr_subgroups alone, and only if the case asks for subgroups; a null or
        // different extension name gives 0.
        if (number == Query::HasExtension)
            return subgroups && arg && std::strcmp(static_cast<const char *>(arg), "cl_khr_subgroups") == 0 ? 1 : 0;
        if (number == Query::ThreadGroupWidth)
            return width;
        return -1;
    };
}

// Both inputs are separate 8-bit layers covering the same rectangle. Their pixels are not filled,
// since the recorded runs depend on sizes and not on content.
std::shared_ptr<DISFilter> flowNode(TestHost &t, const Rect &frame) {
    auto a = t.makeLayer(frame, 8), b = t.makeLayer(frame, 8);
    return std::make_shared<DISFilter>(std::make_shared<TestLeaf>(a), std::make_shared<TestLeaf>(b), DISParams(0, 0));
}

// The build settings follow the vendor's answers; only the two patch-row stages get them.
TEST(DISGpuBuild, OptionsFollowTheDriversAnswers) {
    // The four rows separate the settings: inline assembly goes with the NVIDIA vendor name,
    // subgroups with the extension answer, and WS with the reported width. The last row reports -1
    // as its width, which gives WS=32 with LOCK_STEP=0, while the real width 32 in the first row
    // gives LOCK_STEP=1.
    const struct {
        const char *vendor;
        int width;
        bool subgroups;
        const char *options;
    } cases[] = {
        {"NVIDIA Corporation", 32, false, "-D WS=32 -D LOCK_STEP=1 -D HAVE_SUBGROUPS=0 -D HAVE_ASM_PTX=1"},
        {"Advanced Micro Devices, Inc. (AMD)", 64, true,
         "-D WS=64 -D LOCK_STEP=1 -D HAVE_SUBGROUPS=1 -D HAVE_ASM_PTX=0"},
        {"GenuineIntel", 8, false, "-D WS=8 -D LOCK_STEP=1 -D HAVE_SUBGROUPS=0 -D HAVE_ASM_PTX=0"},
        {"The pocl project", -1, false, "-D WS=32 -D LOCK_STEP=0 -D HAVE_SUBGROUPS=0 -D HAVE_ASM_PTX=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vendor);
        TestHost t;
        RecordingDriver d;
        answerAs(d.fake, c.vendor, c.width, c.subgroups);
        auto node = flowNode(t, {0, 0, 64, 64});
        node->buildKernels(d.context);
        EXPECT_EQ(node->searchOptions(), c.options);
        ASSERT_TRUE(node->program && node->program->driverProgram);
        std::size_t withOptions = 0;
        // Adds 1 for a logged build whose text contains the complete option string, so a build
        // with other settings does not count.
        for (const std::string &call : d.fake.calls())
            withOptions += call.find("BUILD ") != std::string::npos && call.find(c.options) != std::string::npos;
        EXPECT_EQ(withOptions, 1u); // one whole-program build with the settings, shared by both stages
        // Every kernel's input mask; the grey conversion is made for the frames' format.
        for (const char *mask : {"1 63", "1 8191", "1 15", "1 2047", "1 1", "1 3", "1 511", "1 31", "2 1"})
            EXPECT_GE(d.fake.count(std::string("programParameter ") + mask), 1u) << mask;
    }
}

// Only a build failure is retried, once, without the inline assembly; a second failure leaves
// the kernels unbuilt without an error; anything else reaches the caller.
TEST(DISGpuBuild, RetriesABuildFailureOnceWithoutInlineAssembly) {
    TestHost t;
    {
        // Each block has its own recorder, so a build made in one case cannot satisfy the next.
        RecordingDriver d;
        answerAs(d.fake, "NVIDIA Corporation", 32, false);
        // Its address serves as a non-null program handle. Being static, it can be used by the
        // lambda without a capture, which leaves the lambda with nothing that could dangle.
        static int built = 0;
        d.fake.onBuild = [](const std::string &, const std::string &options) -> void * {
            if (options.find("HAVE_ASM_PTX=1") != std::string::npos)
                throw Vek::Exception("OpenCL compile error", "no inline assembly here");
            return &built;
        };
        auto node = flowNode(t, {0, 0, 64, 64});
        node->buildKernels(d.context);
        // The cleared flag shows that the second attempt was made without the assembly, and the
        // program below shows that it succeeded.
        EXPECT_FALSE(node->haveAsmPtx);
        EXPECT_TRUE(node->program && node->program->driverProgram);
    }
    {
        RecordingDriver d;
        answerAs(d.fake, "NVIDIA Corporation", 32, false);
        // Fails with either option, so the retry fails as well. The error must stay inside
        // buildKernels and leave no driver program behind.
        d.fake.onBuild = [](const std::string &, const std::string &) -> void * {
            throw Vek::Exception("OpenCL compile error", "broken");
        };
        auto node = flowNode(t, {0, 0, 64, 64});
        EXPECT_NO_THROW(node->buildKernels(d.context));
        EXPECT_FALSE(node->program && node->program->driverProgram);
    }
    {
        RecordingDriver d;
        answerAs(d.fake, "NVIDIA Corporation", 32, false);
        // An exception of another type must leave buildKernels unchanged. The flag still being
        // true afterwards shows that the fallback, which clears it, was not entered.
        d.fake.onBuild = [](const std::string &, const std::string &) -> void * { throw std::bad_alloc(); };
        auto node = flowNode(t, {0, 0, 64, 64});
        EXPECT_THROW(node->buildKernels(d.context), std::bad_alloc);
        EXPECT_TRUE(node->haveAsmPtx); // not taken for a build failure
    }
}

// Without its programs, or on a frame smaller than a patch, the flow runs no kernel.
TEST(DISGpuDispatch, RunsNothingWithoutProgramsOrOnAFrameBelowAPatch) {
    TestHost t;
    RecordingDriver d;
    answerAs(d.fake, "GenuineIntel", 8, false);
    GPGPULayer out(d.context);
    out.dataRect = {0, 0, 64, 64};
    void *inputs[2] = {nullptr, nullptr};
    auto unbuilt = flowNode(t, {0, 0, 64, 64});
    // The missing programs must be noticed before shared memory is created, so the log shows
    // neither a run nor an allocation.
    EXPECT_THROW(unbuilt->dispatchGpu(t.host, out, inputs), Vek::Exception);
    EXPECT_EQ(d.fake.count("runProgram"), 0u);
    EXPECT_EQ(d.fake.count("createSharedMemory"), 0u);

    // One side at a time is 7 pixels, one short of the 8-pixel patch, while the other is large
    // enough, so both width and height have to be checked.
    for (const Rect frame : {Rect{0, 0, 7, 40}, Rect{0, 0, 40, 7}}) {
        auto tiny = flowNode(t, frame);
        tiny->buildKernels(d.context);
        out.dataRect = frame;
        out.memory = d.table.createImage(&d.gpuHost, d.fake.context(), frame, PixelFormat(), 2);
        // Drops the calls made by the build and by createImage, so the counts below cover the
        // dispatch alone.
        d.fake.clearCalls();
        tiny->dispatchGpu(t.host, out, inputs);
        EXPECT_EQ(d.fake.count("runProgram"), 0u);
        EXPECT_EQ(d.fake.count("clear"), 1u); // no motion measured
    }
}

// At 1920 x 1080 with preset 0 (levels 1 to 6) the level pipeline makes its runs in the
// order, with the sizes and arguments the kernels expect.
TEST(DISGpuDispatch, LevelPipelineRunsAt1080p) {
    TestHost t;
    RecordingDriver d;
    answerAs(d.fake, "GenuineIntel", 8, false);
    auto node = flowNode(t, {0, 0, 1920, 1080});
    node->buildKernels(d.context);
    const DISLevels lv = disLevels({0, 0, 1920, 1080}, node->parameters().finestScale);
    ASSERT_EQ(lv.finest, 1);
    ASSERT_EQ(lv.coarsest, 6);
    int steps = 0;
    PixelFormat f;
    f.type = 5;
    // The callback counts the pipeline's progress steps, which are fewer than its kernel runs: 24
    // against 83.
    DisGpuPipeline pipeline(*node, *d.context, lv, f, [&] { ++steps; });
    // Levels are added from the finest to the coarsest, both included, which makes six.
    for (std::int32_t L = lv.finest; L <= lv.coarsest; ++L) {
        const Rect R{0, 0, int(lv.levelWidth(L)), int(lv.levelHeight(L))};
        void *m0 = d.table.createImage(&d.gpuHost, d.fake.context(), R, PixelFormat(), 2);
        void *m1 = d.table.createImage(&d.gpuHost, d.fake.context(), R, PixelFormat(), 2);
        pipeline.addLevel(L, m0, m1);
        // The caller's images are released as soon as addLevel returns, so solve() must not depend
        // on the caller still holding them.
        d.table.freeMemory(&d.gpuHost, d.fake.context(), m0);
        d.table.freeMemory(&d.gpuHost, d.fake.context(), m1);
    }
    void *out = d.table.createImage(&d.gpuHost, d.fake.context(), {0, 0, 1920, 1080}, f, 2);
    pipeline.solve(out, {0, 0, 1920, 1080});
    d.table.freeMemory(&d.gpuHost, d.fake.context(), out);

    // With six levels, a count of 6 means once per level and 18 means three times per level.
    // dis_upscale1 runs twice for each of the five steps between levels, giving 10, and
    // dis_upscale2 runs once for the full-size result.
    const std::map<std::string, std::size_t> expected = {
        {"dis_grey", 18},
        {"dis_sobel_x", 6},
        {"dis_sobel_y", 6},
        {"dis_precomputeStructureTensorX", 6},
        {"dis_precomputeStructureTensorY", 6},
        {"dis_patch_inverse_search_fwd_1", 6},
        {"dis_patch_inverse_search_fwd_2", 6},
        {"dis_patch_inverse_search_bwd_1", 6},
        {"dis_patch_inverse_search_bwd_2", 6},
        {"dis_densification", 6},
        {"dis_upscale1", 10},
        {"dis_upscale2", 1},
    };
    for (const auto &[kernel, n] : expected)
        EXPECT_EQ(d.count(kernel), n) << kernel;
    // 18 + 9 * 6 + 10 + 1 = 83. The exact total also catches a run of a kernel that the table does
    // not name.
    EXPECT_EQ(d.runs.size(), 83u);
    // With the pyramid's step and the resizer's two per level, 42 in all.
    EXPECT_EQ(steps, 24);

    // The finest level: 960 x 540, patches every 3 pixels: 318 x 178.
    const KernelRun *fwd1 = nullptr, *fwd2 = nullptr, *densify = nullptr;
    // Later matches overwrite earlier ones, and the finest level is solved last, so its runs
    // remain. The pointers into d.runs hold because nothing is dispatched after this point.
    for (const KernelRun &r : d.runs) {
        if (r.kernel == "dis_patch_inverse_search_fwd_1")
            fwd1 = &r;
        if (r.kernel == "dis_patch_inverse_search_fwd_2")
            fwd2 = &r;
        if (r.kernel == "dis_densification")
            densify = &r;
    }
    ASSERT_TRUE(fwd1 && fwd2 && densify);
    // One group of 8 work items, the width the driver reported, for each of the 178 patch rows.
    // The row count follows from the 8-pixel patch and the step of 3: (540 - 8) / 3 + 1 = 178,
    // rounded down.
    EXPECT_EQ(fwd1->argument("global"), (std::vector<std::int32_t>{178 * 8, 1}));
    EXPECT_EQ(fwd1->argument("local"), (std::vector<std::int32_t>{8, 1}));
    EXPECT_EQ(fwd1->inputs, 5);
    // The 318 x 178 patches are rounded up to whole 16 x 16 groups: 20 * 16 = 320 and 12 * 16 =
    // 192.
    EXPECT_EQ(fwd2->argument("global"), (std::vector<std::int32_t>{320, 192}));
    EXPECT_EQ(fwd2->argument("local"), (std::vector<std::int32_t>{16, 16}));
    EXPECT_EQ(fwd2->argument("iters"), (std::vector<std::int32_t>{12}));
    EXPECT_EQ(fwd2->argument("outputs"), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(fwd2->inputs, 12);
    // The number of patches in a row, (960 - 8) / 3 + 1 = 318, rounded down.
    EXPECT_EQ(densify->argument("ws"), (std::vector<std::int32_t>{318}));
    // Densification covers pixels rather than patches; the 540 rows are rounded up to 544.
    EXPECT_EQ(densify->argument("global"), (std::vector<std::int32_t>{960, 544}));
    const KernelRun &last = d.runs.back();
    EXPECT_EQ(last.kernel, "dis_upscale2");
    EXPECT_EQ(last.output, (Rect{0, 0, 1920, 1080}));
    // The finest level is 960 wide and the output 1920, hence a factor of 2.
    EXPECT_EQ(last.argument("scale"), (std::vector<std::int32_t>{bitsOf(2.0f)}));
}

// The whole flow at 1920 x 1080 with preset 0: the pyramid resizer's two passes for each
// frame and level, the level pipeline's runs, and the render's progress reaching the node's
// announced 42 (seven per level, two of them the resizer's steps between its passes).
TEST(DISGpuDispatch, WholeFlowRunsAt1080pAndCountsEveryPass) {
    TestHost t;
    RecordingDriver d;
    answerAs(d.fake, "GenuineIntel", 8, false);
    const Rect frame{0, 0, 1920, 1080};
    auto node = flowNode(t, frame);
    node->buildKernels(d.context);
    // The resizer's own build asks for the OpenCL driver; its two passes are made here alike.
    const std::pair<std::shared_ptr<GPGPUProgram> *, const char *> passes[] = {
        {&node->resize->firstPassProgram, "ResizeX"}, {&node->resize->program, "ResizeY"}};
    // The pairs hold pointers to the node's own program members, so assigning through holder
    // plants the program in the resizer. Both must be in place before dispatchGpu runs.
    for (const auto &[holder, kernel] : passes) {
        *holder = std::make_shared<GPGPUProgram>();
        (*holder)->context = d.context.get();
        ProgramSource source;
        source.name = kernel;
        source.kernel = kernel;
        source.table = Vek::GPGPU::packedProgram("Resize");
        d.context->obtainProgram(*holder, source, nullptr, false, true, true);
        ASSERT_TRUE((*holder)->driverProgram) << kernel;
    }
    ASSERT_EQ(node->passCount(), 42u);

    PixelFormat f;
    f.type = 5;
    f.channels = 4;
    void *frames[2] = {d.table.createImage(&d.gpuHost, d.fake.context(), frame, PixelFormat(), 2),
                       d.table.createImage(&d.gpuHost, d.fake.context(), frame, PixelFormat(), 2)};
    GPGPULayer out(d.context);
    out.dataRect = frame;
    out.memory = d.table.createImage(&d.gpuHost, d.fake.context(), frame, f, 2);
    auto &progress = t.bridge.renderStats()->level[0];
    // The dispatch has to overwrite these values, not add to them; the checks below expect the
    // counters of this node alone.
    progress = {5, 9, 3, 0}; // stale counters of an earlier node
    node->dispatchGpu(t.host, out, frames);
    EXPECT_EQ(progress.done, 42u);
    EXPECT_EQ(progress.total, 42u);
    EXPECT_EQ(progress.weight, 1u);

    // The level pipeline's table with the resizer added: two frames times six levels gives 12 runs
    // for each pass.
    const std::map<std::string, std::size_t> expected = {
        {"ResizeX", 12},
        {"ResizeY", 12},
        {"dis_grey", 18},
        {"dis_sobel_x", 6},
        {"dis_sobel_y", 6},
        {"dis_precomputeStructureTensorX", 6},
        {"dis_precomputeStructureTensorY", 6},
        {"dis_patch_inverse_search_fwd_1", 6},
        {"dis_patch_inverse_search_fwd_2", 6},
        {"dis_patch_inverse_search_bwd_1", 6},
        {"dis_patch_inverse_search_bwd_2", 6},
        {"dis_densification", 6},
        {"dis_upscale1", 10},
        {"dis_upscale2", 1},
    };
    // Summing the table and comparing it with the number of runs rules out kernels missing from
    // it.
    std::size_t total = 0;
    for (const auto &[kernel, n] : expected) {
        EXPECT_EQ(d.count(kernel), n) << kernel;
        total += n;
    }
    EXPECT_EQ(d.runs.size(), total);
    // Each level is scaled from the one below it: the finest from the frame, 960 x 540, the
    // coarsest 30 x 16; the x pass keeps the source's rows.
    std::vector<Rect> resized;
    // The second pass writes the finished level image, so its outputs list the level sizes in the
    // order they were made.
    for (const KernelRun &r : d.runs)
        if (r.kernel == "ResizeY")
            resized.push_back(r.output);
    ASSERT_EQ(resized.size(), 12u);
    EXPECT_EQ(resized.front(), (Rect{0, 0, 960, 540}));
    // Halving rounds down at each level: 1080 rows become 540, 270, 135, 67, 33 and 16.
    EXPECT_EQ(resized.back(), (Rect{0, 0, 30, 16}));
    EXPECT_EQ(d.runs.front().kernel, "ResizeX");
    EXPECT_EQ(d.runs.front().output, (Rect{0, 0, 960, 1080}));
    const KernelRun &last = d.runs.back();
    EXPECT_EQ(last.kernel, "dis_upscale2");
    EXPECT_EQ(last.output, frame);
    EXPECT_EQ(last.argument("scale"), (std::vector<std::int32_t>{bitsOf(2.0f)}));
    for (const KernelRun &r : d.runs) {
        if (r.kernel == "dis_patch_inverse_search_fwd_2") {
            EXPECT_EQ(r.argument("iters"), (std::vector<std::int32_t>{12}));
        }
    }
    // The resizer is left without an input, and every memory object of the call is freed.
    EXPECT_TRUE(node->resize->inputs.empty());
    // The test made these three images and frees them itself, so anything still alive afterwards
    // was left behind by the dispatch.
    for (void *m : {frames[0], frames[1], out.memory})
        d.table.freeMemory(&d.gpuHost, d.fake.context(), m);
    EXPECT_EQ(d.fake.liveMemory(), 0u);
}

// The motion mask runs one 256 x 1 group per 32 x 32 tile of its output, whether the context
// keeps its images as image objects or in buffers, with its limit (and weight).
TEST(DetectMotionGpu, RunsOneGroupOf256PerTileOnImagesAndBuffers) {
    // The first global size is the number of tiles across times 256, the second the number of
    // tiles down, both rounded up. 100 x 50 gives 4 * 256 = 1024 and 2; 1920 x 1080 gives 60 * 256
    // = 15360 and 34. The size counts, not the position: the square starting at 5, 5 is still one
    // tile. In the last case x1 is below x0, which gives no tiles across, yet the run is still
    // made.
    const struct {
        bool multAdd;
        Rect rect;
        std::vector<std::int32_t> global;
    } cases[] = {
        {false, {0, 0, 100, 50}, {1024, 2}},      {true, {5, 5, 37, 37}, {256, 1}},
        {false, {0, 0, 32, 32}, {256, 1}},        {false, {0, 0, 33, 1}, {512, 1}},
        {true, {-3, 7, 1917, 1087}, {15360, 34}}, {false, {4, 0, 2, 3}, {0, 1}},
    };
    for (const bool buffers : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << (buffers ? "buffers " : "images ") << c.rect.x1 - c.rect.x0 << "x"
                                            << c.rect.y1 - c.rect.y0);
            TestHost t;
            RecordingDriver d;
            d.fake.onQuery = [buffers](int number, void *) { return number == Query::BuffersOnly ? int(buffers) : -1; };
            // One leaf serves as both inputs, since just the shape and arguments of the run are
            // checked.
            auto a = std::make_shared<TestLeaf>(t.makeLayer(c.rect, 8));
            auto node = std::make_shared<DetectMotionFilter>(a, a, c.multAdd, 0.2f, 1.0f);
            // Replaces the constructor's weight of 1.0, so finding 0.25 in "w" shows that the
            // setter's value reached the kernel.
            if (c.multAdd)
                node->setMultAdd(true, 0.25f);
            node->program = std::make_shared<GPGPUProgram>();
            node->program->context = d.context.get();
            // The program is planted instead of built. Its text carries the KERNEL= marker that
            // run() reads the name from.
            node->program->driverProgram = d.fake.makeProgram("BUILT KERNEL=DetectMotion ", "", "", nullptr, false);
            GPGPULayer out(d.context);
            out.dataRect = c.rect;
            void *inputs[2] = {nullptr, nullptr};
            node->dispatchGpu(t.host, out, inputs);
            ASSERT_EQ(d.runs.size(), 1u);
            const KernelRun &r = d.runs[0];
            EXPECT_EQ(r.output, c.rect);
            EXPECT_EQ(r.inputs, 2);
            EXPECT_EQ(r.argument("global"), c.global);
            EXPECT_EQ(r.argument("local"), (std::vector<std::int32_t>{256, 1}));
            EXPECT_EQ(r.argument("limit"), (std::vector<std::int32_t>{bitsOf(0.2f)}));
            // In mask mode the expected value is an empty vector, meaning that no weight is passed
            // at all.
            EXPECT_EQ(r.argument("w"),
                      c.multAdd ? std::vector<std::int32_t>{bitsOf(0.25f)} : std::vector<std::int32_t>{});
            // The program holds a bare pointer to the recorder's context, so it is let go while
            // that context still exists.
            node->program.reset();
        }
}

} // namespace
