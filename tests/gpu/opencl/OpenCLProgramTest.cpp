/*
 * Checks how OpenCL program texts and their option strings become built programs, through the
 * driver object and, for parsing and template variants, through direct calls. A test opens a
 * context, builds records from short kernel texts, inspects their program and kernel handles, and
 * frees the records while the context is alive. Compiles are counted as differences of one build
 * counter, since its absolute value depends on what ran earlier. The cases cover option prefixes,
 * reuse of a built program, error texts, and templates compiled when a pixel format asks for them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Exception.h"
#include "gpu/Digest.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLProgram.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace {

using Vek::GPGPU::CLDriverContext;
using Vek::GPGPU::OpenCL_Program;
using Vek::GPGPU::openCLDriver;
namespace CL = Vek::GPGPU::OpenCL;

// Records built through this context are freed while it is alive, since freeProgram takes the
// handle that the destructor gives up.
struct Context {
    explicit Context(const char *options)
        : c(openCLDriver().createContext(nullptr, nullptr, nullptr, nullptr, 0, options)) {}
    ~Context() { openCLDriver().destroyContext(nullptr, c); }
    CLDriverContext &record() { return *static_cast<CLDriverContext *>(c); }
    OpenCL_Program *build(const char *text, const char *options) {
        return static_cast<OpenCL_Program *>(openCLDriver().buildProgram(nullptr, c, text, nullptr, options, nullptr));
    }
    void free(void *p) { openCLDriver().freeProgram(nullptr, c, p); }
    void *c;
};

// The second kernel needs WIDTH and both are compiled together, so a build of this text has to
// define it even when just kmain is wanted.
const char *kTwoKernels = "__kernel void kmain(__global float *v) { v[get_global_id(0)] *= 2.0f; }\n"
                          "__kernel void blur(__global float *v) { v[get_global_id(0)] += WIDTH; }\n";

std::string kernelName(cl_kernel k) {
    // Zero-filled, so that a query that writes nothing yields an empty name rather than stray
    // bytes.
    char name[64] = {};
    CL::cl().getKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof(name), name, nullptr);
    return name;
}

TEST(OpenCLBuildOptions, PrefixesAreReadInTheirOrder) {
    // Prefixes come off the front in the order BUILD, BOUNDS, KERNEL, and the rest goes to the
    // compiler unchanged. In the last case BUILD stands after KERNEL, so buildOnly stays false and
    // the word, with its trailing blank, becomes the compile options.
    const struct {
        const char *text;
        bool buildOnly, hasKernel;
        const char *kernel, *compile;
    } cases[] = {
        {"KERNEL=blur -D WIDTH=3", false, true, "blur", "-D WIDTH=3"},
        {"KERNEL=blur", false, true, "blur", ""},
        {"-D WIDTH=3", false, false, "", "-D WIDTH=3"},
        {"BUILD BOUNDS=4 KERNEL=k -O", true, true, "k", "-O"},
        {"BOUNDS=4", false, false, "", ""},
        {"KERNEL=blur BUILD ", false, true, "blur", "BUILD "},
    };
    for (const auto &c : cases) {
        const auto o = CL::BuildOptions::parse(c.text);
        EXPECT_EQ(o.buildOnly, c.buildOnly) << c.text;
        EXPECT_EQ(o.hasKernel, c.hasKernel) << c.text;
        EXPECT_EQ(o.kernel, c.kernel) << c.text;
        EXPECT_EQ(o.compileOptions, c.compile) << c.text;
    }
}

TEST(OpenCLBuildOptions, PragmaUnrollLinesAreRemovedWithTheirLineEnds) {
    // The blanks before the directive survive while its count and line end go, so four of them
    // join the four of the next line and for(;;) ends up indented by eight.
    EXPECT_EQ(CL::stripPragmaUnroll("a\n    #pragma unroll 4\n    for(;;)\n#pragma unroll\nb"),
              "a\n        for(;;)\nb");
    // The tab goes with the directive, but x is no count, so it stays together with its line end.
    EXPECT_EQ(CL::stripPragmaUnroll("#pragma unroll\tx\n"), "x\n");
    EXPECT_EQ(CL::stripPragmaUnroll("no pragma"), "no pragma");
}

class OpenCLProgram : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a device file left by one test does not reach the
    // next.
    void TearDown() override {
        if (auto folder = Vek::GPGPU::SettingsFolder::open(Vek::GPGPU::SettingsKind::Config))
            folder->removeFile(Vek::GPGPU::kDeviceFileName);
    }
};

TEST_F(OpenCLProgram, BuildsNamedKernelsAndSharesBuiltPrograms) {
    Context ctx("config=test");
    const auto builds = CL::buildCount();
    OpenCL_Program *first = ctx.build(kTwoKernels, "KERNEL=blur -D WIDTH=3");
    EXPECT_EQ(CL::buildCount(), builds + 1);
    ASSERT_NE(first->kernel, nullptr);
    EXPECT_EQ(kernelName(first->kernel), "blur");
    EXPECT_GT(first->kernelWorkGroupSize, 0u);
    // Zeros mean that the kernel's text has no reqd_work_group_size attribute.
    EXPECT_EQ(first->compileWorkGroupSize, (std::array<std::uint64_t, 3>{0, 0, 0}));

    // The built program again, with another kernel and no compile.
    const std::string again = "BUILT KERNEL=kmain";
    // With BUILT as the text, the options argument carries a pointer to an existing record instead
    // of characters, hence the cast.
    auto *second = static_cast<OpenCL_Program *>(openCLDriver().buildProgram(
        nullptr, ctx.c, again.c_str(), nullptr, reinterpret_cast<const char *>(first), nullptr));
    EXPECT_EQ(CL::buildCount(), builds + 1);
    EXPECT_EQ(second->program, first->program);
    EXPECT_EQ(kernelName(second->kernel), "kmain");
    // Freeing the first record must not release the program under the second, whose kernel is
    // queried again afterwards.
    ctx.free(first);
    EXPECT_EQ(kernelName(second->kernel), "kmain");
    ctx.free(second);

    // The text has no kernel called all, yet a kernel comes back, whereas the unknown name in the
    // failure test throws.
    OpenCL_Program *all = ctx.build(kTwoKernels, "KERNEL=all -D WIDTH=1");
    EXPECT_NE(all->kernel, nullptr);
    ctx.free(all);
    OpenCL_Program *only = ctx.build(kTwoKernels, "BUILD -D WIDTH=1");
    EXPECT_NE(only->program, nullptr);
    EXPECT_EQ(only->kernel, nullptr);
    ctx.free(only);
    // No kernel named: "kmain".
    OpenCL_Program *plain = ctx.build(kTwoKernels, "-D WIDTH=1");
    EXPECT_EQ(kernelName(plain->kernel), "kmain");
    ctx.free(plain);

    // Parameters and what they answer.
    OpenCL_Program *p = ctx.build(kTwoKernels, "-D WIDTH=1");
    namespace Parameter = Vek::GPGPU::ProgramParameter;
    openCLDriver().programParameter(nullptr, ctx.c, p, Parameter::RawBufferInputs, -2);
    std::uint64_t mask = 0;
    EXPECT_EQ(openCLDriver().programInfo(nullptr, ctx.c, p, Parameter::RawBufferInputs, &mask), -2);
    // -2 has every bit set but the lowest, and the mask is its sign extension to 64 bits,
    // 0xFFFFFFFFFFFFFFFE.
    EXPECT_EQ(mask, ~std::uint64_t{1});
    openCLDriver().programParameter(nullptr, ctx.c, p, Parameter::VariantFormatSource, 3);
    EXPECT_EQ(openCLDriver().programInfo(nullptr, ctx.c, p, Parameter::VariantFormatSource, nullptr), 3);
    EXPECT_EQ(openCLDriver().programInfo(nullptr, ctx.c, p, 9, nullptr), -1);
    ctx.free(p);
}

TEST_F(OpenCLProgram, FailuresCarryTheBuildLogOrTheStatus) {
    Context ctx("config=test");
    try {
        ctx.build("__kernel void kmain(__global float *v) { v[0] = undeclared_name; }", nullptr);
        FAIL() << "built";
    } catch (const Vek::Exception &e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("OpenCL compile error: ", 0), 0u) << text;
        EXPECT_NE(text.find("undeclared_name"), std::string::npos) << text;
    }
    // This text compiles; the failure comes from looking up the kernel, so the message holds a
    // status name and no build log.
    try {
        ctx.build(kTwoKernels, "KERNEL=missing -D WIDTH=1");
        FAIL() << "built";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "OpenCL error: CL_INVALID_KERNEL_NAME");
    }
}

// Without image objects a text that reads images is a template; its variants are built
// on first use, once, and a failed variant fails at once afterwards.
TEST_F(OpenCLProgram, TemplatesBuildEachVariantOnce) {
    Context ctx("config=test");
    CLDriverContext &c = ctx.record();
    c.ImageSupport = false; // as a device without images
    // The #error shows that the template text is not compiled by itself: TYPEENUM is defined when
    // a variant is built. The word image2d_t inside a comment is enough to make the text a
    // template.
    const char *text = "#ifndef TYPEENUM\n#error no type\n#endif\n"
                       "__kernel void kmain(__global float *v) { v[0] = TYPEENUM + CHANNELS; }\n"
                       "// reads image2d_t inputs through buffers\n";
    const auto builds = CL::buildCount();
    OpenCL_Program *t = ctx.build(text, "-D EXTRA=1");
    EXPECT_TRUE(t->isTemplate());
    EXPECT_EQ(t->program, nullptr);
    EXPECT_EQ(CL::buildCount(), builds);
    EXPECT_EQ(t->templateName, Vek::GPGPU::templateName(text, "-D EXTRA=1", ""));

    Vek::IP::PixelFormat rgba8, rgbaF;
    rgbaF.type = 5;
    OpenCL_Program *v0 = CL::buildTemplateVariant(nullptr, c, *t, rgba8);
    EXPECT_EQ(CL::buildTemplateVariant(nullptr, c, *t, rgba8), v0);
    OpenCL_Program *v5 = CL::buildTemplateVariant(nullptr, c, *t, rgbaF);
    EXPECT_NE(v5, v0);
    EXPECT_EQ(CL::buildCount(), builds + 2);
    // The key carries the sample type after the template name, so types 0 and 5 lead to two
    // entries.
    EXPECT_TRUE(c.programs.count(t->templateName + "_0_4"));
    EXPECT_TRUE(c.programs.count(t->templateName + "_5_4"));

    OpenCL_Program *bad = ctx.build("__kernel void kmain(__global float *v) { v[0] = nothing; } // image2d_t", nullptr);
    for (int i = 0; i < 2; ++i)
        EXPECT_THROW(CL::buildTemplateVariant(nullptr, c, *bad, rgba8), Vek::Exception);
    // One more than the two good variants, although the bad one was asked for twice: the second
    // call throws from the remembered failure without compiling.
    EXPECT_EQ(CL::buildCount(), builds + 3);
    try {
        CL::buildTemplateVariant(nullptr, c, *bad, rgba8);
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "OpenCL error: CL_BUILD_PROGRAM_FAILURE");
    }
    ctx.free(bad);
    ctx.free(t);
    c.ImageSupport = true;
}

} // namespace
